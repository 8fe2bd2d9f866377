// What the cloud threads share about whole-object transfers of the data-cloud agent: a reference
// with a time-out of its own per transfer, the agent's listing of a stored object, the checks of
// an upload against that listing and of a download against it, and download attempt names.

#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "bea_cloudmovement.h"
#include "bea_settings.h"
#include "cmn.h"
#include "df_pack.h"
#include "ipc.h"
#include "ipc_corba.h"

UInt32_t bea_CloudTransferTimeoutMs(UInt64_t a_bytes)
{
    const long double max = std::numeric_limits<UInt32_t>::max();
    const long double ms = static_cast<long double>(bea_Settings::CloudCallTimeoutMs()) +
                           static_cast<long double>(a_bytes) * 1000.0L /
                               static_cast<long double>(bea_Settings::CloudTransferRate()) +
                           1.0L;
    return ms >= max ? UInt32_t(max) : UInt32_t(ms);
}

tlx::i_DataCloudAgent_ptr bea_CloudTransferRef(tlx::i_DataCloudAgent_ptr a_agent, UInt64_t a_bytes)
{
    log_FUNC_m(bea_CloudTransferRef);
    if (CORBA::is_nil(a_agent))
        throw zyn_Error(ie_IPC_RESOLVE, "No data-cloud agent.");
    // A reference of its own: the time-out is the reference's, the cached one keeps the general.
    CORBA::ORB_ptr orb = ipc_Corba::Singleton().ORB();
    CORBA::String_var ior = orb->object_to_string(a_agent);
    CORBA::Object_var o = orb->string_to_object(ior.in());
    tlx::i_DataCloudAgent_var ref = tlx::i_DataCloudAgent::_unchecked_narrow(o);
    const UInt32_t ms = bea_CloudTransferTimeoutMs(a_bytes);
    omniORB::setClientCallTimeout(ref.in(), ms);
    log_DBG_m(dbg_DETAIL, "Transfer of " << a_bytes << " bytes: call time-out " << ms << " ms");
    return ref._retn();
}

bea_CloudObject bea_CloudEntryOf(tlx::i_DataCloudAgent_ptr a_agent, UInt32_t a_providerId,
                                 UInt32_t a_handle, UInt32_t a_index)
{
    log_FUNC_m(bea_CloudEntryOf);
    bea_CloudObject o;
    ipc_CALL_m((a_agent->GetEntry(a_providerId, a_handle, a_index, o.entry), 0));
    ipc_CALL_m((
        [&]
        {
            try
            {
                CORBA::String_var d = a_agent->GetEntryDigest(a_providerId, a_handle, a_index);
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
    tlx::i_DataCloudAgent_ptr m_agent;
    UInt32_t m_providerId;
    UInt32_t m_handle;
};

std::string MigText(UInt64_t a_migID)
{
    return cmn_Num2Str(a_migID, false);
}

} // namespace

bool bea_FindCloudObject(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol,
                         tlx::i_ListType_e a_type, UInt64_t a_migID, bea_CloudObject& a_object)
{
    log_FUNC_m(bea_FindCloudObject);
    CORBA::ULong n = 0, handle = 0;
    const char* uuid = a_vol.uuidText.c_str();
    ipc_CALL_m((a_agent->GetList(a_vol.providerId, uuid, a_type, a_migID, n, handle), 0));
    ListRelease release(a_agent, a_vol.providerId, handle);
    for (CORBA::ULong i = 0; i < n; ++i)
    {
        tlx::i_ListEntry_t e{};
        ipc_CALL_m((a_agent->GetEntry(a_vol.providerId, handle, i, e), 0));
        // The object of the one migration: a consolidated range of others is not it.
        if (e.start != a_migID || (e.isContainer && e.end != a_migID))
            continue;
        a_object = bea_CloudEntryOf(a_agent, a_vol.providerId, handle, i);
        return true;
    }
    return false;
}

void bea_ConfirmCloudObject(tlx::i_DataCloudAgent_ptr a_agent, const bea_CloudVolume& a_vol,
                            tlx::i_ListType_e a_type, UInt64_t a_migID,
                            const std::string& a_localPath, UInt64_t a_size)
{
    log_FUNC_m(bea_ConfirmCloudObject);
    const unsigned tries = bea_Settings::CloudListTries();
    const unsigned pause = bea_Settings::CloudListPauseMs();
    std::string localDigest;
    std::string why;
    for (unsigned t = 0; t < tries; ++t)
    {
        if (t > 0)
            cmn_Thread::Sleep(pause / 1000, (pause % 1000) * 1000000ul);
        bea_CloudObject o;
        if (!bea_FindCloudObject(a_agent, a_vol, a_type, a_migID, o))
            why = "is not listed";
        else if (UInt64_t(o.entry.size) != a_size)
            why = "is listed with " + std::to_string(o.entry.size) + " of " +
                  std::to_string(a_size) + " bytes";
        else
        {
            if (o.digest.empty())
                return;
            if (localDigest.empty())
                localDigest = bea_FileDigest(a_localPath);
            if (o.digest == localDigest)
                return;
            why = "is listed with another digest than " + a_localPath;
        }
        log_DBG_m(dbg_LOW, "Object of migration " << a_migID << " (list " << int(a_type) << ") "
                                                  << why << " (listing " << (t + 1) << ").");
    }
    throw zyn_Error(ie_DATA_CORRUPTION,
                    "The stored object of migration " + MigText(a_migID) + " " + why + ".");
}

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
        in.read(buf.data(), std::streamsize(buf.size()));
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), size_t(in.gcount()));
    }
    if (in.bad())
        throw zyn_Error(ie_FATAL_ERROR, "Cannot read " + a_path + " for its digest.");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i)
    {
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

void CheckBlockChain(const std::string& a_path, UInt32_t a_blockSize)
{
    std::ifstream in(a_path, std::ios::binary);
    if (!in)
        throw zyn_Error(ie_FATAL_ERROR, "Cannot read " + a_path + ".");
    std::vector<uint8_t> b(a_blockSize);
    df_RecParser parser;
    uint32_t firstSeq = 0;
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
            if (got < df_BLKHDR_SIZE_c || !df_HasBlockCookie(b.data()) ||
                df_Get32(b.data() + 16) > got)
                throw zyn_Error(ie_DATA_CORRUPTION, a_path + " ends inside block " +
                                                        std::to_string(id) + " (" +
                                                        std::to_string(got) + " bytes).");
        }
        const df_BlockHeader_t* h = df_VerifyBlock(b.data(), blk_Data_c, a_blockSize, id);
        const uint32_t seq = ntohl(h->seqNum);
        if (id == 0)
            firstSeq = seq;
        else if (seq != firstSeq + id)
            throw zyn_Error(ie_DATA_CORRUPTION, a_path + ": block " + std::to_string(id) +
                                                    " is numbered " + std::to_string(seq) +
                                                    ", not " + std::to_string(firstSeq + id) + ".");
        parser.SetBlock(b.data(), id);
        while (parser.Next().kind != df_BlockItem_t::ik_END)
        {
        }
        if (got < a_blockSize && in.peek() != std::char_traits<char>::eof())
            throw zyn_Error(ie_DATA_CORRUPTION,
                            a_path + ": short block " + std::to_string(id) + " is not the last.");
    }
    if (id == 0)
        throw zyn_Error(ie_DATA_CORRUPTION, a_path + " holds no block.");
    if (parser.GetStreamLeft() != 0)
        throw zyn_Error(ie_DATA_CORRUPTION, a_path + " ends inside the data of a file (" +
                                                std::to_string(parser.GetStreamLeft()) +
                                                " bytes missing).");
}

} // namespace

void bea_CheckDownload(const std::string& a_path, const bea_CloudObject& a_listed,
                       UInt32_t a_blockSize)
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
        CheckBlockChain(a_path, a_blockSize);
}

std::string bea_DownloadAttemptName(const std::string& a_name)
{
    static std::atomic<unsigned> s_attempt{0};
    const std::string prefix = a_name + ".dl";
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(g_cmn.dirs.diskbuf.Str(), ec))
    {
        const std::string n = f.path().filename().string();
        if (n.compare(0, prefix.size(), prefix) == 0)
        {
            std::error_code rec;
            std::filesystem::remove(f.path(), rec);
        }
    }
    return prefix + std::to_string(::getpid()) + "_" + std::to_string(++s_attempt);
}
