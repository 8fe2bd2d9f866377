#pragma once
// The cloud threads: the migration of a disk-buffer file to a cloud volume (one container and
// its cloud FRI, uploaded by the data-cloud agent) and the recall of a migration from it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bea_types.h"
#include "cmn_thread.h"
#include "cmn_util.h"
#include "i_bea_impl.h"
#include "i_cloud.h"
#include "i_fsc.h"
#include "i_rm.h"

class i_BackEndAgent_i;
class df_FRI;
class df_BlockManager;
class df_MgrReader;
class blk_DiskBufferReader;

// The cloud volume a thread works on, looked up through the resource manager.
struct bea_CloudVolume
{
    UInt32_t providerId = 0;
    cmn_UUID_t uuid;
    std::string uuidText; // canonical text of uuid, the only name used towards the agent
    std::string providerName;
};

// Reads the cloud volume record and its provider's name (error events on failure) and sets the
// event qualifier to that name. A volume UUID that does not parse is refused (zyn_Error 4).
bea_CloudVolume bea_LookUpCloudVolume(tlx::i_ResourceManager_ptr a_rm, tlx::i_Index_t a_key);

// Upload or download statistics: a failure is a warning event, never a failed transfer.
void bea_AddCloudStat(tlx::i_ResourceManager_ptr a_rm, bool a_upload, UInt32_t a_providerId,
                      UInt64_t a_bytes, UInt64_t a_seconds);

// A reference of its own to the data-cloud agent with a call time-out of a_ms (at most 2^32 - 1),
// while a_agent keeps the general one.
tlx::i_DataCloudAgent_ptr bea_CloudRefWithTimeout(tlx::i_DataCloudAgent_ptr a_agent, UInt64_t a_ms);
// The time-out of GetEntryDigest for an object of a_bytes: TLX_CLOUD_CALL_TIMEOUT plus a_bytes at
// TLX_CLOUD_DIGEST_RATE, in ms.
UInt64_t bea_CloudDigestTimeoutMs(UInt64_t a_bytes);

// One whole-object call of the data-cloud agent (upload or download), timed by its progress:
// a_call runs on a reference of its own (call time-out TLX_CLOUD_TRANSFER_LIMIT, none by
// default) on a thread of its own, while this thread watches a_progress; when that does not
// change for TLX_CLOUD_STALL_TIMEOUT ms the transfer fails (zyn_Error ie_TIMEOUT) and the call is
// left to end by itself, its outcome dropped. a_call owns what it uses (it may outlive this
// call); its failures are converted as the remote-call ladder does.
void bea_CloudTransfer(tlx::i_DataCloudAgent_ptr a_agent, const std::string& a_what,
                       std::function<void(tlx::i_DataCloudAgent_ptr)> a_call,
                       const std::function<UInt64_t()>& a_progress);
// A download's progress: the bytes of the files in a_dir whose names begin with a_prefix (the
// target and an agent's part files of it).
std::function<UInt64_t()> bea_GrowthOf(const std::string& a_dir, const std::string& a_prefix);
// An upload's progress: the reads of its source file (inotify), counted from now. A watch that
// cannot be set raises zyn_SysError: without it a stall could not be told from a slow transfer.
std::function<UInt64_t()> bea_ReadsOf(const std::string& a_path);
class bea_FileReads
{
public:
    explicit bea_FileReads(const std::string& a_path);
    ~bea_FileReads();
    bea_FileReads(const bea_FileReads&) = delete;
    bea_FileReads& operator=(const bea_FileReads&) = delete;
    UInt64_t operator()();

private:
    int m_fd;
    UInt64_t m_reads = 0;
};

// One stored object as the data-cloud agent lists it.
struct bea_CloudObject
{
    tlx::i_ListEntry_t entry{};
    std::string digest; // SHA-256 in hexadecimal; empty when the agent gives none
};

// The entry of a_handle at a_index with its digest (GetEntry, GetEntryDigest; the digest under
// bea_CloudDigestTimeoutMs of the entry's size).
bea_CloudObject bea_CloudEntryOf(tlx::i_DataCloudAgent_ptr a_agent, UInt32_t a_providerId,
                                 UInt32_t a_handle, UInt32_t a_index);
// The object of migration a_migID in the agent's list of a_type (Migration, CopyMigration: its
// container; FRI or CopyMarker: its FRI), false when the list has none. With a_consolidated a
// consolidated container whose range holds a_migID counts too (a plain one first). The list is
// released again.
bool bea_FindCloudObject(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol,
                         tlx::i_ListType_e a_type, UInt64_t a_migID, bea_CloudObject& a_object,
                         bool a_consolidated = false);
// How an object that the agent lists without a digest is read back: downloads entry a_index of
// the open list a_handle and gives the download's path. The caller removes the download.
using bea_CloudReadBack = std::function<std::string(tlx::i_DataCloudAgent_ptr a_agent,
                                                    UInt32_t a_handle, UInt32_t a_index)>;
// Proves that the stored object of a_migID (list a_type) is the local file a_localPath of a_size
// bytes: listed with that size, and its digest the local file's; where the agent gives no digest,
// a_readBack's download is compared with the local file instead (without a_readBack the object
// cannot be proven). Listings are asked again while they do not show it (a listing that is late
// or stale), TLX_CLOUD_LIST_TRIES times; any failure is zyn_Error ie_DATA_CORRUPTION.
void bea_ProveCloudObject(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol,
                          tlx::i_ListType_e a_type, UInt64_t a_migID,
                          const std::string& a_localPath, UInt64_t a_size,
                          const bea_CloudReadBack& a_readBack);
// The SHA-256 digest of a file in hexadecimal.
std::string bea_FileDigest(const std::string& a_path);
// A download against the listed object: its size, its digest when listed, and (a_blockSize not
// 0) the data blocks' chain: each block checked, numbered on from the first, the last one
// ending outside a file's byte stream, every file record of migration a_migID (of the listed
// range for a consolidated container, which must hold one of a_migID). zyn_Error
// ie_DATA_CORRUPTION on any mismatch.
void bea_CheckDownload(const std::string& a_path, const bea_CloudObject& a_listed,
                       UInt32_t a_blockSize, UInt64_t a_migID = 0);
// A name of its own for one download attempt into <diskbuf>/<a_name>; earlier attempts' files of
// a_name are removed first (a late transfer of an abandoned attempt writes only its own name).
std::string bea_DownloadAttemptName(const std::string& a_name);
// Removes the files of <diskbuf> whose names begin with a_prefix (an attempt and an agent's part
// files of it).
void bea_RemoveAttempt(const std::string& a_prefix);

// The cloud thread's completion to the job it was started for; a failure is only traced.
void bea_CloudOperationComplete(const bea_JobRef& a_job, tlx::i_CompletionStatus_e a_status);

// A started disk-buffer reader over <diskbuf>/<a_name> and its consumer on a_mgr. The reader is
// stopped and joined before the consumer goes, so neither the manager nor the file can go away
// under it, however the read ends.
class bea_DiskBufferReaderGuard
{
public:
    bea_DiskBufferReaderGuard(df_BlockManager& a_mgr, const std::string& a_name);
    ~bea_DiskBufferReaderGuard();
    bea_DiskBufferReaderGuard(const bea_DiskBufferReaderGuard&) = delete;
    bea_DiskBufferReaderGuard& operator=(const bea_DiskBufferReaderGuard&) = delete;
    df_MgrReader& Reader() { return *m_reader; }

private:
    std::unique_ptr<df_MgrReader> m_reader;
    std::unique_ptr<blk_DiskBufferReader> m_thread;
};

class bea_CloudMigrationThread : public cmn_Thread
{
public:
    bea_CloudMigrationThread(i_BackEndAgent_i& a_bea, bool a_isCopyMig);
    ~bea_CloudMigrationThread() override;

    static const char* const s_className;

protected:
    void Run(void* a_arg) override;

private:
    void Migrate();
    void CheckHeader(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol);
    // Builds and closes the cloud FRI; false when the job was aborted during the scan.
    bool BuildFRI(df_FRI& a_fri, const bea_CloudVolume& a_vol, const std::string& a_container,
                  UInt32_t a_blocks);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef; // the job the completion goes to
    tlx::i_FSC_var m_fsc;
    tlx::i_ResourceManager_var m_rm;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
    bool m_isCopyMig;
};

class bea_CloudRecallThread : public cmn_Thread
{
public:
    explicit bea_CloudRecallThread(i_BackEndAgent_i& a_bea);
    ~bea_CloudRecallThread() override;

    static const char* const s_className;

protected:
    void Run(void* a_arg) override;

private:
    void Recall();
    void RecallReplCopy();
    // Downloads the migration into <diskbuf>/<a_fileName>; the file's size.
    UInt64_t Download(const bea_CloudVolume& a_vol, const std::string& a_fileName);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef; // the job the completion goes to
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};

// Rules of the cloud catalogue recovery's list run.
// The start of the cloud agent's list: the smallest number that begins one of the names (0 is
// a number); names that do not begin with a digit are left out; 0 when none begins with one.
UInt64_t bea_CloudListStart(const std::vector<std::string>& a_names);
// An entry's name: "<start>_<end>" for a consolidated container, else "<start>".
std::string bea_CloudEntryName(const tlx::i_ListEntry_t& a_entry);

// The catalogue recovery of one cloud FRI list entry, run by the servant on its own thread (never
// started): downloads the entry into <cloudFri>/<volume UUID>/ and feeds it through the FSC
// recoverer. The three UUIDs are the caller's objects and must outlive this one.
class bea_FRIThreadCloud : public cmn_Thread
{
public:
    bea_FRIThreadCloud(i_BackEndAgent_i& a_bea, const std::string& a_FRILabel,
                       UInt32_t a_providerId, UInt32_t a_cloudVolKey,
                       const cmn_UUID_t& a_cloudVolUUID, const cmn_UUID_t& a_partUUID,
                       const cmn_UUID_t& a_poolUUID, UInt32_t a_blockSize, UInt32_t a_listHandle,
                       UInt32_t a_listIndex, tlx::i_FSC_ptr a_iFSC);
    ~bea_FRIThreadCloud() override;

    // a_arg: the caller's file-id counter (UInt64_t*). Returns normally on success or when the
    // job was aborted; throws on failure.
    void Run(void* a_arg) override;
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }

    static const char* const s_className;

private:
    void Recover(UInt64_t& a_counter);

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
    std::string m_FRILabel;
    UInt32_t m_providerId;
    UInt32_t m_cloudVolKey;
    const cmn_UUID_t& m_cloudVolUUID;
    const cmn_UUID_t& m_partUUID;
    const cmn_UUID_t& m_poolUUID;
    UInt32_t m_blockSize;
    UInt32_t m_listHandle;
    UInt32_t m_listIndex;
    tlx::i_FSC_var m_iFSC;
};
