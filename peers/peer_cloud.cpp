/*
 * Answers the calls made on a cloud agent, so that a test can script the replies and see what was
 * asked. Credential and key calls are written to a record file and played to m_script; data calls
 * also copy real files between the local buffer directories and an object store laid out as
 * directories under m_store. Uploads and downloads go through Transfer, which takes the faults
 * armed by the setters (truncation, failure, stall, flipped byte, listing lag) under m_data_x.
 * Listings work by handle: GetList stores a sorted snapshot, the entry calls read it by index, and
 * ReleaseList drops it. Neither mutex may be held when a method that locks it is called.
 */
#include "peer_cloud.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "cmn.h"
#include "ipc_convert.h"

const char* const peer_Cloud_i::s_className = "peer_Cloud_i";

// Gives two lower-case digits per byte, with leading zeros kept: the bytes 0x0a 0xff become
// "0aff". A length of 0 gives an empty string.
std::string peer_Cloud_i::Hex(const unsigned char* a_bytes, size_t a_len)
{
    std::string hex;
    // Two digits and the terminating null that snprintf writes.
    char b[3];
    for (size_t i = 0; i < a_len; ++i)
    {
        std::snprintf(b, sizeof(b), "%02x", a_bytes[i]);
        hex += b;
    }
    return hex;
}

// SHA-256 as 64 hex digits. Transfer formats the digest of an upload through the same Hex, so the
// two kinds of digest can be compared as plain strings.
std::string peer_Cloud_i::Digest(const unsigned char* a_bytes, size_t a_len)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(a_bytes, a_len, md);
    return Hex(md, sizeof(md));
}

// Opens the file in append mode for each line and closes it on return, so a test can read the line
// as soon as the call has been recorded. The mutex keeps lines of concurrent calls whole. It is
// not recursive, so the caller must not hold m_mutex.
void peer_Cloud_i::Record(const std::string& a_line)
{
    // Without a record file nothing is written, but the callers still play the script.
    if (m_record.empty())
    {
        return;
    }
    std::lock_guard<std::mutex> l(m_mutex);
    std::ofstream out(m_record, std::ios::app);
    out << a_line << '\n';
}

// The password goes into the line only as its length. Provider 7, user "u", password "abc" and two
// parameters give "7 u password-len=3 <provider UUID> params=2".
void peer_Cloud_i::SetCredentials(CORBA::ULong a_providerId, const char* a_user,
                                  const char* a_password, const char* a_providerUUID,
                                  const tlx::i_ParamList_t& a_params)
{
    static const log_FunctionID s_fnID_("SetCredentials", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line =
                             std::to_string(a_providerId) + " " + a_user +
                             " password-len=" + std::to_string(std::string(a_password).size()) +
                             " " + a_providerUUID + " params=" + std::to_string(a_params.length());
                         // Recorded before Play, so the call shows up in the record whatever the
                         // script makes of it.
                         Record("SetCredentials " + line);
                         m_script.Play("SetCredentials", {line});
                     });
}

// The key itself stays out of the record: its length and SHA-256 are enough for a test to tell
// whether the expected key arrived.
void peer_Cloud_i::SetCompoundKey(CORBA::ULong a_providerId, const char* a_partUUID,
                                  const tlx::i_CryptKey_t& a_key)
{
    static const log_FunctionID s_fnID_("SetCompoundKey", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line =
                             std::to_string(a_providerId) + " " + a_partUUID +
                             " len=" + std::to_string(a_key.length()) +
                             " sha256=" + Digest(a_key.get_buffer(), a_key.length());
                         Record("SetCompoundKey " + line);
                         m_script.Play("SetCompoundKey", {line});
                     });
}

void peer_Cloud_i::Validate(CORBA::ULong a_providerId)
{
    static const log_FunctionID s_fnID_("Validate", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         Record("Validate " + std::to_string(a_providerId));
                         m_script.Play("Validate", {std::to_string(a_providerId)});
                     });
}

// The function is used by later Shutdown calls; an empty one turns the callback off. A Shutdown
// that has already taken its copy still calls the old one.
void peer_Cloud_i::SetOnShutdown(std::function<void()> a_onShutdown)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_onShutdown = std::move(a_onShutdown);
}

// Sets both fallback values under one lock. VerifyCredentials and GetVolumeMigratedDataSize read
// them per call and hand them to Play, whose result is the reply.
void peer_Cloud_i::SetDefaults(bool a_verify, CORBA::ULongLong a_migratedSize)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_verify = a_verify;
    m_migratedSize = a_migratedSize;
}

void peer_Cloud_i::Shutdown(CORBA::ULong a_providerId)
{
    static const log_FunctionID s_fnID_("Shutdown", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         Record("Shutdown " + std::to_string(a_providerId));
                         m_script.Play("Shutdown", {std::to_string(a_providerId)});
                         // Called through a copy, after the lock is released: the callback may
                         // then call SetOnShutdown or lead to another Record without a deadlock on
                         // m_mutex. It runs after Play, so an exception from the script skips it.
                         std::function<void()> onShutdown;
                         {
                             std::lock_guard<std::mutex> l(m_mutex);
                             onShutdown = m_onShutdown;
                         }
                         if (onShutdown)
                         {
                             onShutdown();
                         }
                     });
}

CORBA::Boolean peer_Cloud_i::VerifyCredentials(CORBA::ULong a_vendorId, const char* a_user,
                                               const char* a_password)
{
    static const log_FunctionID s_fnID_("VerifyCredentials", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string line = std::to_string(a_vendorId) + " " + a_user + " password-len=" +
                                     std::to_string(std::string(a_password).size());
            Record("VerifyCredentials " + line);
            // Only the copy is made under the lock. Play runs without it, so a scripted answer
            // that takes time does not hold up the Record of other calls.
            bool verify;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                verify = m_verify;
            }
            return m_script.Play<CORBA::Boolean>("VerifyCredentials", {line}, verify);
        });
}

CORBA::ULongLong peer_Cloud_i::GetVolumeMigratedDataSize(CORBA::ULong a_providerId,
                                                         const char* a_cloudVolUUID)
{
    static const log_FunctionID s_fnID_("GetVolumeMigratedDataSize", s_className, __FILE__,
                                        __LINE__);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string line = std::to_string(a_providerId) + " " + a_cloudVolUUID;
            Record("GetVolumeMigratedDataSize " + line);
            CORBA::ULongLong size;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                size = m_migratedSize;
            }
            return m_script.Play<CORBA::ULongLong>("GetVolumeMigratedDataSize", {line}, size);
        });
}

// ---- peer_DataCloud_i --------------------------------------------------------------------------
namespace
{

namespace fs = std::filesystem;

// A caller's file name: one plain name, no path.
void CheckFileName(const std::string& a_name)
{
    // PutMigration and GetMigration append the name to the disk buffer directory; a name such as
    // "../x" or "a/b" would lead out of it.
    if (a_name.empty() || a_name == "." || a_name == ".." ||
        a_name.find('/') != std::string::npos || a_name.find('\0') != std::string::npos)
        throw zyn_Error(ie_INVALID_ARG, "peer_DataCloud_i",
                        "Not a plain file name: '" + a_name + "'.");
}

// Common start of the lines of the per-migration calls: Line(3, 17, "f u") gives "3 17 f u".
std::string Line(CORBA::ULong a_pid, CORBA::ULongLong a_migId, const std::string& a_rest)
{
    return std::to_string(a_pid) + " " + std::to_string(a_migId) + " " + a_rest;
}

// The stand-in reads the whole object: its objects are test-sized.
std::string FileDigest(const std::string& a_path)
{
    std::ifstream in(a_path, std::ios::binary);
    if (!in)
        throw zyn_Error(ie_RMDB_NOTFOUND, "peer_DataCloud_i", "No such object: " + a_path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return peer_Cloud_i::Digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// "<start>" or "<start>_<end>" (both decimal); false for any other name.
bool ParseEntryName(const std::string& a_name, tlx::i_ListEntry_t& a_entry)
{
    const size_t sep = a_name.find('_');
    auto number = [](const std::string& a_t, CORBA::ULongLong& a_v)
    {
        // At most 19 digits, because the largest such number, 9999999999999999999, still fits in
        // 64 bits; stoull can therefore not overflow, and with digits only it cannot throw for bad
        // input either.
        if (a_t.empty() || a_t.size() > 19 ||
            a_t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        a_v = std::stoull(a_t);
        return true;
    };
    // A separator marks a consolidated range: "12_15" gives start 12, end 15 and isContainer true,
    // while "12" gives start and end 12 and false. "12_" and "12.copy" are refused. The entry may
    // be partly filled when the result is false, so callers must not use it then.
    a_entry.isContainer = sep != std::string::npos;
    // Without a separator sep is npos, and substr then takes the whole name.
    if (!number(a_name.substr(0, sep), a_entry.start))
        return false;
    a_entry.end = a_entry.start;
    return sep == std::string::npos || number(a_name.substr(sep + 1), a_entry.end);
}

// The container GetMigration copies for a_migId: the primary, else the copy, else a consolidated
// container whose range holds it (the primary's path when there is none).
std::string ContainerOf(const std::string& a_dir, CORBA::ULongLong a_migId)
{
    const std::string base = a_dir + "/containers/" + std::to_string(a_migId);
    if (fs::exists(base))
        return base;
    if (fs::exists(base + ".copy"))
        return base + ".copy";
    // With the error code a missing directory gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(a_dir + "/containers", ec))
    {
        tlx::i_ListEntry_t e{};
        // For migration 13 the file "12_15" matches. Plain numbers are passed over through
        // isContainer, as the exact name was tried above, and ".copy" names do not parse.
        if (ParseEntryName(f.path().filename().string(), e) && e.isContainer &&
            e.start <= a_migId && a_migId <= e.end)
            return f.path().string();
    }
    // This path did not exist when tested; handing it on lets Transfer report the missing object
    // with ie_RMDB_NOTFOUND.
    return base;
}

} // namespace

std::string peer_DataCloud_i::VolumeDir(CORBA::ULong a_providerId,
                                        const std::string& a_cloudVolUUID) const
{
    cmn_UUID_t uuid;
    // The comparison with ToString lets only the canonical spelling through. One volume thus has
    // one directory, and no path characters from the caller reach the store path.
    if (!uuid.TryParse(a_cloudVolUUID) || uuid.ToString() != a_cloudVolUUID)
        throw zyn_Error(ie_INVALID_ARG, "peer_DataCloud_i",
                        "Not a cloud volume UUID: '" + a_cloudVolUUID + "'.");
    // Below this directory lie the file "header" and the directories "containers", "markers" and
    // "fri".
    return m_store + "/" + std::to_string(a_providerId) + "/" + uuid.ToString();
}

// The entry check of the data calls that name a volume. An empty m_store means that there is no
// object store, and such calls then fail with ie_NYI, though only after they have been played to
// the script.
std::string peer_DataCloud_i::CheckedVolumeDir(CORBA::ULong a_providerId,
                                               const char* a_cloudVolUUID) const
{
    if (m_store.empty())
        throw zyn_Error(ie_NYI, "peer_DataCloud_i", "No object store.");
    return VolumeDir(a_providerId, a_cloudVolUUID);
}

// The next a_count downloads end after a_bytes bytes and still report success: SetTruncate(100, 2)
// leaves at most 100 bytes in each of the next two files. Uploads neither obey nor use up the
// count.
void peer_DataCloud_i::SetTruncate(unsigned long long a_bytes, unsigned a_count)
{
    WithData([&] { m_truncate = a_bytes, m_truncateCount = a_count; });
}

// The next a_count GetMigration calls that get as far as the copy return success without creating
// the file. DownloadEntry is not affected.
void peer_DataCloud_i::SetMissing(unsigned a_count)
{
    WithData([&] { m_missingCount = a_count; });
}

// The next a_count transfers, in either direction, throw after a_bytes bytes. A shorter source
// does not escape this: Transfer throws at its end as well.
void peer_DataCloud_i::SetFailAfter(unsigned long long a_bytes, unsigned a_count)
{
    WithData([&] { m_failAfter = a_bytes, m_failCount = a_count; });
}

// Bytes per second for each transfer on its own, not shared between them; 0 means unthrottled.
// Transfer reads it once at its start, so a running transfer keeps its rate.
void peer_DataCloud_i::SetBandwidth(unsigned long long a_bytesPerSecond)
{
    WithData([&] { m_bandwidth = a_bytesPerSecond; });
}

// Each upload started from now on has its target shown in its earlier state by the next a_listings
// listings that would include it. Setting 0 stops this for new uploads; targets already marked
// keep their remaining count.
void peer_DataCloud_i::SetListingLag(unsigned a_listings)
{
    WithData([&] { m_listingLag = a_listings; });
}

// In the next a_count uploads the lowest bit of the stored byte at a_offset is inverted after the
// copy. An object too short to have that byte stays as it is, but the count is used up.
void peer_DataCloud_i::SetFlipByte(unsigned long long a_offset, unsigned a_count)
{
    WithData([&] { m_flipAt = a_offset, m_flipCount = a_count; });
}

// Selects what GetEntryDigest answers: dg_NONE raises BAD_OPERATION, dg_EMPTY gives an empty
// string, dg_SENT prefers the digest taken while the object was uploaded, and otherwise the stored
// file is hashed.
void peer_DataCloud_i::SetDigestMode(DigestMode a_mode)
{
    WithData([&] { m_digestMode = a_mode; });
}

// Shorthand for two of the modes; it replaces whatever SetDigestMode chose before, dg_SENT
// included.
void peer_DataCloud_i::SetDigests(bool a_on)
{
    SetDigestMode(a_on ? dg_STORED : dg_EMPTY);
}

void peer_DataCloud_i::SetDigestDelay(unsigned a_ms)
{
    WithData([&] { m_digestDelayMs = a_ms; });
}

// PutMigration and PutFRI draw on this one count. A dropped call reports success and stores no
// object, but a dropped PutMigration has already written its marker.
void peer_DataCloud_i::SetDropUploads(unsigned a_count)
{
    WithData([&] { m_dropCount = a_count; });
}

// Works once: the next PutFRI that is not dropped stores its file and then resizes the container
// of the same migration to a_bytes. A negative m_cutOnPutFRI means that nothing is armed.
void peer_DataCloud_i::SetCutOnPutFRI(unsigned long long a_bytes)
{
    WithData([&] { m_cutOnPutFRI = static_cast<long long>(a_bytes); });
}

// Works once, for the next upload of migration a_from that is not dropped: after SetMisfile(5, 9)
// the data lands in containers/9 while the marker is still markers/5.
void peer_DataCloud_i::SetMisfile(CORBA::ULongLong a_from, CORBA::ULongLong a_to)
{
    WithData([&] { m_misfile = true, m_misfileFrom = a_from, m_misfileTo = a_to; });
}

// The next a_count transfers, in either direction, stop at a_bytes and wait there. They end with
// an error whether ReleaseStalls wakes them or the wait times out. A source shorter than a_bytes
// is copied normally.
void peer_DataCloud_i::SetStallAfter(unsigned long long a_bytes, unsigned a_count)
{
    WithData([&] { m_stallAfter = a_bytes, m_stallCount = a_count; });
}

// Ends the stalls of the moment, and their transfers then throw. A release has no effect on a
// transfer that stalls later, so a test should first see the expected number from Stalled.
void peer_DataCloud_i::ReleaseStalls()
{
    // A counter and not a flag: each waiter compares it with the value it saw on arrival, so one
    // release frees all present waiters and needs no reset.
    WithData([&] { ++m_stallRelease; });
    m_data_c.notify_all();
}

unsigned peer_DataCloud_i::Stalled()
{
    return WithData([&] { return m_stalled; });
}

// Joins the primary containers a_start to a_end into one file named "<start>_<end>" and removes
// the parts. ContainerOf then finds the joined file for the numbers in the range. Files ending in
// ".copy" are left alone.
void peer_DataCloud_i::Consolidate(CORBA::ULong a_providerId, const std::string& a_cloudVolUUID,
                                   CORBA::ULongLong a_start, CORBA::ULongLong a_end)
{
    const std::string dir = VolumeDir(a_providerId, a_cloudVolUUID) + "/containers/";
    // Held to the end, so that GetList, which takes the same lock, does not see the parts and the
    // joined container side by side.
    std::lock_guard<std::mutex> l(m_data_x);
    const std::string to = dir + std::to_string(a_start) + "_" + std::to_string(a_end);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<std::string> parts;
    for (CORBA::ULongLong m = a_start; m <= a_end; ++m)
    {
        const std::string from = dir + std::to_string(m);
        // Gaps are allowed: for 3 to 5 with 4 missing, the result holds the bytes of 3 followed by
        // those of 5.
        std::ifstream in(from, std::ios::binary);
        if (!in)
            continue;
        out << in.rdbuf();
        parts.push_back(from);
    }
    // The parts are removed only after the joined file has been written out; on an error they are
    // all still there.
    if (!out.flush())
        throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i", "Cannot write " + to);
    for (const std::string& p : parts)
        fs::remove(p);
}

// When on, Transfer writes to "<target>.peer-part" and renames at the end, so the final name
// appears only with complete content. A listing passes over the part file, as its name does not
// parse. When off, the file grows under its final name.
void peer_DataCloud_i::SetTempNames(bool a_on)
{
    WithData([&] { m_tempNames = a_on; });
}

// With a_count above 1, each transfer waits after its first chunk until that many have arrived,
// which proves that they overlap. With 0 or 1 nobody waits. Arrivals add up until the next call
// here, so once the number is reached later transfers pass straight through.
void peer_DataCloud_i::SetRendezvous(unsigned a_count)
{
    WithData([&] { m_rendezvous = a_count, m_arrived = 0; });
}

unsigned peer_DataCloud_i::MaxInFlight()
{
    return WithData([&] { return m_maxInFlight; });
}

// Counts the transfers that ended without an exception, including truncated and flipped ones.
// Dropped uploads and missing downloads do not reach Transfer and are not counted.
unsigned long long peer_DataCloud_i::Completed()
{
    return WithData([&] { return m_completed; });
}

// Copies a_from to a_to in chunks of up to 64 KiB and applies the armed faults. Truncation
// concerns downloads only; the flipped byte, the listing lag and the digest concern uploads only;
// failure, stall, bandwidth and rendezvous concern both. The caller must not hold m_data_x. After
// an exception during the copy, a partial target file stays behind.
void peer_DataCloud_i::Transfer(const std::string& a_from, const std::string& a_to, bool a_download)
{
    // The value ~0ull stands for "no limit", so the comparisons and the minimum in the loop need
    // no special cases.
    unsigned long long limit = ~0ull, failAfter = ~0ull, bandwidth, flipAt = 0, stallAt = ~0ull;
    bool fail = false, flip = false, temp;
    unsigned rendezvous;
    {
        // All settings are taken in one locked step at the start: a count of 1 hits exactly one of
        // several concurrent transfers, and later setter calls do not change a running one.
        std::lock_guard<std::mutex> l(m_data_x);
        if (m_stallCount > 0)
        {
            --m_stallCount;
            stallAt = m_stallAfter;
        }
        if (a_download && m_truncateCount > 0)
        {
            --m_truncateCount;
            limit = m_truncate;
        }
        if (m_failCount > 0)
        {
            --m_failCount;
            fail = true;
            failAfter = m_failAfter;
        }
        if (!a_download && m_flipCount > 0)
        {
            --m_flipCount;
            flip = true;
            flipAt = m_flipAt;
        }
        if (!a_download && m_listingLag > 0)
        {
            std::error_code ec;
            // The size must be read before the target is opened below, because opening truncates
            // it. It is -1 for a new object, which GetList then leaves out; an object that had 500
            // bytes goes on being listed with 500.
            const auto before = fs::file_size(a_to, ec);
            m_lagging[a_to] = Lag{m_listingLag, ec ? -1 : static_cast<long long>(before)};
        }
        bandwidth = m_bandwidth;
        temp = m_tempNames;
        rendezvous = m_rendezvous;
        m_maxInFlight = std::max(m_maxInFlight, ++m_inFlight);
    }
    m_data_c.notify_all();
    // Takes this transfer out of m_inFlight on every way out, including the exceptions below. It
    // has to follow the increment directly, so that nothing can throw in between.
    struct Leave
    {
        peer_DataCloud_i& self;
        ~Leave()
        {
            {
                std::lock_guard<std::mutex> l(self.m_data_x);
                --self.m_inFlight;
            }
            self.m_data_c.notify_all();
        }
    } leave{*this};

    // Opened before the target, so a missing source leaves an existing target untouched.
    std::ifstream in(a_from, std::ios::binary);
    if (!in)
        throw zyn_Error(ie_RMDB_NOTFOUND, "peer_DataCloud_i", "No such object: " + a_from);
    const std::string target = temp ? a_to + ".peer-part" : a_to;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i", "Cannot write " + target);
    std::vector<char> buf(1 << 16);
    unsigned long long done = 0;
    const auto start = std::chrono::steady_clock::now();
    // Downloads have no digest context, and the null pointer is then tested before each use. For
    // uploads the digest covers the bytes as read from the source.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sent(a_download ? nullptr : EVP_MD_CTX_new(),
                                                            EVP_MD_CTX_free);
    if (sent)
        EVP_DigestInit_ex(sent.get(), EVP_sha256(), nullptr);
    for (bool first = true; done < limit; first = false)
    {
        // Only leaves the loop; the exception comes after it, in common with the case of a source
        // that ended early.
        if (fail && done >= failAfter)
            break;
        if (done >= stallAt)
        {
            std::unique_lock<std::mutex> l(m_data_x);
            ++m_stalled;
            // Remembered under the lock before waiting, so that a release between this line and
            // the wait cannot be lost.
            const unsigned long long generation = m_stallRelease;
            m_data_c.wait_for(l, std::chrono::minutes(10),
                              [&] { return m_stallRelease != generation; });
            // The lock is held again after wait_for, so the count changes under m_data_x as it did
            // above.
            --m_stalled;
            throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i",
                            "Transfer to " + a_to + " stalled after " + std::to_string(done) +
                                " bytes.");
        }
        // Cuts the chunk so that each limit is met to the byte: with failure after 100000 bytes
        // the chunks are 65536 and 34464, and the next pass breaks off. No difference can wrap
        // around, because the checks above have already left the loop for limits that were
        // reached.
        const unsigned long long want =
            std::min<unsigned long long>({buf.size(), limit - done, failAfter - done,
                                          stallAt > done ? stallAt - done : buf.size()});
        in.read(buf.data(), std::streamsize(want));
        // A short last chunk sets the stream's fail state but still has a count above 0 and is
        // written; the next read then yields 0 and ends the loop.
        if (in.gcount() <= 0)
            break;
        // Each chunk reaches the file at once, so that a test sees the transfer's progress.
        if (!out.write(buf.data(), in.gcount()) || !out.flush())
            throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i", "Cannot write " + target);
        if (sent)
            EVP_DigestUpdate(sent.get(), buf.data(), size_t(in.gcount()));
        done += static_cast<unsigned long long>(in.gcount());
        // Comes after the first chunk, so a transfer counts as arrived only when it has moved
        // data; an empty source leaves the loop before this and does not arrive.
        if (first && rendezvous > 1)
        {
            // Counted on arrival, so that one that arrives last and ends at once still counts.
            std::unique_lock<std::mutex> l(m_data_x);
            ++m_arrived;
            m_data_c.notify_all();
            if (!m_data_c.wait_for(l, std::chrono::seconds(60),
                                   [&] { return m_arrived >= rendezvous; }))
                throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i",
                                "Only " + std::to_string(m_arrived) + " of " +
                                    std::to_string(rendezvous) + " transfers ran at once.");
        }
        // The deadline is reckoned from the start and not from the last chunk, so delays elsewhere
        // are made up for. At 1000000 bytes per second the first 65536 bytes are held until 65536
        // microseconds after the start.
        if (bandwidth > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(done * 1000000 / bandwidth));
    }
    // The loop also ends on a read error; bad() tells that from the normal end of the file, which
    // would otherwise pass as a complete copy.
    if (in.bad())
        throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i", "Cannot read " + a_from);
    // Thrown before the rename, so with temporary names a broken transfer does not show up under
    // a_to.
    if (fail)
        throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i",
                        "Transfer to " + a_to + " broken off after " + std::to_string(done) +
                            " bytes.");
    // Closed before the flip and the rename, which work on the file by name; the check after it
    // catches errors that appear only on closing.
    out.close();
    if (!out)
        throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i", "Cannot write " + target);
    if (flip)
    {
        // Opened for reading and writing, which keeps the content, to change one byte in place.
        // The digest in "sent" does not see the change, so it differs from a digest of the stored
        // file.
        std::fstream f(target, std::ios::binary | std::ios::in | std::ios::out);
        char c = 0;
        if (f.seekg(std::streamoff(flipAt)) && f.get(c))
        {
            // The read has moved the position on by one, and a file stream needs a seek between
            // reading and writing anyway.
            f.seekp(std::streamoff(flipAt));
            f.put(static_cast<char>(c ^ 0x01));
        }
    }
    if (temp)
        fs::rename(target, a_to);
    std::lock_guard<std::mutex> l(m_data_x);
    if (sent)
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(sent.get(), md, &len);
        // Keyed by the final path, not the temporary one, because GetEntryDigest looks it up by
        // the path GetList found in the directory.
        m_sentDigests[a_to] = Hex(md, len);
    }
    ++m_completed;
}

// Stores the header as five text lines, in the order in which GetHeader reads them back; the two
// must be changed together. The volume directory is created if needed and an earlier header is
// replaced.
void peer_DataCloud_i::SetHeader(CORBA::ULong a_providerId, const tlx::i_CloudVolHeader_t& a_header)
{
    static const log_FunctionID s_fnID_("SetHeader", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string uuid = a_header.cloudVolumeUUID.in();
            m_script.Play("SetHeader", {std::to_string(a_providerId), uuid, a_header.partUUID.in(),
                                        a_header.poolUUID.in(), std::to_string(a_header.blockSize),
                                        a_header.partname.in()});
            const std::string dir = CheckedVolumeDir(a_providerId, uuid.c_str());
            std::lock_guard<std::mutex> l(m_data_x);
            fs::create_directories(dir);
            std::ofstream out(dir + "/header", std::ios::trunc);
            out << uuid << '\n'
                << a_header.partUUID.in() << '\n'
                << a_header.poolUUID.in() << '\n'
                << a_header.blockSize << '\n'
                << a_header.partname.in() << '\n';
            if (!out.flush())
                throw zyn_Error(ie_FATAL_ERROR, "peer_DataCloud_i", "Cannot write the header.");
        });
}

// A volume without a header is not an error: the caller gets its own UUID back, empty strings and
// block size 0.
void peer_DataCloud_i::GetHeader(CORBA::ULong a_providerId, const char* a_cloudVolUUID,
                                 tlx::i_CloudVolHeader_t_out a_header)
{
    static const log_FunctionID s_fnID_("GetHeader", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("GetHeader", {std::to_string(a_providerId), a_cloudVolUUID});
                         const std::string dir = CheckedVolumeDir(a_providerId, a_cloudVolUUID);
                         auto* h = new tlx::i_CloudVolHeader_t();
                         h->cloudVolumeUUID = a_cloudVolUUID;
                         h->partUUID = h->poolUUID = h->partname = "";
                         h->blockSize = 0;
                         std::lock_guard<std::mutex> l(m_data_x);
                         std::ifstream in(dir + "/header");
                         std::string f[5];
                         for (std::string& v : f)
                             std::getline(in, v);
                         // True only if all five lines were read, so a shortened file counts as no
                         // header and not as a half-filled one.
                         if (in)
                         {
                             h->partUUID = f[1].c_str();
                             h->poolUUID = f[2].c_str();
                             h->blockSize = static_cast<CORBA::ULong>(std::stoul(f[3]));
                             h->partname = f[4].c_str();
                         }
                         // The out parameter takes over ownership of the structure.
                         a_header = h;
                     });
}

// Stores the file a_fileName of the disk buffer as the container of a_migId. The arguments are
// checked before anything is created, and the marker is written before the data.
void peer_DataCloud_i::PutMigration(CORBA::ULong a_providerId, CORBA::ULongLong a_migId,
                                    const char* a_fileName, const char* a_cloudVolUUID,
                                    CORBA::Boolean a_isCopy)
{
    static const log_FunctionID s_fnID_("PutMigration", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string line = Line(a_providerId, a_migId,
                                          std::string(a_fileName) + " " + a_cloudVolUUID +
                                              (a_isCopy ? " copy" : " primary"));
            Record("PutMigration " + line);
            m_script.Play("PutMigration", {line});
            const std::string dir = CheckedVolumeDir(a_providerId, a_cloudVolUUID);
            CheckFileName(a_fileName);
            fs::create_directories(dir + "/containers");
            fs::create_directories(dir + "/markers");
            // Written ahead of the data, so a marker remains when the upload is dropped, fails or
            // stalls. It carries a_migId even if the container is misfiled, and stays until
            // DeleteMarker.
            std::ofstream(dir + "/markers/" + std::to_string(a_migId)) << "upload";
            CORBA::ULongLong storedAs = a_migId;
            {
                std::lock_guard<std::mutex> l(m_data_x);
                if (m_dropCount > 0)
                {
                    --m_dropCount;
                    // Leaves the lambda normally, so the caller takes the upload for done.
                    return;
                }
                if (m_misfile && m_misfileFrom == a_migId)
                {
                    m_misfile = false;
                    storedAs = m_misfileTo;
                }
            }
            // The suffix lets the primary and the copy of one migration lie side by side. The lock
            // above has been released by now, as Transfer takes it itself.
            Transfer((g_cmn.dirs.diskbuf + a_fileName).Str(),
                     dir + "/containers/" + std::to_string(storedAs) + (a_isCopy ? ".copy" : ""),
                     false);
        });
}

// Copies the container chosen by ContainerOf into the disk buffer. For a consolidated container
// the caller receives the whole joined file, not just the part of a_migId.
void peer_DataCloud_i::GetMigration(CORBA::ULong a_providerId, CORBA::ULongLong a_migId,
                                    const char* a_fileName, const char* a_cloudVolUUID)
{
    static const log_FunctionID s_fnID_("GetMigration", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line = Line(
                             a_providerId, a_migId, std::string(a_fileName) + " " + a_cloudVolUUID);
                         Record("GetMigration " + line);
                         m_script.Play("GetMigration", {line});
                         const std::string dir = CheckedVolumeDir(a_providerId, a_cloudVolUUID);
                         CheckFileName(a_fileName);
                         const std::string from = ContainerOf(dir, a_migId);
                         {
                             std::lock_guard<std::mutex> l(m_data_x);
                             if (m_missingCount > 0)
                             {
                                 --m_missingCount;
                                 return;
                             }
                         }
                         Transfer(from, (g_cmn.dirs.diskbuf + a_fileName).Str(), true);
                     });
}

// Stores the local file for this volume and migration under "fri", named by the migration number.
// It can also damage the matching container afterwards, if SetCutOnPutFRI armed that.
void peer_DataCloud_i::PutFRI(CORBA::ULong a_providerId, CORBA::ULongLong a_migId,
                              const char* a_cloudVolUUID)
{
    static const log_FunctionID s_fnID_("PutFRI", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string line = Line(a_providerId, a_migId, a_cloudVolUUID);
            Record("PutFRI " + line);
            m_script.Play("PutFRI", {line});
            const std::string dir = CheckedVolumeDir(a_providerId, a_cloudVolUUID);
            fs::create_directories(dir + "/fri");
            long long cut = -1;
            {
                std::lock_guard<std::mutex> l(m_data_x);
                if (m_dropCount > 0)
                {
                    --m_dropCount;
                    return;
                }
                // Takes the armed value and leaves -1 in one step, so only one call uses it. A
                // dropped call has returned before this and leaves it armed.
                std::swap(cut, m_cutOnPutFRI);
            }
            Transfer((g_cmn.dirs.cloudFri + a_cloudVolUUID + std::to_string(a_migId)).Str(),
                     dir + "/fri/" + std::to_string(a_migId), false);
            if (cut >= 0)
            {
                std::error_code ec;
                // Done after the transfer, so a failed one leaves the container whole. The error
                // code is ignored: without a container there is nothing to cut.
                fs::resize_file(ContainerOf(dir, a_migId), static_cast<std::uintmax_t>(cut), ec);
            }
        });
}

// A marker that does not exist is an error, so a second deletion for the same migration fails with
// ie_RMDB_NOTFOUND.
void peer_DataCloud_i::DeleteMarker(CORBA::ULong a_providerId, CORBA::ULongLong a_migId,
                                    const char* a_cloudVolUUID)
{
    static const log_FunctionID s_fnID_("DeleteMarker", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line = Line(a_providerId, a_migId, a_cloudVolUUID);
                         Record("DeleteMarker " + line);
                         m_script.Play("DeleteMarker", {line});
                         const std::string dir = CheckedVolumeDir(a_providerId, a_cloudVolUUID);
                         std::lock_guard<std::mutex> l(m_data_x);
                         if (!fs::remove(dir + "/markers/" + std::to_string(a_migId)))
                             throw zyn_Error(ie_RMDB_NOTFOUND, "peer_DataCloud_i",
                                             "No marker of migration " + std::to_string(a_migId));
                     });
}

// Takes a snapshot of one directory of the volume and keeps it under a new handle. Uploads and
// deletions made later do not change its entries or indexes. The caller has to give the handle
// back through ReleaseList.
void peer_DataCloud_i::GetList(CORBA::ULong a_providerId, const char* a_cloudVolUUID,
                               tlx::i_ListType_e a_listType, CORBA::ULongLong a_start,
                               CORBA::ULong& a_numEntries, CORBA::ULong& a_handle)
{
    static const log_FunctionID s_fnID_("GetList", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string line = std::to_string(a_providerId) + " " + a_cloudVolUUID + " " +
                                     std::to_string(int(a_listType)) + " " +
                                     std::to_string(a_start);
            Record("GetList " + line);
            m_script.Play("GetList", {line});
            const std::string dir = CheckedVolumeDir(a_providerId, a_cloudVolUUID);
            const bool containers =
                a_listType == tlx::Migration || a_listType == tlx::CopyMigration;
            // FRI and CopyMarker both read "fri"; they are told apart further down by the
            // containers.
            const char* sub = containers                  ? "/containers"
                              : a_listType == tlx::Marker ? "/markers"
                                                          : "/fri";
            List list{a_providerId, a_cloudVolUUID, a_listType, {}};
            std::lock_guard<std::mutex> l(m_data_x);
            std::error_code ec;
            // A directory that does not exist yet gives an empty list and not an error.
            for (const auto& f : fs::directory_iterator(dir + sub, ec))
            {
                Item it{f.path().filename().string(), f.path().string(), {}};
                std::string name = it.name;
                const bool copyContainer =
                    name.size() > 5 && name.compare(name.size() - 5, 5, ".copy") == 0;
                // The number is parsed without the suffix: "12.copy" is handled as "12", while
                // it.path keeps the real file name.
                if (copyContainer)
                    name.resize(name.size() - 5);
                // The start alone decides: with a_start 5 a range "3_9" is left out although it
                // holds 5.
                if (!ParseEntryName(name, it.entry) || it.entry.start < a_start)
                    continue;
                if (a_listType == tlx::CopyMigration && !copyContainer)
                    continue;
                // One container per migration: the one GetMigration copies.
                if (copyContainer && a_listType == tlx::Migration &&
                    fs::exists(dir + "/containers/" + name))
                    continue;
                if (a_listType == tlx::FRI || a_listType == tlx::CopyMarker)
                {
                    // An entry belongs to CopyMarker when its migration has a ".copy" container
                    // and to FRI when it has none, so each file appears in just one of the two
                    // listings.
                    const bool copy = fs::exists(dir + "/containers/" + name + ".copy");
                    if (copy != (a_listType == tlx::CopyMarker))
                        continue;
                }
                // DownloadEntry uses this name for the local file, which therefore has no ".copy"
                // suffix.
                it.name = name;
                it.entry.size = static_cast<CORBA::ULongLong>(fs::file_size(f.path(), ec));
                it.entry.creationTime = 0;
                auto lag = m_lagging.find(it.path);
                // Shows a fresh upload as it was before. With a lag of 2, a new object is absent
                // from two listings and appears in the third; an overwritten one has its old size
                // in those two. Entries filtered out above do not use up the count.
                if (lag != m_lagging.end() && lag->second.listings > 0)
                {
                    --lag->second.listings;
                    if (lag->second.staleSize < 0)
                        continue;
                    it.entry.size = static_cast<CORBA::ULongLong>(lag->second.staleSize);
                }
                list.items.push_back(it);
            }
            // Directory order is unspecified, so the entries are sorted to make the indexes
            // predictable. Comparing numbers puts 9 before 10, which sorting by name would not.
            std::sort(list.items.begin(), list.items.end(),
                      [](const Item& a, const Item& b)
                      {
                          return a.entry.start != b.entry.start ? a.entry.start < b.entry.start
                                                                : a.entry.end < b.entry.end;
                      });
            a_numEntries = static_cast<CORBA::ULong>(list.items.size());
            a_handle = m_nextHandle++;
            m_lists[a_handle] = std::move(list);
        });
}

// Looks up an entry for the calls that take a handle and an index from 0. The caller must hold
// m_data_x, and may use the reference and a_list only while holding it, since ReleaseList erases
// the list. On an error a_list is not set.
const peer_DataCloud_i::Item& peer_DataCloud_i::ItemOf(CORBA::ULong a_providerId,
                                                       CORBA::ULong a_handle, CORBA::ULong a_index,
                                                       List*& a_list)
{
    auto it = m_lists.find(a_handle);
    // The handle of another provider is treated like an unknown one.
    if (it == m_lists.end() || it->second.providerId != a_providerId)
        throw zyn_Error(ie_INVALID_ARG, "peer_DataCloud_i", "No list " + std::to_string(a_handle));
    if (a_index >= it->second.items.size())
        throw zyn_Error(ie_INVALID_ARG, "peer_DataCloud_i",
                        "No entry " + std::to_string(a_index) + " in list " +
                            std::to_string(a_handle));
    a_list = &it->second;
    return it->second.items[a_index];
}

// Answers from the snapshot, so the size is the one seen by GetList, including a stale one, even
// if the file has changed since.
void peer_DataCloud_i::GetEntry(CORBA::ULong a_providerId, CORBA::ULong a_handle,
                                CORBA::ULong a_index, tlx::i_ListEntry_t& a_entry)
{
    static const log_FunctionID s_fnID_("GetEntry", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         m_script.Play("GetEntry",
                                       {std::to_string(a_providerId), std::to_string(a_handle),
                                        std::to_string(a_index)});
                         std::lock_guard<std::mutex> l(m_data_x);
                         List* list = nullptr;
                         a_entry = ItemOf(a_providerId, a_handle, a_index, list).entry;
                     });
}

char* peer_DataCloud_i::GetEntryDigest(CORBA::ULong a_providerId, CORBA::ULong a_handle,
                                       CORBA::ULong a_index)
{
    static const log_FunctionID s_fnID_("GetEntryDigest", s_className, __FILE__, __LINE__);
    // As an agent of an earlier version answers: outside the frame, which would convert it.
    if (WithData([&] { return m_digestMode; }) == dg_NONE)
        throw CORBA::BAD_OPERATION(0, CORBA::COMPLETED_NO);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                m_script.Play("GetEntryDigest",
                                              {std::to_string(a_providerId),
                                               std::to_string(a_handle), std::to_string(a_index)});
                                // Path, mode, delay and digest are copied out under the lock; the
                                // sleep and the hashing of the file then run without it and do not
                                // block other calls.
                                std::string path, sent;
                                DigestMode mode;
                                unsigned delay;
                                {
                                    std::lock_guard<std::mutex> l(m_data_x);
                                    List* list = nullptr;
                                    path = ItemOf(a_providerId, a_handle, a_index, list).path;
                                    mode = m_digestMode;
                                    delay = m_digestDelayMs;
                                    // Filled by Transfer for uploads made through this object.
                                    // Objects that came about otherwise, such as by Consolidate,
                                    // have no entry under their path.
                                    auto it = m_sentDigests.find(path);
                                    if (it != m_sentDigests.end())
                                        sent = it->second;
                                }
                                if (delay > 0)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                                if (mode == dg_EMPTY)
                                    return CORBA::string_dup("");
                                // Without a recorded digest this falls through to hashing the
                                // file. After SetFlipByte the two answers differ: the sent digest
                                // fits the source, the computed one the altered object.
                                if (mode == dg_SENT && !sent.empty())
                                    return CORBA::string_dup(sent.c_str());
                                // The returned string must come from string_dup, because the
                                // receiver of a CORBA string result frees it.
                                return CORBA::string_dup(FileDigest(path).c_str());
                            });
}

// Downloads the listed file itself by its stored path, without going through ContainerOf. If it
// has been removed since the listing, as Consolidate does, Transfer reports it as not found.
void peer_DataCloud_i::DownloadEntry(CORBA::ULong a_providerId, CORBA::ULong a_handle,
                                     CORBA::ULong a_index)
{
    static const log_FunctionID s_fnID_("DownloadEntry", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line = std::to_string(a_providerId) + " " +
                                                  std::to_string(a_handle) + " " +
                                                  std::to_string(a_index);
                         Record("DownloadEntry " + line);
                         m_script.Play("DownloadEntry", {line});
                         std::string from, to;
                         {
                             std::lock_guard<std::mutex> l(m_data_x);
                             List* list = nullptr;
                             const Item& item = ItemOf(a_providerId, a_handle, a_index, list);
                             from = item.path;
                             // Only Migration entries go to the disk buffer. The other types,
                             // CopyMigration included, go to a directory per volume under
                             // cloudFri, which is created here if needed.
                             if (list->type == tlx::Migration)
                             {
                                 to = (g_cmn.dirs.diskbuf + item.name).Str();
                             }
                             else
                             {
                                 const cmn_Path dir = g_cmn.dirs.cloudFri + list->uuid;
                                 fs::create_directories(dir.Str());
                                 to = (dir + item.name).Str();
                             }
                         }
                         // Has to stand outside the block: Transfer locks m_data_x itself, and the
                         // item reference is no longer valid here, which is why both paths were
                         // copied.
                         Transfer(from, to, true);
                     });
}

// Drops the snapshot. Releasing a handle twice, or with another provider's number, fails with
// ie_INVALID_ARG.
void peer_DataCloud_i::ReleaseList(CORBA::ULong a_providerId, CORBA::ULong a_handle)
{
    static const log_FunctionID s_fnID_("ReleaseList", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            Record("ReleaseList " + std::to_string(a_providerId) + " " + std::to_string(a_handle));
            m_script.Play("ReleaseList", {std::to_string(a_providerId), std::to_string(a_handle)});
            std::lock_guard<std::mutex> l(m_data_x);
            auto it = m_lists.find(a_handle);
            if (it == m_lists.end() || it->second.providerId != a_providerId)
                throw zyn_Error(ie_INVALID_ARG, "peer_DataCloud_i",
                                "No list " + std::to_string(a_handle));
            m_lists.erase(it);
        });
}

// Number of lists not yet released; a test can check with it that its client gave back every
// handle.
size_t peer_DataCloud_i::OpenLists()
{
    std::lock_guard<std::mutex> l(m_data_x);
    return m_lists.size();
}
