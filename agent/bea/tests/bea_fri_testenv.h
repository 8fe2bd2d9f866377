#pragma once
// Fixtures of the FRI and recall tests: an agent servant with a job stand-in in this process,
// tapes (tgtd or the scripted model) written through lib/df and the device layer.

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_recall.h"
#include "bea_testenv.h"
#include "bea_volume.h"
#include "i_bea_impl.h"
#include "i_component_impl.h"
#include "peer_RM_NotImpl.h"
#include "peer_job.h"
#include "scsi_model.h"
#include "tgt_target.h"
#include "tlx_naming_fixture.h"

#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "df_records.h"
#include "ipc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fri_test
{

constexpr UInt32_t s_block = 32768;
constexpr UInt64_t s_mediumKey = 42;

using Block = std::vector<UInt8_t>;

inline Block Pattern(size_t a_n, UInt8_t a_seed)
{
    Block b(a_n);
    for (size_t i = 0; i < a_n; ++i)
        b[i] = UInt8_t(a_seed + i * 7 + (i >> 10));
    return b;
}

// The blocks of one migration as a job lays them into the disk buffer.
inline std::vector<Block> MigrationBlocks(UInt64_t a_migId,
                                          const std::vector<std::pair<UInt64_t, size_t>>& a_files)
{
    std::vector<Block> out;
    df_MigrationPacker p(a_migId, s_block,
                         [&](UInt8_t* b, UInt32_t n) { out.emplace_back(b, b + n); });
    for (const auto& f : a_files)
    {
        Block d = Pattern(f.second, UInt8_t(f.first));
        p.AddFile(f.first, d.data(), d.size());
    }
    p.Finish();
    return out;
}

// The position (index) of the first block holding a record of a_type for a_fileId.
inline int BlockWith(const std::vector<Block>& a_blocks, UInt32_t a_type, UInt64_t a_fileId)
{
    df_BlockScanner sc(blk_Data_c, s_block);
    for (size_t i = 0; i < a_blocks.size(); ++i)
    {
        if (a_blocks[i].size() < s_block || sc.SetBlock(a_blocks[i].data()) == nullptr)
            continue;
        while (sc.GetNextRecord() != nullptr)
        {
            UInt64_t id;
            std::memcpy(&id, sc.GetRecordBody(), 8);
            if (sc.GetRecordType() == a_type && df_Ntoh64(id) == a_fileId)
                return int(i);
        }
    }
    return -1;
}

// The blocks of a migration from a file's first record to its end record.
inline std::vector<Block> FileBlocks(const std::vector<Block>& a_mig, UInt64_t a_fileId)
{
    const int first = BlockWith(a_mig, rec_FileHdr_c, a_fileId);
    const int last = BlockWith(a_mig, rec_FileEnd_c, a_fileId);
    return std::vector<Block>(a_mig.begin() + first, a_mig.begin() + last + 1);
}

// Recall output compared without the volume stamp of each block.
inline void ExpectSameBlocks(const Block& a_got, const std::vector<Block>& a_want,
                             UInt64_t a_fileId)
{
    ASSERT_EQ(a_got.size(), a_want.size() * s_block) << "file " << a_fileId;
    for (size_t i = 0; i < a_want.size(); ++i)
    {
        Block got(a_got.begin() + long(i * s_block), a_got.begin() + long((i + 1) * s_block));
        Block want = a_want[i];
        std::memset(got.data() + 32, 0, 16);
        std::memset(want.data() + 32, 0, 16);
        EXPECT_TRUE(got == want) << "file " << a_fileId << " block " << i;
    }
}

// A tape drive on a device (tgtd URL or scripted id) with its medium.
struct Tape
{
    std::shared_ptr<bea_Drive> drive;
    std::string id, barcode;

    void Open()
    {
        drive.reset(bea_Drive::CreateDrive(1));
        drive->Open(id, true, barcode, false);
    }
    bea_Medium* Medium() const { return drive->GetMedium(); }
    bea_Volume* Vol(UInt32_t a_n) const { return Medium()->GetVolume(a_n); }
};

// What a migration put on a volume: the blocks and their positions.
struct Written
{
    std::vector<Block> blocks;
    std::vector<UInt64_t> pos;
    UInt64_t endPos = 0;
};

// Writes blocks to the medium's current volume at its end of data, keeping the FRI on disk the
// way the migration thread does. a_cont: a continuation block to write first (freed here).
inline Written WriteMigration(bea_Volume* a_vol, df_FRI& a_fri, UInt64_t a_migId,
                              const std::vector<Block>& a_blocks, size_t a_from, size_t a_to,
                              bool a_first)
{
    Written w;
    const UInt32_t start = UInt32_t(a_vol->GetPosition());
    UInt8_t* cont = a_fri.MediumVolumeStart(a_vol->GetVolumeID(), start, a_migId, 1, s_mediumKey,
                                            a_vol->GetVolumeNumber(), nullptr, nullptr, true);
    std::vector<Block> toWrite;
    if (cont != nullptr && !a_first)
        toWrite.emplace_back(cont, cont + s_block);
    delete[] cont;
    for (size_t i = a_from; i < a_to; ++i)
        toWrite.push_back(a_blocks[i]);
    for (Block& b : toWrite)
    {
        const UInt64_t pos = a_vol->GetPosition();
        a_fri.BlockScan(b.data());
        a_vol->Write(b.data());
        bool flush = false;
        a_fri.BlockWritten(UInt32_t(pos), flush);
        if (flush)
        {
            a_vol->Flush();
            a_fri.DataFlushed();
        }
        w.blocks.push_back(b);
        w.pos.push_back(pos);
    }
    w.endPos = a_vol->GetPosition();
    a_fri.MediumVolumeEnd(0, UInt32_t(w.endPos));
    a_vol->Flush();
    a_fri.DataFlushed();
    return w;
}

// The FRI records of a file, one text per record (type and body bytes).
inline std::vector<std::string> Records(const std::string& a_path)
{
    std::vector<std::string> out;
    df_ForEachFRIRecord(a_path, s_block,
                        [&](uint32_t t, const uint8_t* b, uint32_t n)
                        { out.push_back(std::to_string(t) + ":" + std::string(b, b + n)); });
    return out;
}

inline Block ReadAll(const std::string& a_path)
{
    Block out;
    FILE* f = std::fopen(a_path.c_str(), "rb");
    if (f == nullptr)
        return out;
    UInt8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// Closes a volume by hand in the layout of a closed volume: file mark, close-time record,
// the on-disk FRI behind them (stamped), and, on a medium with a system volume, a copy there
// followed by a file mark.
inline void CloseByHand(bea_Medium* a_med, bea_Volume* a_vol, bool a_copyToSys)
{
    const std::string path = df_FRIPath(a_vol->GetVolumeID().ToString(), false);
    Block fri = ReadAll(path);
    a_vol->WriteFileMarks(1);
    a_vol->AppendCloseTimeRec(1765000000);
    const auto put = [&](bea_Volume* a_target)
    {
        for (size_t off = 0; off + s_block <= fri.size(); off += s_block)
        {
            Block b(fri.begin() + long(off), fri.begin() + long(off + s_block));
            std::memcpy(b.data() + 32, a_vol->GetVolumeID().GetBytes(), 16);
            a_target->Write(b.data());
        }
        a_target->Flush();
    };
    put(a_vol);
    if (a_copyToSys && a_med->GetSysVolNumber() != 0)
    {
        a_med->ChangeVolume(a_med->GetSysVolNumber(), 0);
        bea_Volume* sys = a_med->GetCurrentVolume();
        sys->SeekEOD();
        put(sys);
        sys->WriteFileMarks(1);
        sys->Flush();
    }
}

// The job of the agent: records the completion, hands the next tape on GetNewResources.
class TestJob : public peer_Job_i
{
public:
    explicit TestJob(const tlx::i_JobParams& a_p) : peer_Job_i(a_p) {}
    std::function<void()> onNewResources;
    // Runs before GetFiles answers (the replication copy asks just before it reads).
    std::function<void()> onGetFiles;
    // Runs before NoSetSplit answers (the migration asks it while its thread is built).
    std::function<void()> onNoSetSplit;
    CORBA::Boolean NoSetSplit() override
    {
        RunHook(onNoSetSplit);
        return peer_Job_i::NoSetSplit();
    }
    tlx::i_FileList_t* GetFiles() override
    {
        RunHook(onGetFiles);
        return peer_Job_i::GetFiles();
    }
    void GetNewResources(CORBA::Long) override
    {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> l(m_x);
            ++m_newResources;
            f = onNewResources;
        }
        if (f)
            f();
    }
    void MediumOperationComplete(CORBA::Long, tlx::i_CompletionStatus_e a_status) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_done.push_back(a_status);
        m_c.notify_all();
    }
    // The completion statuses reported so far, after waiting for a_count of them.
    std::vector<tlx::i_CompletionStatus_e> WaitDone(size_t a_count, unsigned a_sec = 60)
    {
        std::unique_lock<std::mutex> l(m_x);
        m_c.wait_for(l, std::chrono::seconds(a_sec), [&] { return m_done.size() >= a_count; });
        return m_done;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> l(m_x);
        m_done.clear();
    }
    unsigned NewResources()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_newResources;
    }

private:
    // Runs a_hook (read under the lock) outside the lock: it may call back into the agent.
    void RunHook(const std::function<void()>& a_hook)
    {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> l(m_x);
            f = a_hook;
        }
        if (f)
            f();
    }
    std::mutex m_x;
    std::condition_variable m_c;
    std::vector<tlx::i_CompletionStatus_e> m_done;
    unsigned m_newResources = 0;
};

// The resource manager as far as the volume close reports to it.
class TestRM : public virtual tlx_gen::peer_RM_NotImpl, public virtual i_Component_i
{
public:
    void VolumeUsage(const char* a_vol, CORBA::Long, tlx::i_BlkOffset_t a_eod,
                     tlx::i_Time_t) override
    {
        {
            std::lock_guard<std::mutex> l(m_x);
            m_eod[a_vol] = a_eod;
        }
        Usage();
    }
    // No media-lock key for any partition; hardware reports taken and dropped.
    void GetNemlockKeyItemUUID(const char*, tlx::i_nlKeyItem_t&) override {}
    void ReportHWOperation(const tlx::i_HWOperation_t&) override {}
    void VolumeEmpty(const char* a_vol) override
    {
        {
            std::lock_guard<std::mutex> l(m_x);
            m_eod[a_vol] = s_emptyEOD;
        }
        Usage();
    }
    // The end of data last reported for a volume (its UUID text): s_emptyEOD for one reported
    // empty; false when none was reported since the last Reset.
    static constexpr tlx::i_BlkOffset_t s_emptyEOD = ~tlx::i_BlkOffset_t(0);
    bool ReportedEOD(const std::string& a_vol, tlx::i_BlkOffset_t& a_eod)
    {
        std::lock_guard<std::mutex> l(m_x);
        const auto it = m_eod.find(a_vol);
        if (it == m_eod.end())
            return false;
        a_eod = it->second;
        return true;
    }
    // Forgets the reported ends of data and the media's status (a fresh catalogue for a case).
    void ForgetVolumes()
    {
        std::lock_guard<std::mutex> l(m_x);
        m_eod.clear();
        m_status.clear();
    }
    // The catalogue's medium status of a barcode as the agent set it.
    UInt32_t MediumStatus(const std::string& a_barcode)
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_status[a_barcode];
    }
    void VolumeFullEx(const char* a_vol, tlx::i_Time_t a_closeTime) override
    {
        std::function<void(const std::string&)> f;
        {
            std::lock_guard<std::mutex> l(m_x);
            m_full.push_back(a_vol);
            m_closeTimes.push_back(a_closeTime);
            f = onFull;
        }
        if (f)
            f(a_vol);
    }
    // The catalogue's record of a volume: its close time from catalogueCloseTime.
    tlx::i_MediumVol_t* SelectMediumVol(const char* a_barcode, tlx::i_Index_t a_volNr) override
    {
        tlx::i_MediumVol_t_var mv = new tlx::i_MediumVol_t();
        mv->mediumBarcode = a_barcode;
        mv->medVolNr = a_volNr;
        std::lock_guard<std::mutex> l(m_x);
        mv->closeTime = catalogueCloseTime;
        return mv._retn();
    }
    void Usage()
    {
        static const log_FunctionID s_fnID_("VolumeUsage", "TestRM", __FILE__, __LINE__);
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> l(m_x);
            f = onUsage;
        }
        ipc_ServantFrame(s_fnID_,
                         [&]
                         {
                             if (f)
                                 f();
                         });
    }
    std::vector<tlx::i_Time_t> CloseTimes()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_closeTimes;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> l(m_x);
        m_full.clear();
        m_closeTimes.clear();
        m_eod.clear();
        onFull = nullptr;
        onUsage = nullptr;
        catalogueCloseTime = 0;
    }
    // Called at each usage report (VolumeUsage, VolumeEmpty); an own error it raises is the
    // report's answer.
    std::function<void()> onUsage;
    // Called with the volume id when a volume is reported full (the close has not yet written
    // its FRI then).
    std::function<void(const std::string&)> onFull;
    tlx::i_Time_t catalogueCloseTime = 0;
    std::vector<std::string> Full()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_full;
    }
    // The catalogue's medium status of a barcode (0 until set).
    void SetMediumStatus(const std::string& a_barcode, UInt32_t a_status)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_status[a_barcode] = a_status;
    }
    void MediumStatusSet(const char* a_barcode, tlx::i_Status_t a_status) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_status[a_barcode] |= UInt32_t(a_status);
    }
    // The partition record's highest recovered file id, and what MaxRecoveredFileIdSet stored.
    void SetPartitionMaxFileID(tlx::i_FileID_t a_id)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_partMax = a_id;
        m_stored.clear();
    }
    std::vector<CORBA::Long> Stored()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_stored;
    }
    tlx::i_Partition_t* SelectPartition(const char* a_name) override
    {
        std::lock_guard<std::mutex> l(m_x);
        tlx::i_Partition_t_var p = new tlx::i_Partition_t();
        p->partitionName = a_name;
        p->maxRecoveredFileID = m_partMax;
        return p._retn();
    }
    void MaxRecoveredFileIdSet(const char*, CORBA::Long a_id) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_stored.push_back(a_id);
    }
    tlx::i_Medium_t* SelectMedium(const char* a_barcode) override
    {
        std::lock_guard<std::mutex> l(m_x);
        tlx::i_Medium_t_var m = new tlx::i_Medium_t();
        m->barcode = a_barcode;
        m->status = tlx::i_Status_t(m_status[a_barcode]);
        return m._retn();
    }

private:
    std::mutex m_x;
    std::vector<std::string> m_full;
    std::vector<tlx::i_Time_t> m_closeTimes;
    std::map<std::string, UInt32_t> m_status;
    std::map<std::string, tlx::i_BlkOffset_t> m_eod;
    tlx::i_FileID_t m_partMax = 0;
    std::vector<CORBA::Long> m_stored;
};

inline tlx::i_Resource_t Resource(UInt32_t a_volNr, UInt32_t a_offset, UInt32_t a_fileId,
                                  const std::string& a_barcode)
{
    tlx::i_Resource_t r{};
    r.medVolNr = tlx::i_Index_t(a_volNr);
    r.blockOffset = a_offset;
    r.fileId = a_fileId;
    r.barcode = a_barcode.c_str();
    r.mediumFamily = 1;
    r.blockSize = s_block;
    return r;
}

inline tlx::i_VolInfo_t VolInfoOf(bea_Volume* a_vol)
{
    tlx::i_VolInfo_t vi{};
    vi.volNum = tlx::i_Index_t(a_vol->GetVolumeNumber());
    vi.medVolID = a_vol->GetVolumeID().ToString().c_str();
    vi.poolID = a_vol->GetPoolID().ToString().c_str();
    vi.partID = a_vol->GetPartitionID().ToString().c_str();
    vi.blockSize = a_vol->GetBlockSize();
    return vi;
}

// One tgtd with three tapes, started once for the process.
struct TgtTapes
{
    TgtTapes()
    {
        if (!tgt.Start(&why))
            return;
        const int tid = tgt.AddTarget("bearecall");
        for (int i = 1; i <= 3; ++i)
            tgt.AddTape(tid, i, "REC00" + std::to_string(i), 32);
        tgt.Bind(tid);
        for (int i = 1; i <= 3; ++i)
            urls.push_back(tgt.URL(tid, i));
    }
    tgt_Target tgt;
    std::string why;
    std::vector<std::string> urls;
};

// Stopped at the end of the process, which removes its directory and tape images.
inline TgtTapes& Tgt()
{
    static TgtTapes s_t;
    return s_t;
}

// A suite with a naming service and the resource-manager stand-in bound as the manager.
class RMSuite : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite() { SetUpWith(new TestRM()); }
    // The suite's set-up with a_rm (a stand-in that answers more) bound as the manager.
    static void SetUpWith(TestRM* a_rm)
    {
        tlx_NamingFixture::SetUpTestSuite();
        if (CORBA::is_nil(Orb()))
        {
            a_rm->_remove_ref();
            return;
        }
        ipc_Corba::Init(false, true, 0, nullptr);
        s_rm = a_rm;
        PortableServer::ObjectId_var oid = RootPoa()->activate_object(s_rm);
        CORBA::Object_var obj = RootPoa()->id_to_reference(oid);
        Bind(ipc_Corba::PathRM(), obj);
    }
    static void TearDownTestSuite()
    {
        // Each suite activates its own stand-in; it goes with the suite.
        if (s_rm != nullptr && !CORBA::is_nil(Orb()))
        {
            PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(s_rm);
            RootPoa()->deactivate_object(oid);
            s_rm->_remove_ref();
            s_rm = nullptr;
        }
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
    }

protected:
    static inline TestRM* s_rm = nullptr;
};

class TapeAgent : public RMSuite, public ::testing::WithParamInterface<std::string>
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        cmn_CreatePath(g_cmn.dirs.diskbuf);
        cmn_CreatePath(g_cmn.dirs.tmp + "fri");
        static int s_n = 0;
        for (int i = 0; i < 3; ++i)
        {
            m_tapes[i].barcode = "REC00" + std::to_string(i + 1);
            if (GetParam() == "tgt")
            {
                if (Tgt().urls.empty())
                    GTEST_SKIP() << "tgtd cannot start: " << Tgt().why;
                m_tapes[i].id = Tgt().urls[size_t(i)];
            }
            else
            {
                const scsi_TapeModel::Options o = ScriptOptions(i);
                m_scripts[i] = std::make_unique<bea_test::ScriptedTape>(
                    "recall" + std::to_string(++s_n) + "-" + std::to_string(i), o);
                m_tapes[i].id = m_scripts[i]->ID();
                // "queue": the drive takes several commands at once and runs them all, also
                // those behind one that failed, as an iSCSI target does.
                m_scripts[i]->dev->SetQueuing(Queuing());
            }
            m_tapes[i].Open();
            m_tapes[i].Medium()->SetMediumKey(UInt32_t(s_mediumKey));
            m_tapes[i].Medium()->ChangeVolume(1, 0);
            bea_VolInfo_t vi = bea_test::NewVolInfo(s_block);
            vi.poolID = m_pool;
            vi.partID = m_part;
            m_tapes[i].Vol(1)->Init(vi);
            m_tapes[i].Vol(1)->ReadVolInfoFromHeader();
            m_tapes[i].Vol(1)->SeekEOD();
        }
        tlx::i_JobParams p{};
        p.jobType = tlx::job_RECALL;
        m_job = new TestJob(p);
        PortableServer::ObjectId_var oid = RootPoa()->activate_object(m_job);
        CORBA::Object_var obj = RootPoa()->id_to_reference(oid);
        m_jobRef = tlx::i_Job::_narrow(obj);
        m_bea.SetJobRef(m_jobRef);
        m_bufId = 7000 + UInt64_t(::getpid() % 1000) * 10 + UInt64_t(++s_n % 10);
    }
    void TearDown() override
    {
        if (m_job != nullptr)
        {
            PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(m_job);
            RootPoa()->deactivate_object(oid);
            m_job->_remove_ref();
        }
        for (Tape& t : m_tapes)
        {
            if (t.drive && t.Medium() != nullptr)
                t.drive->Close();
        }
        ::unlink(DiskBuffer().c_str());
    }

    // Whether the scripted tapes take several commands at once.
    virtual bool Queuing() const { return GetParam() == "queue"; }
    // The scripted model of tape a_tape.
    virtual scsi_TapeModel::Options ScriptOptions(int) const
    {
        scsi_TapeModel::Options o;
        o.partitionsMB = {64, 64};
        return o;
    }
    std::string DiskBuffer() const { return (g_cmn.dirs.diskbuf + std::to_string(m_bufId)).Str(); }
    void Give(int a_tape, UInt32_t a_offset, UInt32_t a_fileId,
              tlx::i_JobType_e a_type = tlx::job_RECALL)
    {
        Ensure(a_tape);
        m_bea.InstallResources(m_tapes[a_tape].drive,
                               Resource(1, a_offset, a_fileId, m_tapes[a_tape].barcode), a_type,
                               m_bufId, 99);
    }
    // Writes a_blocks to tape a_tape (volume 1) as one migration; a_endMark: a file mark behind.
    // A tape whose drive a change of medium closed is opened again.
    void Ensure(int a_tape)
    {
        Tape& t = m_tapes[a_tape];
        if (t.Medium() != nullptr)
            return;
        t.Open();
        t.Medium()->SetMediumKey(UInt32_t(s_mediumKey));
        t.Medium()->ChangeVolume(1, 0);
        t.Vol(1)->ReadVolInfoFromHeader();
    }
    Written Put(int a_tape, const std::vector<Block>& a_blocks, bool a_endMark = false)
    {
        Ensure(a_tape);
        bea_Volume* v = m_tapes[a_tape].Vol(1);
        v->SeekEOD();
        Written w;
        for (const Block& b : a_blocks)
        {
            w.pos.push_back(v->GetPosition());
            v->Write(b.data());
            w.blocks.push_back(b);
        }
        if (a_endMark)
            v->WriteFileMarks(1);
        v->Flush();
        return w;
    }
    static Block Join(const std::vector<Block>& a_blocks)
    {
        Block out;
        for (const Block& b : a_blocks)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // Runs the recall on this thread; the own error it raised (code 0: none).
    zyn_Error RunRecall(int a_tape, UInt32_t a_offset, UInt32_t a_fileId,
                        tlx::i_JobType_e a_type = tlx::job_RECALL)
    {
        Give(a_tape, a_offset, a_fileId, a_type);
        bea_RecallThread t(m_bea, m_tapes[a_tape].drive.get());
        try
        {
            t.Recall();
        }
        catch (const zyn_Error& e)
        {
            m_bea.SetAborted(true); // no report from the destructor
            return e;
        }
        m_bea.SetAborted(true);
        return zyn_Error(0, "");
    }

    cmn_UUID_t m_pool = cmn_UUID_t::New(), m_part = cmn_UUID_t::New();
    Tape m_tapes[3];
    std::unique_ptr<bea_test::ScriptedTape> m_scripts[3];
    i_BackEndAgent_i m_bea;
    TestJob* m_job = nullptr;
    tlx::i_Job_var m_jobRef;
    UInt64_t m_bufId = 0;
};

} // namespace fri_test
