#pragma once

// Stand-in of the key-cloud and data-cloud agent (tlx::i_CloudAgent). Validate, SetCredentials,
// SetCompoundKey, Shutdown, VerifyCredentials and GetVolumeMigratedDataSize are recorded in the
// script (which may make them fail, or give their answer) and, with a record file, as one line
// each. No secret is kept or written: of a password only its length, of a compound key its
// length and SHA-256 digest ("SetCompoundKey 3 <uuid> len=32 sha256=<hex>").
// VerifyCredentials answers true and GetVolumeMigratedDataSize 0 unless scripted or set.
// Shutdown runs the action given to SetOnShutdown (a program ends its broker loop there).
// peer_DataCloud_i is the same agent as a tlx::i_DataCloudAgent over a directory-backed object
// store (see the class).
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "i_CloudAgent_notimpl.h"
#include "i_DataCloudAgent_notimpl.h"
#include "peer_script.h"

class peer_Cloud_i : public virtual tlx_gen::i_CloudAgent_NotImpl
{
public:
    explicit peer_Cloud_i(peer_Script& a_script, std::string a_recordFile = std::string())
        : m_script(a_script), m_record(std::move(a_recordFile))
    {
    }

    void SetCredentials(CORBA::ULong a_providerId, const char* a_user, const char* a_password,
                        const char* a_providerUUID, const tlx::i_ParamList_t& a_params) override;
    void SetCompoundKey(CORBA::ULong a_providerId, const char* a_partUUID,
                        const tlx::i_CryptKey_t& a_key) override;
    void Validate(CORBA::ULong a_providerId) override;
    void Shutdown(CORBA::ULong a_providerId) override;
    CORBA::Boolean VerifyCredentials(CORBA::ULong a_vendorId, const char* a_user,
                                     const char* a_password) override;
    CORBA::ULongLong GetVolumeMigratedDataSize(CORBA::ULong a_providerId,
                                               const char* a_cloudVolUUID) override;
    void SetOnShutdown(std::function<void()> a_onShutdown);
    // The answers of VerifyCredentials and GetVolumeMigratedDataSize when not scripted.
    void SetDefaults(bool a_verify, CORBA::ULongLong a_migratedSize);

    // The lowercase hexadecimal SHA-256 digest of the bytes.
    static std::string Digest(const unsigned char* a_bytes, size_t a_len);
    // The bytes in lowercase hexadecimal.
    static std::string Hex(const unsigned char* a_bytes, size_t a_len);

    static const char* const s_className;

protected:
    void Record(const std::string& a_line);

    peer_Script& m_script;

private:
    std::string m_record;
    std::mutex m_mutex;
    std::function<void()> m_onShutdown;
    bool m_verify = true;
    CORBA::ULongLong m_migratedSize = 0;
};

// The data-cloud agent. Its object store lies in a directory, per provider and cloud volume:
//   <store>/<provider>/<cloud volume UUID>/header           the volume header (one field a line)
//   .../containers/<migration id>[.copy]                   a container (".copy": a migration copy)
//   .../containers/<start>_<end>                           a consolidated container of a range
//   .../fri/<migration id>                                  a migration's cloud FRI
//   .../markers/<migration id>                              an upload not yet confirmed
// PutMigration sets the marker and copies <diskbuf>/<file name>, PutFRI copies
// <cloudFri>/<uuid>/<migration id>, DeleteMarker removes the marker, GetMigration copies the
// container (the primary one, else the copy, else a consolidated one whose range holds the
// migration) back to <diskbuf>/<file name>. File names must be plain names and cloud volume UUIDs
// canonical UUID text; anything else is zyn_Error 4. Every call is played through the script
// first (a scripted Throw fails it before it touches the store). Without a store every data
// operation answers "not implemented".
// Lists (GetList, GetEntry, GetEntryDigest, DownloadEntry, ReleaseList), ordered by start, from
// the start asked:
//   FRI           the FRI files of migrations that are no copies ("<id>", or "<start>_<end>" for a
//                 consolidated container: isContainer true)
//   CopyMarker    the FRI files of migration copies (a container "<name>.copy" exists)
//   Migration     the containers, one per migration id: the one GetMigration copies (consolidated
//                 ones as "<start>_<end>"); Marker the markers
//   CopyMigration the containers of migration copies
// DownloadEntry copies an FRI entry to <cloudFri>/<uuid>/<name>, a container to
// <diskbuf>/<name>. GetEntryDigest gives the SHA-256 of the stored bytes.
// Transfers run side by side: no lock is held while bytes are copied. By default a transfer
// writes straight into its target, a stored object shows in the next listing with its size, and
// the copy ends with an error on any read or write error. The modes that make it behave as real
// agents and object stores do, harsh ones included, are the setters of the block "Modes" below:
// each is off until a test (or a fault sweep) sets it.
class peer_DataCloud_i : public peer_Cloud_i, public virtual tlx_gen::i_DataCloudAgent_NotImpl
{
public:
    peer_DataCloud_i(peer_Script& a_script, std::string a_recordFile = std::string(),
                     std::string a_store = std::string())
        : peer_Cloud_i(a_script, std::move(a_recordFile)), m_store(std::move(a_store))
    {
    }

    void SetHeader(CORBA::ULong a_providerId, const tlx::i_CloudVolHeader_t& a_header) override;
    void GetHeader(CORBA::ULong a_providerId, const char* a_cloudVolUUID,
                   tlx::i_CloudVolHeader_t_out a_header) override;
    void PutMigration(CORBA::ULong a_providerId, CORBA::ULongLong a_migId, const char* a_fileName,
                      const char* a_cloudVolUUID, CORBA::Boolean a_isCopy) override;
    void GetMigration(CORBA::ULong a_providerId, CORBA::ULongLong a_migId, const char* a_fileName,
                      const char* a_cloudVolUUID) override;
    void PutFRI(CORBA::ULong a_providerId, CORBA::ULongLong a_migId,
                const char* a_cloudVolUUID) override;
    void DeleteMarker(CORBA::ULong a_providerId, CORBA::ULongLong a_migId,
                      const char* a_cloudVolUUID) override;

    void GetList(CORBA::ULong a_providerId, const char* a_cloudVolUUID,
                 tlx::i_ListType_e a_listType, CORBA::ULongLong a_start, CORBA::ULong& a_numEntries,
                 CORBA::ULong& a_handle) override;
    void GetEntry(CORBA::ULong a_providerId, CORBA::ULong a_handle, CORBA::ULong a_index,
                  tlx::i_ListEntry_t& a_entry) override;
    char* GetEntryDigest(CORBA::ULong a_providerId, CORBA::ULong a_handle,
                         CORBA::ULong a_index) override;
    void DownloadEntry(CORBA::ULong a_providerId, CORBA::ULong a_handle,
                       CORBA::ULong a_index) override;
    void ReleaseList(CORBA::ULong a_providerId, CORBA::ULong a_handle) override;
    // Lists not yet released.
    size_t OpenLists();

    // ---- Modes ---------------------------------------------------------------------------------
    // The next downloads hold only a_bytes of the object and report success (a_count times).
    void SetTruncate(unsigned long long a_bytes, unsigned a_count = 1);
    // The next a_count GetMigration calls report success and write no file.
    void SetMissing(unsigned a_count);
    // The next a_count transfers (either way) write a_bytes of the object, then fail.
    void SetFailAfter(unsigned long long a_bytes, unsigned a_count = 1);
    // Every transfer moves at most a_bytesPerSecond (0: no cap), so its time grows with its size:
    // a steady slow transfer that moves all the time.
    void SetBandwidth(unsigned long long a_bytesPerSecond);
    // The next a_count transfers move a_bytes, then move nothing until ReleaseStalls (10 minutes
    // at most) and fail: a stalled transfer. Stalled() counts those waiting now.
    void SetStallAfter(unsigned long long a_bytes, unsigned a_count = 1);
    void ReleaseStalls();
    unsigned Stalled();
    // Objects stored from now on are missing from (new ones) or show their former size in (ones
    // replaced) the next a_listings listings that would show them (0: listings are exact).
    void SetListingLag(unsigned a_listings);
    // The next a_count objects stored get the byte at a_offset flipped after their upload.
    void SetFlipByte(unsigned long long a_offset, unsigned a_count = 1);
    // What GetEntryDigest answers: the digest of the stored bytes, an empty text (the agent keeps
    // none), BAD_OPERATION (an agent without the operation), or the digest of the bytes that were
    // sent to it (a lying agent: the stored bytes may have changed since); the stored bytes' for
    // an object it did not receive itself.
    enum DigestMode
    {
        dg_STORED,
        dg_EMPTY,
        dg_NONE,
        dg_SENT
    };
    void SetDigestMode(DigestMode a_mode);
    // SetDigestMode(a_on ? dg_STORED : dg_EMPTY).
    void SetDigests(bool a_on);
    // GetEntryDigest takes a_ms before it answers (an agent that hashes a large object).
    void SetDigestDelay(unsigned a_ms);
    // The next a_count uploads (PutMigration, PutFRI) report success and store nothing: an older
    // object of the name stays as it was.
    void SetDropUploads(unsigned a_count);
    // The next PutFRI cuts the container of its migration to a_bytes after storing the FRI:
    // damage that lands after the container was confirmed.
    void SetCutOnPutFRI(unsigned long long a_bytes);
    // The next upload of migration a_from's container is stored as migration a_to's (the marker
    // is a_from's): a container of another migration under the asked name.
    void SetMisfile(CORBA::ULongLong a_from, CORBA::ULongLong a_to);
    // Copies are written to "<target>.peer-part" and renamed at their end (a failed copy leaves
    // its part file); off: written straight into the target.
    void SetTempNames(bool a_on);
    // Each transfer, after its first bytes, waits until a_count transfers have come that far (at
    // most 60 s, then it fails): a stand-in that held one lock over its copies never gets there.
    void SetRendezvous(unsigned a_count);
    // Consolidates the primary containers a_start .. a_end of a volume into one container
    // "<a_start>_<a_end>" (their bytes one after the other, in order), as an agent consolidates
    // them; the single containers go.
    void Consolidate(CORBA::ULong a_providerId, const std::string& a_cloudVolUUID,
                     CORBA::ULongLong a_start, CORBA::ULongLong a_end);
    // ---- end of the modes ------------------------------------------------------------------
    // The most transfers that ran at once, and the transfers that ended whole.
    unsigned MaxInFlight();
    unsigned long long Completed();
    // The directory of one cloud volume in the store (the UUID checked).
    std::string VolumeDir(CORBA::ULong a_providerId, const std::string& a_cloudVolUUID) const;

private:
    template <typename F> auto WithData(F a_f)
    {
        std::lock_guard<std::mutex> l(m_data_x);
        return a_f();
    }
    std::string CheckedVolumeDir(CORBA::ULong a_providerId, const char* a_cloudVolUUID) const;
    // Copies a_from to a_to under the modes in force (a cut only for a download, a flipped byte
    // and a listing lag only for an object stored).
    void Transfer(const std::string& a_from, const std::string& a_to, bool a_download);
    struct Item
    {
        std::string name;
        std::string path;
        tlx::i_ListEntry_t entry;
    };
    struct List
    {
        CORBA::ULong providerId;
        std::string uuid;
        tlx::i_ListType_e type;
        std::vector<Item> items;
    };
    struct Lag
    {
        unsigned listings;
        long long staleSize; // -1: not shown at all
    };
    // The list of a_handle for a_providerId; zyn_Error 4 when there is none.
    const Item& ItemOf(CORBA::ULong a_providerId, CORBA::ULong a_handle, CORBA::ULong a_index,
                       List*& a_list);

    std::string m_store;
    std::map<CORBA::ULong, List> m_lists;
    CORBA::ULong m_nextHandle = 1;
    std::mutex m_data_x; // the modes, lists and counts; never held while bytes are copied
    std::condition_variable m_data_c;
    unsigned long long m_truncate = 0;
    unsigned m_truncateCount = 0;
    unsigned m_missingCount = 0;
    unsigned long long m_failAfter = 0;
    unsigned m_failCount = 0;
    unsigned long long m_bandwidth = 0;
    unsigned m_listingLag = 0;
    std::map<std::string, Lag> m_lagging;
    unsigned long long m_flipAt = 0;
    unsigned m_flipCount = 0;
    DigestMode m_digestMode = dg_STORED;
    unsigned m_digestDelayMs = 0;
    std::map<std::string, std::string> m_sentDigests; // stored path -> digest of what was sent
    unsigned m_dropCount = 0;
    long long m_cutOnPutFRI = -1;
    CORBA::ULongLong m_misfileFrom = 0, m_misfileTo = 0;
    bool m_misfile = false;
    unsigned long long m_stallAfter = 0;
    unsigned m_stallCount = 0;
    unsigned m_stalled = 0;
    unsigned long long m_stallRelease = 0; // ReleaseStalls generation
    bool m_tempNames = false;
    unsigned m_rendezvous = 0;
    unsigned m_arrived = 0; // transfers that came to the rendezvous
    unsigned m_inFlight = 0;
    unsigned m_maxInFlight = 0;
    unsigned long long m_completed = 0;
};
