#include "peer_recall.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cmn.h"
#include "df_fri.h"
#include "df_records.h"
#include "df_threads.h"
#include "ipc.h"
#include "peer_migjob.h"
#include "zyn_errorcode.h"

void peer_FileUnpacker::Add(const uint8_t* a_block)
{
    uint32_t seq = 0;
    const df_BlockHeader_t* h =
        df_BlockProxy::VerifiedBlock(a_block, blk_Data_c, m_blockSize, m_blocks, &seq);
    if (m_ended)
        throw zyn_Error(ie_DATA_CORRUPTION,
                        "Block delivered behind the end of file " + std::to_string(m_id));
    if ((df_Ntoh32(h->flags) & 1u) != 0)
        ++m_continuations;
    m_parser.SetBlock(a_block, m_blocks);
    if (m_blocks++ == 0)
    {
        const uint32_t at = df_FindRecord(a_block, rec_FileHdr_c, m_id);
        if (at == 0)
            throw zyn_Error(ie_DATA_CORRUPTION,
                            "No file record of " + std::to_string(m_id) + " in the first block");
        m_parser.StartAt(at);
    }
    for (df_BlockItem_t it = m_parser.Next(); it.kind != df_BlockItem_t::ik_END;
         it = m_parser.Next())
    {
        if (it.kind == df_BlockItem_t::ik_STREAM)
        {
            if (m_inStream)
            {
                if (m_sink)
                    m_sink(reinterpret_cast<const char*>(it.body), it.size);
                else
                    m_data.append(reinterpret_cast<const char*>(it.body), it.size);
                m_bytes += it.size;
            }
            continue;
        }
        const uint64_t id = it.size >= 8 ? df_Get64(it.body) : 0;
        if (it.type == rec_BSStart_c)
            m_inStream = id == m_id;
        else if (it.type == rec_FileEnd_c && id == m_id)
        {
            m_ended = true;
            return;
        }
    }
}

peer_RecallRoad::peer_RecallRoad(Setup a_setup) : m_setup(std::move(a_setup))
{
    m_job = new peer_MigJob_i(Params());
    PortableServer::ObjectId_var oid = m_setup.poa->activate_object(m_job);
    m_jobRef = m_job->_this();
}

peer_RecallRoad::~peer_RecallRoad()
{
    try
    {
        Release();
    }
    catch (const CORBA::Exception&)
    {
        // the resource manager may be gone
    }
    catch (const zyn_BaseException&)
    {
    }
    try
    {
        PortableServer::ObjectId_var oid = m_setup.poa->servant_to_id(m_job);
        m_setup.poa->deactivate_object(oid);
    }
    catch (const CORBA::Exception&)
    {
    }
    m_job->_remove_ref();
}

tlx::i_JobParams peer_RecallRoad::Params() const
{
    tlx::i_JobParams jp{};
    ipc_Init::JobParamsInit(jp);
    jp.jobID = m_setup.jobID;
    jp.partName = m_setup.partName.c_str();
    jp.partUUID = m_setup.partUUID.c_str();
    jp.jobType = tlx::job_RECALL;
    jp.bufType = m_setup.sharedMemory ? tlx::i_SHMEM_BUF : tlx::i_DISK_BUF;
    jp.bufId = m_setup.bufId;
    jp.startTime = static_cast<CORBA::Long>(time(nullptr));
    return jp;
}

void peer_RecallRoad::Reserve()
{
    tlx::i_JobParams jp = Params();
    m_bea = m_setup.rm->ReserveDaemon(tlx::i_ZYNBEA, m_setup.host.c_str(), m_jobRef.in(), jp, 1);
    m_job->SetAgent(m_bea);
    m_reserved = true;
}

void peer_RecallRoad::Finish()
{
    if (!m_holding)
        return;
    m_holding = false;
    GiveBack(m_held);
}

void peer_RecallRoad::Release()
{
    if (!m_reserved)
        return;
    Finish();
    m_reserved = false;
    m_setup.rm->ReleaseDaemon(tlx::i_ZYNBEA, m_setup.jobID, 1);
}

tlx::i_Resource_t peer_RecallRoad::Request(const peer_RecallVolume& a_vol, uint32_t a_block,
                                           uint64_t a_fileId) const
{
    tlx::i_Resource_t r{};
    r.resNum = 1;
    r.mediumKey = a_vol.mediumKey;
    r.barcode = a_vol.barcode.c_str();
    r.medVolNr = a_vol.volNr;
    r.medVolId = a_vol.volID.c_str();
    r.blockOffset = a_block;
    r.fileId = static_cast<tlx::i_FileID_t>(a_fileId);
    r.blockSize = m_setup.blockSize;
    r.mediumFamily = m_setup.mediumFamily;
    r.resRequested = true;
    return r;
}

tlx::i_Resource_t peer_RecallRoad::Obtain(const tlx::i_Resource_t& a_request,
                                          const tlx::i_Resource_t* a_held)
{
    tlx::i_JobParams jp = Params();
    if (a_held != nullptr)
        m_setup.rm->ExchangeRecallResources(m_jobRef.in(), jp, *a_held, a_request);
    else
        m_setup.rm->GetRecallResources(m_jobRef.in(), jp, a_request);
    tlx::i_ResourceList_t got;
    int code = 0;
    if (!m_job->WaitAssigned(got, code, m_setup.timeout) || got.length() == 0)
        throw zyn_Error(code != 0 ? code : ie_TIMEOUT,
                        std::string("No recall resource for ") + a_request.barcode.in());
    tlx::i_Resource_t r = got[0];
    // The copy asked for: its block and file, whatever the assignment carries.
    r.blockOffset = a_request.blockOffset;
    r.fileId = a_request.fileId;
    r.medVolNr = a_request.medVolNr;
    r.medVolId = a_request.medVolId;
    r.blockSize = a_request.blockSize;
    if (r.mediumFamily == 0)
        r.mediumFamily = a_request.mediumFamily;
    if (m_setup.place)
        m_setup.place(r);
    return r;
}

void peer_RecallRoad::GiveBack(const tlx::i_Resource_t& a_held)
{
    try
    {
        m_bea->ReleaseResources();
    }
    catch (const CORBA::Exception&)
    {
        // the agent gave them back itself
    }
    tlx::i_ResourceList_t list;
    list.length(1);
    list[0] = a_held;
    m_setup.rm->ReleaseResource(Params(), list);
}

void peer_RecallRoad::GiveBackQuietly(const tlx::i_Resource_t& a_held)
{
    try
    {
        GiveBack(a_held);
    }
    catch (const CORBA::Exception&)
    {
        // on the way out of a failure already
    }
}

void peer_RecallRoad::WaitDone(tlx::i_CompletionStatus_e& a_status)
{
    a_status = tlx::i_UNKNOWN;
    bool lost = false;
    const bool ended = m_job->WaitCompleteWatching(a_status, m_setup.timeout, lost);
    m_job->ResetComplete();
    if (lost)
        throw zyn_Error(ie_IPC_ORB_EXCEPTION, "The agent does not answer any more.");
    if (!ended)
        throw zyn_Error(ie_TIMEOUT, "The agent did not complete in time.");
}

std::vector<peer_MediaFile>
peer_RecallRoad::LocateFiles(const std::vector<peer_RecallVolume>& a_volumes)
{
    SetVolumes(a_volumes);
    std::map<uint64_t, peer_MediaFile> files;
    for (size_t v = 0; v < m_volumes.size(); ++v)
    {
        const peer_RecallVolume& vol = m_volumes[v];
        const tlx::i_Resource_t held = Obtain(Request(vol, 0, 0), nullptr);
        tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
        try
        {
            m_bea->UseResources(held, false);
            tlx::i_VolInfoList_t list;
            list.length(1);
            list[0] = tlx::i_VolInfo_t{};
            list[0].volNum = vol.volNr;
            list[0].medVolID = vol.volID.c_str();
            list[0].blockSize = m_setup.blockSize;
            list[0].partname = m_setup.partName.c_str();
            list[0].partID = m_setup.partUUID.c_str();
            tlx::i_BoolList_t open;
            m_bea->RecreateFastRecoveryInfo(list, true, open, tlx::i_SV_NOTHING);
            WaitDone(st);
        }
        catch (...)
        {
            GiveBackQuietly(held);
            throw;
        }
        GiveBack(held);
        if (st != tlx::i_SUCCEDED)
            throw zyn_Error(ie_BEA_FRI, "FRI of " + vol.barcode + " not rebuilt: status " +
                                            std::to_string(static_cast<int>(st)));
        df_ForEachFRIRecord(df_FRIPath(vol.volID, true), m_setup.blockSize,
                            [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                            {
                                if (a_type != rec_FRIFile_c)
                                    return;
                                const df_CatalogEntry_t e = df_DecodeCatalogEntry(
                                    a_body, uint64_t(vol.mediumKey), uint32_t(vol.volNr));
                                peer_MediaFile& f = files[e.idFile];
                                f.id = e.idFile;
                                f.size = e.fileSize;
                                f.parts.push_back({v, e.blockOffset, e.continued, e.complete});
                            });
    }
    std::vector<peer_MediaFile> out;
    for (auto& kv : files)
        out.push_back(std::move(kv.second));
    return out;
}

std::string peer_RecallRoad::Collect(peer_FileUnpacker& a_unpack)
{
    const std::string path = (g_cmn.dirs.diskbuf + std::to_string(m_setup.bufId)).Str();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "no disk-buffer file " + path;
    std::vector<char> blk(m_setup.blockSize);
    std::string why;
    while (why.empty() && in.read(blk.data(), std::streamsize(blk.size())))
    {
        try
        {
            a_unpack.Add(reinterpret_cast<const uint8_t*>(blk.data()));
        }
        catch (const zyn_BaseException& e)
        {
            why = e.GetFriendly();
        }
    }
    if (why.empty() && in.gcount() != 0)
        why = "the disk-buffer file ends inside a block";
    in.close();
    ::unlink(path.c_str());
    return why;
}

uint64_t peer_RecallRoad::InFlight() const
{
    if (m_setup.sharedMemory)
    {
        const peer_FileUnpacker* u = m_unpacking.load();
        return u != nullptr ? u->Bytes() : 0;
    }
    struct stat st
    {
    };
    const std::string path = (g_cmn.dirs.diskbuf + std::to_string(m_setup.bufId)).Str();
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

peer_Recalled peer_RecallRoad::Recall(const peer_MediaFile& a_file,
                                      const peer_FileUnpacker::Sink_f& a_sink)
{
    peer_Recalled out;
    if (a_file.parts.empty())
    {
        out.error = "no part of the file on the media";
        return out;
    }
    const auto start = std::chrono::steady_clock::now();
    auto mark = start;
    const auto lap = [&mark]
    {
        const auto now = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(now - mark).count();
        mark = now;
        return s;
    };
    const auto request = [&](size_t a_part)
    {
        const peer_FilePart& p = a_file.parts[a_part];
        return Request(m_volumes.at(p.volume), p.block, a_file.id);
    };
    // The medium kept from the last recall serves a file on the same volume.
    const tlx::i_Resource_t first = request(0);
    const bool kept =
        m_holding && m_held.mediumKey == first.mediumKey && m_held.medVolNr == first.medVolNr;
    tlx::i_Resource_t held;
    if (kept)
    {
        held = m_held;
        held.blockOffset = first.blockOffset;
        held.fileId = first.fileId;
        m_holding = false;
    }
    else
    {
        Finish();
        held = Obtain(first, nullptr);
    }
    out.queueSeconds = lap();
    std::mutex heldMx;
    size_t next = 1;
    const unsigned before = m_job->NewResourceCalls();
    m_job->SetNext(
        [&]() -> std::optional<tlx::i_Resource_t>
        {
            std::lock_guard<std::mutex> l(heldMx);
            if (next >= a_file.parts.size())
                return std::nullopt;
            const tlx::i_Resource_t old = held;
            held = Obtain(request(next++), &old);
            return held;
        });

    peer_FileUnpacker unpack(a_file.id, m_setup.blockSize, a_sink);
    m_unpacking = &unpack;
    struct Unset
    {
        std::atomic<const peer_FileUnpacker*>& p;
        ~Unset() { p = nullptr; }
    } unset{m_unpacking};
    std::thread reader;
    std::atomic<bool> done{false};
    std::string readErr;
    m_blocksTaken = 0;
    const std::string bufText = std::to_string(m_setup.bufId);
    if (m_setup.sharedMemory)
    {
        CORBA::String_var agentId = m_bea->GetUniqueID();
        const std::string agent = agentId.in();
        reader = std::thread(
            [&, agent]
            {
                try
                {
                    blk_ShMemReader r(bufText, agent);
                    std::string blk;
                    for (;;)
                    {
                        try
                        {
                            if (!r.Next(blk, 2))
                                return;
                        }
                        catch (const zyn_Error&)
                        {
                            // Nothing yet, or the writer failed: the completion status tells.
                            if (done)
                                return;
                            continue;
                        }
                        if (blk.size() != m_setup.blockSize)
                            throw zyn_Error(ie_DATA_CORRUPTION, "short block from shared memory");
                        unpack.Add(reinterpret_cast<const uint8_t*>(blk.data()));
                        ++m_blocksTaken;
                    }
                }
                catch (const zyn_BaseException& e)
                {
                    readErr = e.GetFriendly();
                }
            });
    }
    try
    {
        if (kept)
            m_bea->UpdateResources(held);
        else
            m_bea->UseResources(held, false);
        out.handOverSeconds = lap();
        m_bea->Recall();
        WaitDone(out.status);
    }
    catch (...)
    {
        done = true;
        if (reader.joinable())
            reader.join();
        ::shm_unlink(blk_ShMemWriter::ShmName(bufText).c_str());
        m_job->SetNext(nullptr);
        std::lock_guard<std::mutex> l(heldMx);
        GiveBackQuietly(held);
        throw;
    }
    done = true;
    if (reader.joinable())
        reader.join();
    if (m_setup.sharedMemory)
        ::shm_unlink(blk_ShMemWriter::ShmName(bufText).c_str());
    else
        readErr = Collect(unpack);
    m_job->SetNext(nullptr);
    out.recallSeconds = lap();
    {
        std::lock_guard<std::mutex> l(heldMx);
        if (m_setup.keepMedium && out.status == tlx::i_SUCCEDED && readErr.empty())
        {
            m_held = held;
            m_holding = true;
        }
        else
        {
            GiveBack(held);
        }
    }
    out.releaseSeconds = lap();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.newResources = m_job->NewResourceCalls() - before;
    out.ended = unpack.Ended();
    out.blocks = unpack.Blocks();
    out.continuationBlocks = unpack.ContinuationBlocks();
    out.data = unpack.Data();
    out.bytes = unpack.Bytes();
    out.error = readErr;
    return out;
}
