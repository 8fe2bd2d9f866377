// What the cloud threads share about whole-object transfers of the data-cloud agent: a reference
// with a time-out of its own per transfer, the agent's listing of a stored object, the checks of
// an upload against that listing and of a download against it, and download attempt names.

#include <arpa/inet.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bea_cloudmovement.h"
#include "bea_settings.h"
#include "cmn.h"
#include "df_pack.h"
#include "ipc.h"
#include "ipc_corba.h"

// Turns the reference into its string form and back, which gives a separate reference to the same
// object. The narrow is unchecked, so no remote call is made to ask for the type. The caller owns
// the result.
tlx::i_DataCloudAgent_ptr bea_CloudRefWithTimeout(tlx::i_DataCloudAgent_ptr a_agent, UInt64_t a_ms)
{
    log_FUNC_m(bea_CloudRefWithTimeout);
    if (CORBA::is_nil(a_agent))
        throw zyn_Error(ie_IPC_RESOLVE, "No data-cloud agent.");
    // A reference of its own: the time-out is the reference's, the cached one keeps the general.
    CORBA::ORB_ptr orb = ipc_Corba::Singleton().ORB();
    CORBA::String_var ior = orb->object_to_string(a_agent);
    CORBA::Object_var o = orb->string_to_object(ior.in());
    tlx::i_DataCloudAgent_var ref = tlx::i_DataCloudAgent::_unchecked_narrow(o);
    const UInt64_t max = std::numeric_limits<CORBA::ULong>::max();
    // The time-out is a 32-bit count of milliseconds. A larger value is cut to 4294967295 ms,
    // about 49 days, where a plain conversion would wrap it to something possibly very short.
    omniORB::setClientCallTimeout(ref.in(), CORBA::ULong(std::min(a_ms, max)));
    return ref._retn();
}

// The general call time-out plus the time to hash a_bytes at the configured rate in bytes per
// second, plus 1 ms for the fraction cut off. At 100000000 bytes per second, an object of
// 5000000000 bytes adds 50000 ms.
UInt64_t bea_CloudDigestTimeoutMs(UInt64_t a_bytes)
{
    // Computed in floating point because a_bytes * 1000 would overflow 64 bits for very large
    // sizes.
    const long double ms = static_cast<long double>(bea_Settings::CloudCallTimeoutMs()) +
                           static_cast<long double>(a_bytes) * 1000.0L /
                               static_cast<long double>(bea_Settings::CloudDigestRate()) +
                           1.0L;
    const long double max = std::numeric_limits<CORBA::ULong>::max();
    // Compared before the conversion, since converting a floating-point value that does not fit
    // the integer type is undefined.
    return ms >= max ? UInt64_t(max) : UInt64_t(ms);
}

namespace
{

// Shared by the waiting caller and the thread of the call; the last of the two to let go frees it.
// The mutex guards done and error, which are set together, so a waiter that sees done also sees
// the error.
struct CallState
{
    std::mutex mutex;
    std::condition_variable done_c;
    bool done = false;
    std::exception_ptr error;
};

} // namespace

// Returns when a_call has ended, throws what it threw, or throws ie_TIMEOUT once a_progress has
// given the same value for the stall time. After a stall the call may still be running, so a_call
// must own everything it uses. a_progress runs on the caller's thread only and need not be
// thread-safe.
void bea_CloudTransfer(tlx::i_DataCloudAgent_ptr a_agent, const std::string& a_what,
                       std::function<void(tlx::i_DataCloudAgent_ptr)> a_call,
                       const std::function<UInt64_t()>& a_progress)
{
    log_FUNC_m(bea_CloudTransfer);
    const UInt64_t stallMs = bea_Settings::CloudStallTimeoutMs();
    const UInt64_t limitMs = bea_Settings::CloudTransferLimitMs();
    // No limit set: the longest the broker can wait, the watch below ends the wait on a stall.
    tlx::i_DataCloudAgent_var ref =
        ipc_CALL_m(bea_CloudRefWithTimeout(a_agent, limitMs > 0 ? limitMs : ~UInt64_t(0)));
    log_DBG_m(dbg_DETAIL, a_what << ": stall time-out " << stallMs << " ms, limit "
                                 << (limitMs > 0 ? std::to_string(limitMs) + " ms" : "none"));
    auto state = std::make_shared<CallState>();
    // The call runs on a thread of its own, which owns all it uses: given up on a stall, it ends
    // when the agent answers or the connection goes, and its outcome is dropped.
    std::thread(
        [state, call = std::move(a_call), r = tlx::i_DataCloudAgent_var(ref._retn())]
        {
            std::exception_ptr error;
            try
            {
                call(r.in());
            }
            catch (...)
            {
                // An exception that left the thread's function would end the process, so it is
                // carried over to the waiting side.
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> l(state->mutex);
            state->error = error;
            state->done = true;
            state->done_c.notify_all();
        })
        .detach();
    // An eighth of the stall time, held between 5 and 250 ms: 400 ms polls every 50 ms, while
    // 60000 ms would give 7500 and is cut to 250. A stall is so noticed about one poll late at
    // most.
    const auto poll = std::chrono::milliseconds(std::clamp<UInt64_t>(stallMs / 8, 5, 250));
    // The base line: only a change from this value counts as progress, not its size.
    UInt64_t seen = a_progress();
    auto moved = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(state->mutex);
    while (!state->done_c.wait_for(l, poll, [&] { return state->done; }))
    {
        // a_progress may walk a directory, so the lock is let go meanwhile and the call's thread
        // can post its result.
        l.unlock();
        const UInt64_t now = a_progress();
        const auto t = std::chrono::steady_clock::now();
        l.lock();
        // Any change counts, a smaller value too, as when a part file is removed or replaced.
        if (now != seen)
        {
            seen = now;
            moved = t;
        }
        else if (t - moved >= std::chrono::milliseconds(stallMs) && !state->done)
        {
            // The done flag was looked at again under the retaken lock: a call that ended while
            // the progress was read is no stall, and the next wait returns at once for it.
            log_DBG_m(dbg_LOW, a_what << " moved nothing for " << stallMs << " ms; given up.");
            throw zyn_Error(ie_TIMEOUT, a_what + " moved nothing for " + std::to_string(stallMs) +
                                            " ms (TLX_CLOUD_STALL_TIMEOUT).");
        }
    }
    if (state->error)
    {
        std::exception_ptr e = state->error;
        l.unlock();
        // Thrown again inside ipc_CALL_m, so the macro handles it as if the call had been made on
        // this thread. The comma expression gives the macro a value to work with.
        ipc_CALL_m((std::rethrow_exception(e), 0));
    }
}

// Watches the file for reads through inotify, which reports reads by other processes on this host
// too. The descriptor is non-blocking so that operator() can empty the queue and return.
bea_FileReads::bea_FileReads(const std::string& a_path)
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_fd < 0 || ::inotify_add_watch(m_fd, a_path.c_str(), IN_ACCESS) < 0)
    {
        // Saved before close, which may change errno. The descriptor has to be closed here because
        // the destructor does not run for an object whose constructor throws.
        const int e = errno;
        if (m_fd >= 0)
            ::close(m_fd);
        throw zyn_SysError(e, "Cannot watch the reads of " + a_path + " (" + std::strerror(e) +
                                  "): an upload's progress cannot be seen.");
    }
}

bea_FileReads::~bea_FileReads()
{
    ::close(m_fd);
}

// Empties the event queue and returns the total since construction, not the number since the last
// call. The kernel merges equal events that wait in a row, so the total shows that something was
// read, not how much.
UInt64_t bea_FileReads::operator()()
{
    // Aligned because the events are read in place as structs.
    alignas(struct inotify_event) char buf[4096];
    for (;;)
    {
        const ssize_t n = ::read(m_fd, buf, sizeof(buf));
        // An empty queue makes the non-blocking read return -1, which is the usual way out; a read
        // error ends the loop likewise.
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;)
        {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (ev->mask & IN_ACCESS)
                ++m_reads;
            // Events vary in length: len bytes of name may follow the fixed part.
            at += ssize_t(sizeof(struct inotify_event) + ev->len);
        }
    }
    return m_reads;
}

// The function returned adds up the sizes of the files in a_dir whose names begin with a_prefix:
// files of 300 and 200 bytes give 500. It holds copies of both strings and can outlive the
// caller's. A directory that cannot be opened gives 0, which looks like no progress.
std::function<UInt64_t()> bea_GrowthOf(const std::string& a_dir, const std::string& a_prefix)
{
    return [a_dir, a_prefix]
    {
        UInt64_t bytes = 0;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(a_dir, ec))
        {
            if (f.path().filename().string().compare(0, a_prefix.size(), a_prefix) != 0)
                continue;
            // A file can vanish or be renamed between the directory read and this query; it then
            // counts as nothing and does not end the transfer.
            std::error_code sec;
            const auto n = std::filesystem::file_size(f.path(), sec);
            if (!sec)
                bytes += UInt64_t(n);
        }
        return bytes;
    };
}

// The watch starts with this call, so it has to be made before the transfer begins. std::function
// must be copyable, so its copies share one watch and one total through the pointer.
std::function<UInt64_t()> bea_ReadsOf(const std::string& a_path)
{
    auto reads = std::make_shared<bea_FileReads>(a_path);
    return [reads] { return (*reads)(); };
}

// Needs the list behind a_handle to be open still. An empty digest in the result means that the
// agent has none to give, and callers must then check the object in another way.
bea_CloudObject bea_CloudEntryOf(tlx::i_DataCloudAgent_ptr a_agent, UInt32_t a_providerId,
                                 UInt32_t a_handle, UInt32_t a_index)
{
    log_FUNC_m(bea_CloudEntryOf);
    bea_CloudObject o;
    ipc_CALL_m((a_agent->GetEntry(a_providerId, a_handle, a_index, o.entry), 0));
    // The agent may hash a large object to answer: a time-out of its own, by the object's size.
    tlx::i_DataCloudAgent_var ref =
        ipc_CALL_m(bea_CloudRefWithTimeout(a_agent, bea_CloudDigestTimeoutMs(o.entry.size)));
    // The lambda catches the two answers of an agent without this operation before ipc_CALL_m can
    // see them, so they leave the digest empty. Other failures reach the macro.
    ipc_CALL_m((
        [&]
        {
            try
            {
                CORBA::String_var d = ref->GetEntryDigest(a_providerId, a_handle, a_index);
                o.digest = d.in();
            }
            catch (const CORBA::BAD_OPERATION&)
            {
                log_DBG_m(dbg_DETAIL, "The cloud agent gives no digests.");
            }
            catch (const CORBA::NO_IMPLEMENT&)
            {
                log_DBG_m(dbg_DETAIL, "The cloud agent gives no digests.");
            }
        }(),
        0));
    return o;
}

namespace
{

// The agent's list, released when the holder goes; a failed release is only traced.
class ListRelease
{
public:
    ListRelease(tlx::i_DataCloudAgent_ptr a_agent, UInt32_t a_providerId, UInt32_t a_handle)
        : m_agent(a_agent), m_providerId(a_providerId), m_handle(a_handle)
    {
    }
    // Catches everything because it may run while another exception is under way, and a second one
    // leaving a destructor would end the process.
    ~ListRelease()
    {
        log_FUNC_m(ListRelease::~ListRelease);
        try
        {
            ipc_CALL_m((m_agent->ReleaseList(m_providerId, m_handle), 0));
        }
        catch (...)
        {
            log_DBG_m(dbg_LOW, "Releasing list " << m_handle << " failed.");
        }
    }

private:
    // Borrowed, not duplicated: the caller's reference must outlive the holder, as the a_agent
    // parameter does in both uses.
    tlx::i_DataCloudAgent_ptr m_agent;
    UInt32_t m_providerId;
    UInt32_t m_handle;
};

std::string MigText(UInt64_t a_migID)
{
    return cmn_Num2Str(a_migID, false);
}

} // namespace

namespace
{

// The index of a_migID's object in the open list: a plain entry first, else (a_consolidated) a
// consolidated container whose range holds it; false when there is none.
bool FindEntry(tlx::i_DataCloudAgent_ptr a_agent, UInt32_t a_providerId, CORBA::ULong a_handle,
               CORBA::ULong a_count, UInt64_t a_migID, bool a_consolidated, CORBA::ULong& a_index)
{
    log_FUNC_m(FindEntry);
    bool found = false;
    for (CORBA::ULong i = 0; i < a_count; ++i)
    {
        tlx::i_ListEntry_t e{};
        ipc_CALL_m((a_agent->GetEntry(a_providerId, a_handle, i, e), 0));
        if (!e.isContainer && e.start == a_migID)
        {
            a_index = i;
            return true;
        }
        // Both ends of the range belong to it. The first fitting container is only remembered,
        // since a plain entry further on wins: with a container of 100 to 200 at index 0 and a
        // plain entry 150 at index 3, migration 150 gives index 3.
        if (a_consolidated && !found && e.isContainer && e.start <= a_migID && a_migID <= e.end)
        {
            a_index = i;
            found = true;
        }
    }
    return found;
}

} // namespace

// Returns false and leaves a_object alone when the listing has no match; failed calls throw.
bool bea_FindCloudObject(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol,
                         tlx::i_ListType_e a_type, UInt64_t a_migID, bea_CloudObject& a_object,
                         bool a_consolidated)
{
    log_FUNC_m(bea_FindCloudObject);
    CORBA::ULong n = 0, handle = 0;
    // A consolidated container starts below the migration: the list is asked from its start.
    const UInt64_t start = a_consolidated ? 0 : a_migID;
    const char* uuid = a_vol.uuidText.c_str();
    ipc_CALL_m((a_agent->GetList(a_vol.providerId, uuid, a_type, start, n, handle), 0));
    // Placed right behind GetList so that each way out gives the list back, throws included. It
    // must not go earlier, because the entry and digest below are read by the list's handle.
    ListRelease release(a_agent, a_vol.providerId, handle);
    CORBA::ULong i = 0;
    if (!FindEntry(a_agent, a_vol.providerId, handle, n, a_migID, a_consolidated, i))
        return false;
    a_object = bea_CloudEntryOf(a_agent, a_vol.providerId, handle, i);
    return true;
}

// Returns only once the stored object has been shown to match the local file, by digest or by
// reading it back. A missing entry or a wrong size may be a listing that lags behind, so it is
// asked again after a pause; a wrong digest, a failed comparison after reading back or the lack of
// both means ends the proof at once.
void bea_ProveCloudObject(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol,
                          tlx::i_ListType_e a_type, UInt64_t a_migID,
                          const std::string& a_localPath, UInt64_t a_size,
                          const bea_CloudReadBack& a_readBack)
{
    log_FUNC_m(bea_ProveCloudObject);
    const unsigned tries = bea_Settings::CloudListTries();
    const unsigned pause = bea_Settings::CloudListPauseMs();
    // Taken before any read-back, which may use the local file's name.
    const std::string localDigest = bea_FileDigest(a_localPath);
    const std::string what = "The stored object of migration " + MigText(a_migID) + " (list " +
                             std::to_string(int(a_type)) + ") ";
    std::string why;
    for (unsigned t = 0; t < tries; ++t)
    {
        // No pause before the first listing. The value is split into seconds and nanoseconds: 1500
        // ms gives 1 and 500000000.
        if (t > 0)
            cmn_Thread::Sleep(pause / 1000, (pause % 1000) * 1000000ul);
        CORBA::ULong n = 0, handle = 0, i = 0;
        ipc_CALL_m(
            (a_agent->GetList(a_vol.providerId, a_vol.uuidText.c_str(), a_type, a_migID, n, handle),
             0));
        // Released at the end of each pass, so no list stays open during the pause.
        ListRelease release(a_agent, a_vol.providerId, handle);
        // Containers are left out: the object has to be listed as an entry of its own.
        if (!FindEntry(a_agent, a_vol.providerId, handle, n, a_migID, false, i))
            why = "is not listed";
        else
        {
            const bea_CloudObject o = bea_CloudEntryOf(a_agent, a_vol.providerId, handle, i);
            if (UInt64_t(o.entry.size) != a_size)
                why = "is listed with " + std::to_string(o.entry.size) + " of " +
                      std::to_string(a_size) + " bytes";
            else if (!o.digest.empty())
            {
                if (o.digest == localDigest)
                    return;
                // A digest that differs is the stored bytes': asking again changes nothing.
                throw zyn_Error(ie_DATA_CORRUPTION,
                                what + "is listed with another digest than " + a_localPath + ".");
            }
            else if (!a_readBack)
                throw zyn_Error(ie_DATA_CORRUPTION,
                                what + "cannot be proven: the agent gives no digest of it and "
                                       "it cannot be read back.");
            else
            {
                log_DBG_m(dbg_NORM, "No digest of migration " << a_migID << " (list " << int(a_type)
                                                              << "): read back.");
                // Compared with the digest taken at the start, as the read-back may have replaced
                // the local file. The file read back is not removed here.
                const std::string got = a_readBack(a_agent, handle, i);
                zyn_FileInfo_t info;
                cmn_File(cmn_Path(got)).StatF(info);
                if (UInt64_t(info.size) != a_size || bea_FileDigest(got) != localDigest)
                    throw zyn_Error(ie_DATA_CORRUPTION, what + "read back as " + got + " is not " +
                                                            a_localPath + " (" +
                                                            std::to_string(info.size) + " of " +
                                                            std::to_string(a_size) + " bytes).");
                return;
            }
        }
        log_DBG_m(dbg_LOW, what << why << " (listing " << (t + 1) << ").");
    }
    // Gives the reason of the last listing; those before it are only in the trace.
    throw zyn_Error(ie_DATA_CORRUPTION, what + why + ".");
}

// SHA-256 as 64 lower-case hex digits. Callers compare it as text with the agent's digest, so the
// form matters as much as the value. An empty file has a digest too and is no error.
std::string bea_FileDigest(const std::string& a_path)
{
    std::ifstream in(a_path, std::ios::binary);
    if (!in)
        throw zyn_Error(ie_FATAL_ERROR, "Cannot read " + a_path + " for its digest.");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw zyn_Error(ie_FATAL_ERROR, "No SHA-256 digest available.");
    std::vector<char> buf(1 << 20);
    while (in)
    {
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes belong to the digest; hence the test of gcount and not of the stream.
        in.read(buf.data(), std::streamsize(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), size_t(in.gcount()));
    }
    // The loop ends on a read error just as at the end of the file. Without this test, the digest
    // of a partly read file would be returned.
    if (in.bad())
        throw zyn_Error(ie_FATAL_ERROR, "Cannot read " + a_path + " for its digest.");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i)
    {
        // Two digits and the closing zero fill the three bytes; 10 becomes 0a.
        std::snprintf(b, sizeof(b), "%02x", md[i]);
        hex += b;
    }
    return hex;
}

namespace
{

// Reads up to a_n bytes; fewer only at the end of the file.
size_t ReadFull(std::ifstream& a_in, uint8_t* a_buf, size_t a_n)
{
    a_in.read(reinterpret_cast<char*>(a_buf), std::streamsize(a_n));
    return size_t(a_in.gcount());
}

// The file records of a download: each of a migration of [a_first, a_last], one of a_migID.
class RecordsOf
{
public:
    // A plain object may hold files of a_migID only. A container listed as 100 to 200 may hold
    // files of that whole range, but must still have one of a_migID.
    RecordsOf(const std::string& a_path, UInt64_t a_migID, const tlx::i_ListEntry_t& a_listed)
        : m_path(a_path), m_migID(a_migID),
          m_first(a_listed.isContainer ? UInt64_t(a_listed.start) : a_migID),
          m_last(a_listed.isContainer ? UInt64_t(a_listed.end) : a_migID)
    {
    }
    void File(const uint8_t* a_body, uint32_t a_size)
    {
        const UInt64_t mig = df_DecodeFile(a_body, a_size).migId;
        if (mig < m_first || mig > m_last)
            throw zyn_Error(ie_DATA_CORRUPTION, m_path + " holds a file of migration " +
                                                    std::to_string(mig) + ", not of " +
                                                    std::to_string(m_migID) + ".");
        m_seen = m_seen || mig == m_migID;
    }
    // To be called after the last block. The range test in File alone would pass a container that
    // lacks the migration asked for.
    void End() const
    {
        if (!m_seen)
            throw zyn_Error(ie_DATA_CORRUPTION, m_path + " holds no file of migration " +
                                                    std::to_string(m_migID) + ".");
    }

private:
    std::string m_path;
    UInt64_t m_migID, m_first, m_last;
    bool m_seen = false;
};

// a_segments: a consolidated container, the streams of its migrations one after the other: a
// block numbered 1 outside a file's byte stream begins the next.
void CheckBlockChain(const std::string& a_path, UInt32_t a_blockSize, RecordsOf* a_records,
                     bool a_segments)
{
    std::ifstream in(a_path, std::ios::binary);
    if (!in)
        throw zyn_Error(ie_FATAL_ERROR, "Cannot read " + a_path + ".");
    std::vector<uint8_t> b(a_blockSize);
    // Kept across the blocks because a file's data can run on from one block into the next;
    // GetStreamLeft tells how many bytes are still due.
    df_RecParser parser;
    uint32_t firstSeq = 0;
    uint64_t segStart = 0;
    uint64_t id = 0;
    for (;; ++id)
    {
        const size_t got = ReadFull(in, b.data(), b.size());
        if (got == 0)
            break;
        if (got < a_blockSize)
        {
            // A short tail is whole only when it holds all that its header says it uses.
            std::memset(b.data() + got, 0, a_blockSize - got);
            // The rest of the buffer is zeroed because it held the block before. The length test
            // comes first so that the cookie and the used length are read from the file and not
            // from the zeros. With 3000 bytes read, a used length of 4096 means a cut block, while
            // 2000 means that only unused space is missing.
            if (got < df_BLKHDR_SIZE_c || !df_HasBlockCookie(b.data()) ||
                df_Get32(b.data() + 16) > got)
                throw zyn_Error(ie_DATA_CORRUPTION, a_path + " ends inside block " +
                                                        std::to_string(id) + " (" +
                                                        std::to_string(got) + " bytes).");
        }
        const df_BlockHeader_t* h = df_VerifyBlock(b.data(), blk_Data_c, a_blockSize, id);
        const uint32_t seq = ntohl(h->seqNum);
        // The first block sets the numbering, whatever its number. In a container numbered 1, 2,
        // 3, 1, 2 the fourth block (id 3) starts a new segment, and the fifth must then be 1 + (4
        // - 3) = 2. GetStreamLeft still tells the state after the block before, as SetBlock comes
        // later.
        if (id == 0 || (a_segments && seq == 1 && parser.GetStreamLeft() == 0))
        {
            firstSeq = seq;
            segStart = id;
        }
        else if (seq != firstSeq + (id - segStart))
            throw zyn_Error(ie_DATA_CORRUPTION,
                            a_path + ": block " + std::to_string(id) + " is numbered " +
                                std::to_string(seq) + ", not " +
                                std::to_string(firstSeq + (id - segStart)) + ".");
        // Each block is walked to its end even when no records are wanted, since the parser has to
        // follow the file data for GetStreamLeft to be right.
        parser.SetBlock(b.data(), id);
        for (df_BlockItem_t it = parser.Next(); it.kind != df_BlockItem_t::ik_END;
             it = parser.Next())
            if (a_records != nullptr && it.kind == df_BlockItem_t::ik_RECORD &&
                it.type == rec_FileHdr_c)
                a_records->File(it.body, it.size);
        if (got < a_blockSize && in.peek() != std::char_traits<char>::eof())
            throw zyn_Error(ie_DATA_CORRUPTION,
                            a_path + ": short block " + std::to_string(id) + " is not the last.");
    }
    if (id == 0)
        throw zyn_Error(ie_DATA_CORRUPTION, a_path + " holds no block.");
    // Blocks missing at the end leave no gap in the numbering; a file whose data is not complete
    // gives them away.
    if (parser.GetStreamLeft() != 0)
        throw zyn_Error(ie_DATA_CORRUPTION, a_path + " ends inside the data of a file (" +
                                                std::to_string(parser.GetStreamLeft()) +
                                                " bytes missing).");
    if (a_records != nullptr)
        a_records->End();
}

} // namespace

// Throws at the first mismatch, with the cheapest test first: size, then digest, then the blocks.
// An empty digest skips the second test and a block size of 0 the third. With a migration ID of 0
// the blocks are checked, but not whose files they hold.
void bea_CheckDownload(const std::string& a_path, const bea_CloudObject& a_listed,
                       UInt32_t a_blockSize, UInt64_t a_migID)
{
    log_FUNC_m(bea_CheckDownload);
    zyn_FileInfo_t info;
    cmn_File(cmn_Path(a_path)).StatF(info);
    if (UInt64_t(info.size) != UInt64_t(a_listed.entry.size))
        throw zyn_Error(ie_DATA_CORRUPTION, a_path + " holds " + std::to_string(info.size) +
                                                " of the " + std::to_string(a_listed.entry.size) +
                                                " bytes listed.");
    if (!a_listed.digest.empty() && bea_FileDigest(a_path) != a_listed.digest)
        throw zyn_Error(ie_DATA_CORRUPTION, a_path + " differs from the listed digest.");
    if (a_blockSize != 0)
    {
        std::unique_ptr<RecordsOf> records;
        if (a_migID != 0)
            records = std::make_unique<RecordsOf>(a_path, a_migID, a_listed.entry);
        CheckBlockChain(a_path, a_blockSize, records.get(), a_listed.entry.isContainer);
    }
}

// Works by prefix, so 17.dl takes all attempts at file 17, and a full attempt name also takes part
// files named after it. The prefix must not be empty, as that matches every file. Failed removals
// are ignored.
void bea_RemoveAttempt(const std::string& a_prefix)
{
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(g_cmn.dirs.diskbuf.Str(), ec))
    {
        std::error_code rec;
        if (f.path().filename().string().compare(0, a_prefix.size(), a_prefix) == 0)
            std::filesystem::remove(f.path(), rec);
    }
}

// In process 900 the first name made for file 17 is 17.dl900_1. The process ID keeps processes
// apart and the atomic counter the threads and attempts within one. Since what earlier attempts
// left is removed first, two downloads to the same a_name must not run at once: the later would
// delete the other's file.
std::string bea_DownloadAttemptName(const std::string& a_name)
{
    static std::atomic<unsigned> s_attempt{0};
    const std::string prefix = a_name + ".dl";
    bea_RemoveAttempt(prefix);
    return prefix + std::to_string(::getpid()) + "_" + std::to_string(++s_attempt);
}
