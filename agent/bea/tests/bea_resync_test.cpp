// Catalogue recovery from a tape (tgtd and the scripted model) through the servant's RecoverFSC:
// the partition-manager and catalogue stand-ins in this process, the resource manager's
// partition record in the test stand-in; every entry that reaches the catalogue is checked.

#include "bea_fri_testenv.h"
#include "bea_frithread.h"

#include "peer_fsc.h"
#include "peer_pm.h"
#include "peer_script.h"
#include "scsi_cdb.h"
#include "scsi_fault.h"
#include "scsi_io.h"

#include <functional>
#include <tuple>

using namespace bea_test;
using namespace fri_test;

namespace
{

const char* const c_part = "resyncpart";

using Entry = std::tuple<UInt64_t, UInt64_t, UInt64_t, UInt32_t, UInt32_t>;

std::vector<Entry> Keyed(const std::vector<df_CatalogEntry_t>& a_entries)
{
    std::vector<Entry> out;
    for (const df_CatalogEntry_t& e : a_entries)
        out.emplace_back(e.idFile, e.migId, e.mediumKey, e.volNum, e.blockOffset);
    return out;
}

class Resync : public TapeAgent
{
protected:
    void SetUp() override
    {
        TapeAgent::SetUp();
        if (IsSkipped())
            return;
        m_fsc = new peer_FSC_i(m_script);
        PortableServer::ObjectId_var fid = RootPoa()->activate_object(m_fsc);
        CORBA::Object_var fobj = RootPoa()->id_to_reference(fid);
        m_fscRef = tlx::i_FSC::_narrow(fobj);
        m_pm = new peer_PM_i(m_script);
        m_pm->SetFSC(m_fscRef);
        PortableServer::ObjectId_var pid = RootPoa()->activate_object(m_pm);
        CORBA::Object_var pobj = RootPoa()->id_to_reference(pid);
        Bind(ipc_Corba::PathPM(g_cmn.si.pmHostName, c_part), pobj);
        s_rm->SetPartitionMaxFileID(0);
        ::unlink(df_FRIPath(Uuid(), false).c_str());
    }
    void TearDown() override
    {
        for (PortableServer::ServantBase* s : {static_cast<PortableServer::ServantBase*>(m_fsc),
                                               static_cast<PortableServer::ServantBase*>(m_pm)})
        {
            if (s == nullptr)
                continue;
            PortableServer::ObjectId_var oid = RootPoa()->servant_to_id(s);
            RootPoa()->deactivate_object(oid);
            s->_remove_ref();
        }
        if (m_tapes[0].drive && m_tapes[0].Medium() != nullptr)
            ::unlink(df_FRIPath(Uuid(), false).c_str());
        g_cmn.envVar.TEMP_FSC_RESYNC = false;
        TapeAgent::TearDown();
    }
    std::string Uuid() { return m_tapes[0].Vol(1)->GetVolumeID().ToString(); }
    // A migration of a_files on tape 0 with its FRI kept on disk; a_close: closed by hand.
    void Migrate(const std::vector<std::pair<UInt64_t, size_t>>& a_files, bool a_close)
    {
        bea_Volume* v = m_tapes[0].Vol(1);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> mig = MigrationBlocks(7, a_files);
        WriteMigration(v, fri, 7, mig, 0, mig.size(), true);
        if (a_close)
            CloseByHand(m_tapes[0].Medium(), v, false);
    }
    tlx::i_CompletionStatus_e Recover(bool a_fromData)
    {
        m_bea.SetAborted(false);
        Give(0, 0, 0, tlx::job_RESYNC);
        return m_bea.RecoverFSC(c_part, a_fromData);
    }
    std::vector<UInt64_t> Ids()
    {
        std::vector<UInt64_t> out;
        for (const df_CatalogEntry_t& e : m_fsc->Entries())
            out.push_back(e.idFile);
        return out;
    }

    // Files 11, 12 (over blocks 3 to 5) and 13 by a migration, then 21 and 22 of migration 8
    // behind it: the volume stays open, its FRI on disk.
    void TwoMigrationsOfAnOpenVolume()
    {
        Migrate({{11, 1000}, {12, 70000}, {13, 5000}}, false);
        bea_Volume* v = m_tapes[0].Vol(1);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> b = MigrationBlocks(8, {{21, 1000}, {22, 40000}});
        WriteMigration(v, fri, 8, b, 0, b.size(), true);
    }

    // Volume 1 of tape 0 initialised anew, positioned at its end, without an on-disk FRI.
    bea_Volume* FreshVolume()
    {
        Ensure(0);
        bea_Volume* v = m_tapes[0].Vol(1);
        bea_VolInfo_t vi = bea_test::NewVolInfo(s_block);
        vi.poolID = m_pool;
        vi.partID = m_part;
        v->Init(vi);
        v->ReadVolInfoFromHeader();
        v->SeekEOD();
        ::unlink(df_FRIPath(Uuid(), false).c_str());
        return v;
    }
    // Writes the first a_bytes of a_block behind the data of tape 0: a block whose write was
    // cut short (scripted tapes only).
    void PutShort(const Block& a_block, UInt32_t a_bytes)
    {
        Ensure(0);
        m_tapes[0].Vol(1)->SeekEOD();
        scsi_LnxSG io(m_scripts[0]->ID(), false, false);
        io.Open(false);
        cdb_Write w;
        w.SetBuffer(a_block.data(), a_bytes);
        io.Execute(w, 10000);
        cdb_WriteFilemarks flush(0);
        io.Execute(flush, 10000);
    }
    // The FRI of volume 1 of tape 0 rebuilt from the data into the FRI directory (listed open).
    void RebuildFRI()
    {
        Ensure(0);
        tlx::i_VolInfoList_t list;
        list.length(1);
        list[0] = tlx::i_VolInfo_t(); // every field set, as one received is
        list[0].volNum = 1;
        list[0].medVolID = Uuid().c_str();
        tlx::i_BoolList_t open;
        open.length(1);
        open[0] = true;
        Give(0, 0, 0, tlx::job_RESYNC);
        m_bea.RecreateFastRecoveryInfo(list, false, open, tlx::i_SV_NOTHING);
    }
    // The file ids the rebuilt FRI lists.
    std::vector<UInt64_t> RebuiltFRIFiles()
    {
        RebuildFRI();
        std::vector<UInt64_t> ids;
        df_ForEachFRIRecord(df_FRIPath(Uuid(), false), s_block,
                            [&](uint32_t a_type, const uint8_t* a_body, uint32_t)
                            {
                                if (a_type == rec_FRIFile_c)
                                    ids.push_back(df_Get64(a_body));
                            });
        return ids;
    }

    peer_Script m_script;
    peer_FSC_i* m_fsc = nullptr;
    peer_PM_i* m_pm = nullptr;
    tlx::i_FSC_var m_fscRef;
};

} // namespace

TEST_P(Resync, ClosedTapeFromDataAndFromFRIGiveTheSameEntries)
{
    Migrate({{11, 1000}, {12, 70000}, {13, 5000}}, true);
    ASSERT_EQ(Recover(true), tlx::i_SUCCEDED);
    const std::vector<Entry> fromData = Keyed(m_fsc->Entries());
    EXPECT_EQ(Ids(), (std::vector<UInt64_t>{11, 12, 13}));
    EXPECT_EQ(s_rm->Stored(), (std::vector<CORBA::Long>{13}));
    for (const Entry& e : fromData)
        EXPECT_EQ(std::get<2>(e), s_mediumKey);

    const size_t before = m_fsc->Entries().size();
    s_rm->SetPartitionMaxFileID(0);
    ASSERT_EQ(Recover(false), tlx::i_SUCCEDED);
    const std::vector<df_CatalogEntry_t> all = m_fsc->Entries();
    EXPECT_EQ(Keyed(std::vector<df_CatalogEntry_t>(all.begin() + long(before), all.end())),
              fromData);
    EXPECT_EQ(s_rm->Stored(), (std::vector<CORBA::Long>{13}));
}

TEST_P(Resync, HighestFileIdStored)
{
    Migrate({{1100, 1000}, {1200, 2000}}, true);
    struct Case
    {
        tlx::i_FileID_t last, fscMax, record;
        std::vector<CORBA::Long> stored;
    };
    const Case cases[] = {
        {0, 0, 0, {1200}},       // nothing recovered before: 0 handed in
        {800, 800, 0, {1200}},   // equal to the catalogue's maximum: 0 handed in
        {5000, 800, 0, {1200}},  // above it: 0 handed in
        {3000, 4000, 0, {3000}}, // below it: the last recovered id is handed in
        {0, 0, 1500, {}},        // the record holds more
        {0, 0, 1000, {1200}},    // the record holds less
    };
    for (const Case& c : cases)
    {
        const std::string what = std::to_string(c.last) + "/" + std::to_string(c.fscMax) + "/" +
                                 std::to_string(c.record);
        m_pm->SetLastRecoveredFileID(c.last);
        if (c.last != 0)
            m_script.Answer("GetMaxFileID", c.fscMax);
        s_rm->SetPartitionMaxFileID(c.record);
        EXPECT_EQ(Recover(false), tlx::i_SUCCEDED) << what;
        EXPECT_EQ(s_rm->Stored(), c.stored) << what;
    }
}

TEST_P(Resync, AFileIdBeyondTheRecordsRangeIsNotWrapped)
{
    Migrate({{0x80000005ull, 1000}}, true);
    log_EventCapture events;
    EXPECT_EQ(Recover(false), tlx::i_SUCCEDED);
    EXPECT_TRUE(s_rm->Stored().empty());
    bool warned = false;
    for (const log_Event& e : events.Events())
        warned |= e.text.rfind("Failed to update last recovered file ID (2147483653) for "
                               "partition resyncpart. Error: ",
                               0) == 0;
    EXPECT_TRUE(warned);
}

TEST_P(Resync, OpenVolume)
{
    Migrate({{21, 1000}, {22, 50000}}, false);
    const std::string path = df_FRIPath(Uuid(), false);
    const std::vector<std::string> kept = Records(path);
    ASSERT_FALSE(kept.empty());
    // No FRI on the medium yet.
    EXPECT_EQ(Recover(false), tlx::i_NO_FRI);
    EXPECT_TRUE(m_fsc->Entries().empty());
    // From the data: the entries, and the FRI rebuilt equal to the one the migration kept.
    EXPECT_EQ(Recover(true), tlx::i_SUCCEDED);
    EXPECT_EQ(Ids(), (std::vector<UInt64_t>{21, 22}));
    EXPECT_EQ(Records(path), kept);
    EXPECT_FALSE(cmn_File(cmn_Path(path + ".new")).Exists());
}

TEST_P(Resync, AbortedResyncKeepsTheFRIAndTheRecord)
{
    Migrate({{31, 1000}}, false);
    const std::string path = df_FRIPath(Uuid(), false);
    const std::vector<std::string> kept = Records(path);
    m_bea.SetAborted(false);
    Give(0, 0, 0, tlx::job_RESYNC);
    m_bea.SetAborted(true);
    EXPECT_EQ(m_bea.RecoverFSC(c_part, true), tlx::i_ABORTED);
    EXPECT_TRUE(s_rm->Stored().empty());
    EXPECT_EQ(Records(path), kept);
    EXPECT_FALSE(cmn_File(cmn_Path(path + ".new")).Exists());
}

TEST_P(Resync, TempFscResyncOnlySelectsTheData)
{
    Migrate({{41, 1000}}, true);
    const UInt64_t end = (m_tapes[0].Vol(1)->SeekEOD(), m_tapes[0].Vol(1)->GetPosition());
    g_cmn.envVar.TEMP_FSC_RESYNC = true;
    log_DebugCapture dbg(dbg_LOW);
    EXPECT_EQ(Recover(false), tlx::i_SUCCEDED);
    EXPECT_EQ(Ids(), (std::vector<UInt64_t>{41}));
    Ensure(0);
    m_tapes[0].Vol(1)->SeekEOD();
    EXPECT_EQ(m_tapes[0].Vol(1)->GetPosition(), end);
    // The FRI behind the data is still there.
    g_cmn.envVar.TEMP_FSC_RESYNC = false;
    EXPECT_EQ(Recover(false), tlx::i_SUCCEDED);
    EXPECT_EQ(Ids(), (std::vector<UInt64_t>{41, 41}));
}

TEST_P(Resync, DirtyBlockMarksTheMediumDirty)
{
    // Two migrations; the first has a damaged block in the middle.
    bea_Volume* v = m_tapes[0].Vol(1);
    std::vector<Block> a = MigrationBlocks(7, {{51, 100000}});
    a[1][100] ^= 0xFF;
    Put(0, a);
    df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
    const std::vector<Block> b = MigrationBlocks(8, {{52, 1000}});
    WriteMigration(v, fri, 8, b, 0, b.size(), true);
    EXPECT_EQ(Recover(true), tlx::i_RES_DIRTY);
    const std::vector<UInt64_t> ids = Ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 52u), ids.end());
}

// The first block of a pass damaged in three ways: the search for the next migration starts
// behind it, never inside the volume's header, for the resync and for the FRI rebuild alike.
TEST_P(Resync, ADamagedFirstBlockOfAPassIsSkippedNotTheEndOfTheVolume)
{
    struct Case
    {
        const char* what;
        std::function<void(Block&)> damage;
        tlx::i_CompletionStatus_e status;
    };
    const Case cases[] = {
        {"payload checksum", [](Block& b) { b[100] ^= 0xFF; }, tlx::i_RES_DIRTY},
        // The search passes over the migration's whole blocks behind it: their file is lost.
        {"block cookie", [](Block& b) { b[0] ^= 0xFF; }, tlx::i_RES_DIRTY},
        // A malformed first record in a block whose checksum still holds.
        {"first record",
         [](Block& b)
         {
             b[sizeof(df_BlockHeader_t) + 4] ^= 0xFF;
             df_SealBlock(b.data(), blk_Data_c, df_Get32(b.data() + 12), df_Get32(b.data() + 16),
                          df_Get32(b.data() + 20));
         },
         tlx::i_RES_DIRTY},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        bea_Volume* v = FreshVolume();
        std::vector<Block> a = MigrationBlocks(7, {{51, 100000}});
        c.damage(a[0]);
        Put(0, a);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> b = MigrationBlocks(8, {{52, 1000}});
        const Written wb = WriteMigration(v, fri, 8, b, 0, b.size(), true);
        m_tapes[0].Medium()->SetDirty(false);

        const size_t before = m_fsc->Entries().size();
        EXPECT_EQ(Recover(true), c.status);
        const std::vector<df_CatalogEntry_t> all = m_fsc->Entries();
        EXPECT_EQ(all.size(), before + 1);
        if (all.size() > before)
        {
            EXPECT_EQ(all.back().idFile, 52u);
            EXPECT_EQ(all.back().blockOffset, UInt32_t(wb.pos[0]));
        }

        // The FRI rebuild describes migration 8.
        EXPECT_NO_THROW(RebuildFRI());
        unsigned migrations = 0;
        df_ForEachFRIRecord(df_FRIPath(Uuid(), false), s_block,
                            [&](uint32_t a_type, const uint8_t*, uint32_t)
                            { migrations += a_type == rec_FRIMigStart_c ? 1 : 0; });
        EXPECT_EQ(migrations, 1u);
    }
}

// A volume torn inside the second file of its last migration (between two blocks or in a block
// cut short, alone or with a later migration behind it), or torn by its close before the file
// mark or right behind it: the resync from the data and the FRI rebuilt from the data list only
// the whole files, and the later migration's, every time, and each recalls whole; the short
// block ends its pass without failing the resync. The close torn behind its mark is completed by
// the rebuild, whose FRI behind the mark a resync from the FRI lists the same.
TEST_P(Resync, ACutFileIsNeverListed)
{
    enum Tear
    {
        t_FILE,        // inside file 12
        t_BEFORE_MARK, // the migration whole, no file mark
        t_IN_MARK      // the close's file mark, nothing behind it
    };
    struct Case
    {
        const char* what;
        Tear tear;
        bool shortBlock; // the tear leaves half of the next block
        bool later;      // another migration behind the torn one
    };
    const Case cases[] = {
        {"between two blocks", t_FILE, false, false},
        {"between two blocks, a migration behind", t_FILE, false, true},
        {"a short block", t_FILE, true, false},
        {"a short block, a migration behind", t_FILE, true, true},
        {"before the close's file mark", t_BEFORE_MARK, false, false},
        {"inside the close's file mark", t_IN_MARK, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.shortBlock && GetParam() == "tgt")
            continue; // a write cut short is scripted only
        bea_Volume* v = FreshVolume();
        const std::vector<Block> a = MigrationBlocks(7, {{11, 1000}, {12, 70000}, {13, 5000}});
        const int cut = c.tear == t_FILE ? BlockWith(a, rec_FileEnd_c, 12) : int(a.size());
        ASSERT_GT(cut, 0);
        Put(0, std::vector<Block>(a.begin(), a.begin() + cut), c.tear == t_IN_MARK);
        if (c.shortBlock)
            PutShort(a[size_t(cut)], s_block / 2);
        std::vector<UInt64_t> want{11};
        std::map<UInt64_t, std::vector<Block>> blocksOf{{11, FileBlocks(a, 11)}};
        if (c.tear != t_FILE)
        {
            want = {11, 12, 13};
            blocksOf[12] = FileBlocks(a, 12);
            blocksOf[13] = FileBlocks(a, 13);
        }
        if (c.later)
        {
            Ensure(0);
            v = m_tapes[0].Vol(1);
            v->SeekEOD();
            df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
            const std::vector<Block> b = MigrationBlocks(8, {{21, 1000}, {22, 40000}});
            WriteMigration(v, fri, 8, b, 0, b.size(), true);
            want = {11, 21, 22};
            blocksOf[21] = FileBlocks(b, 21);
            blocksOf[22] = FileBlocks(b, 22);
        }
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE("resync " + std::to_string(round + 1));
            const size_t before = m_fsc->Entries().size();
            tlx::i_CompletionStatus_e st = tlx::i_UNKNOWN;
            EXPECT_NO_THROW(st = Recover(true));
            EXPECT_EQ(st, tlx::i_SUCCEDED);
            std::vector<UInt64_t> ids;
            for (size_t i = before; i < m_fsc->Entries().size(); ++i)
                ids.push_back(m_fsc->Entries()[i].idFile);
            EXPECT_EQ(ids, want);
            // Every listed file recalls whole from where the catalogue has it.
            for (size_t i = before; round == 0 && i < m_fsc->Entries().size(); ++i)
            {
                const df_CatalogEntry_t e = m_fsc->Entries()[i];
                m_bea.SetAborted(false);
                EXPECT_EQ(RunRecall(0, e.blockOffset, UInt32_t(e.idFile)).GetError(), 0)
                    << e.idFile;
                ExpectSameBlocks(ReadAll(DiskBuffer()), blocksOf[e.idFile], e.idFile);
            }
        }
        if (c.tear != t_IN_MARK)
        {
            std::vector<UInt64_t> rebuilt;
            EXPECT_NO_THROW(rebuilt = RebuiltFRIFiles());
            EXPECT_EQ(rebuilt, want);
            continue;
        }
        // Closed again behind its mark: the on-disk FRI went to the tape.
        EXPECT_NO_THROW(RebuildFRI());
        EXPECT_FALSE(cmn_File(cmn_Path(df_FRIPath(Uuid(), false))).Exists());
        const size_t before = m_fsc->Entries().size();
        EXPECT_EQ(Recover(false), tlx::i_SUCCEDED);
        std::vector<UInt64_t> ids;
        for (size_t i = before; i < m_fsc->Entries().size(); ++i)
            ids.push_back(m_fsc->Entries()[i].idFile);
        EXPECT_EQ(ids, want);
        if (GetParam() == "script")
        {
            const std::vector<bool> layout = m_scripts[0]->model->GetLayout(0);
            EXPECT_EQ(std::count(layout.begin(), layout.end(), true), 2);
            EXPECT_FALSE(layout.back());
        }
    }
}

// A release that closes the drive while the resync's reader thread is reading ahead (the
// catalogue's first entry, given when the first migration was read to its end, starts it): the
// job holds the medium, its reader reaches the closed drive no more, the failure reaches the
// caller, and no entry of the migration it cut reached the catalogue.
TEST_P(Resync, AReleaseDuringTheResyncEndsItWithAnError)
{
    Migrate({{700, 1000}}, false);
    std::vector<std::pair<UInt64_t, size_t>> files;
    for (UInt64_t id = 1; id <= 40; ++id)
        files.emplace_back(700 + id, 2 * size_t(s_block));
    {
        bea_Volume* v = m_tapes[0].Vol(1);
        df_FRI fri(m_part, m_pool, s_block, false, v->GetVolumeID());
        const std::vector<Block> mig = MigrationBlocks(8, files);
        WriteMigration(v, fri, 8, mig, 0, mig.size(), true);
    }
    const std::string kept = df_FRIPath(Uuid(), false);
    const std::vector<std::string> keptRecords = Records(kept);
    m_script.Next("AddEntry", [&] { m_bea.ReleaseResources(); });
    try
    {
        Recover(true);
        ADD_FAILURE() << "the resync succeeded";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_PRECONDITION) << e.errorContext.in();
    }
    EXPECT_EQ(m_tapes[0].Medium(), nullptr);
    EXPECT_EQ(Ids(), (std::vector<UInt64_t>{700}));
    EXPECT_TRUE(s_rm->Stored().empty());
    EXPECT_EQ(Records(kept), keptRecords);
    EXPECT_FALSE(cmn_File(cmn_Path(kept + ".new")).Exists());
}

// A full disk met by the FRI that a resync of an open volume or an FRI rebuild writes: both fail
// with the disk-buffer status (never the raw system error), the kept FRI as it was, no half file.
TEST_P(Resync, AFullDiskUnderTheRebuiltFRIIsTheDiskBuffersFailure)
{
    std::vector<std::pair<UInt64_t, size_t>> files;
    for (UInt64_t id = 1; id <= 300; ++id)
        files.emplace_back(900 + id, 1000);
    Migrate(files, false);
    const std::string kept = df_FRIPath(Uuid(), false);
    const Block keptBytes = ReadAll(kept);
    ASSERT_GE(keptBytes.size(), size_t(s_block)); // more than the disk takes
    const struct
    {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"resync from the data", [&] { Recover(true); }},
        {"FRI rebuild", [&] { RebuildFRI(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        int code = 0;
        {
            const FileSizeLimit full(4096);
            try
            {
                c.run();
            }
            catch (const tlx::i_ZynException& e)
            {
                code = int(e.errorCode);
            }
        }
        EXPECT_EQ(code, int(ie_BEA_DBUF_ERR));
        EXPECT_EQ(ReadAll(kept), keptBytes);
        EXPECT_FALSE(cmn_File(cmn_Path(kept + ".new")).Exists());
    }
}

// A resync from the data whose drive fails a READ inside the second migration (scripted tapes),
// or answers there once a file mark, blank or a short block that a second read does not give:
// it fails with the drive's answer (an answer not confirmed: the medium error, the medium not
// marked dirty), the catalogue has the files of the first migration and none of the second,
// the kept FRI stays; without the fault it lists every file.
TEST_P(Resync, AResyncWhoseReadFailsFailsWithTheDevicesAnswer)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "faults are scripted";
    TwoMigrationsOfAnOpenVolume();
    const std::string kept = df_FRIPath(Uuid(), false);
    const std::vector<std::string> keptRecords = Records(kept);
    const auto idsFrom = [&](size_t a_from)
    {
        std::vector<UInt64_t> ids;
        for (size_t i = a_from; i < m_fsc->Entries().size(); ++i)
            ids.push_back(m_fsc->Entries()[i].idFile);
        return ids;
    };
    const std::shared_ptr<scsi_FaultPlan> plan =
        scsi_FaultPlan::Install(m_scripts[0]->model, *m_scripts[0]->dev);
    const struct
    {
        scsi_Fault_e fault;
        int code;
    } cases[] = {
        {flt_HARDWARE_ERROR, ie_BEA_HWERR}, // the agent's hardware error
        {flt_ABORTED_COMMAND, ie_BEA_HWERR}, {flt_READ_FILEMARK, ie_BEA_MEDERR},
        {flt_BLANK_CHECK, ie_BEA_MEDERR},    {flt_READ_ILI, ie_BEA_MEDERR},
    };
    for (const auto& c : cases)
    {
        const scsi_Fault_e fault = c.fault;
        SCOPED_TRACE(scsi_FaultName(fault));

        const size_t before = m_fsc->Entries().size();
        m_tapes[0].Medium()->SetDirty(false);
        plan->Arm(5, fault, 0x08); // the second migration's second block
        int code = 0;
        try
        {
            Recover(true);
        }
        catch (const tlx::i_ZynException& e)
        {
            code = int(e.errorCode);
        }
        EXPECT_TRUE(plan->GetOutcome().fired);
        plan->Disarm();
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(m_tapes[0].Medium()->IsDirty());
        EXPECT_EQ(idsFrom(before), (std::vector<UInt64_t>{11, 12, 13}));
        EXPECT_EQ(Records(kept), keptRecords);
        EXPECT_FALSE(cmn_File(cmn_Path(kept + ".new")).Exists());
        Ensure(0);
    }
    const size_t before = m_fsc->Entries().size();
    EXPECT_EQ(Recover(true), tlx::i_SUCCEDED);
    EXPECT_EQ(idsFrom(before), (std::vector<UInt64_t>{11, 12, 13, 21, 22}));
}

// The last block of an open volume unreadable once: the resync passes over it, the medium dirty,
// and the FRI rebuilt without it does not replace the one the migration kept.
TEST_P(Resync, AnUnreadableLastBlockKeepsTheFRIOfTheOpenVolume)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "faults are scripted";
    TwoMigrationsOfAnOpenVolume();
    const std::string kept = df_FRIPath(Uuid(), false);
    const std::vector<std::string> keptRecords = Records(kept);
    const std::shared_ptr<scsi_FaultPlan> plan =
        scsi_FaultPlan::Install(m_scripts[0]->model, *m_scripts[0]->dev);
    // The READs of a resync without a fault; the last is of the last block.
    plan->StartCounting();
    ASSERT_EQ(Recover(true), tlx::i_SUCCEDED);
    std::size_t reads = 0;
    for (const auto& cdb : plan->Counted())
        reads += cdb.at(0) == 0x08 ? 1 : 0;
    plan->Disarm();
    Ensure(0);
    m_tapes[0].Medium()->SetDirty(false);
    plan->Arm(reads, flt_MEDIUM_ERROR, 0x08);
    EXPECT_EQ(Recover(true), tlx::i_RES_DIRTY);
    EXPECT_TRUE(plan->GetOutcome().fired);
    plan->Disarm();
    EXPECT_EQ(Records(kept), keptRecords);
    EXPECT_FALSE(cmn_File(cmn_Path(kept + ".new")).Exists());
}

// A block read short twice inside a migration with whole blocks of it behind (scripted tape):
// the resync passes over the rest of that migration to the next one, so it reports the medium
// dirty, and the kept FRI of the open volume stays.
TEST_P(Resync, AShortBlockInsideAMigrationLeavesTheMediumDirty)
{
    if (GetParam() != "script")
        GTEST_SKIP() << "the image is scripted";
    TwoMigrationsOfAnOpenVolume();
    const std::string kept = df_FRIPath(Uuid(), false);
    const std::vector<std::string> keptRecords = Records(kept);
    scsi_TapeModel& model = *m_scripts[0]->model;
    std::vector<std::vector<std::uint8_t>> objs = model.GetObjects(0);
    ASSERT_GT(objs.size(), 6u);
    objs[4].resize(objs[4].size() / 2); // the first migration's second block
    model.SetImage({objs}, model.GetNote());
    m_tapes[0].Medium()->SetDirty(false);
    EXPECT_EQ(Recover(true), tlx::i_RES_DIRTY);
    EXPECT_TRUE(m_tapes[0].Medium()->IsDirty());
    const std::vector<UInt64_t> ids = Ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 13), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 22), 1);
    EXPECT_EQ(Records(kept), keptRecords);
}

TEST_P(Resync, FailuresByMode)
{
    // A closed volume whose FRI is damaged: from FRI the answer is i_FAILED, with the event.
    Migrate({{61, 1000}}, false);
    bea_Volume* v = m_tapes[0].Vol(1);
    Block fri = ReadAll(df_FRIPath(Uuid(), false));
    ASSERT_GE(fri.size(), size_t(s_block));
    fri.resize(s_block);
    std::memcpy(fri.data() + 32, v->GetVolumeID().GetBytes(), 16);
    Block damaged = fri;
    damaged[60] ^= 0xFF;
    v->WriteFileMarks(1);
    v->AppendCloseTimeRec(1765000000);
    v->Write(fri.data());
    v->Write(damaged.data());
    v->Flush();
    const Block bad = Pattern(s_block, 9);
    {
        log_EventCapture events;
        EXPECT_EQ(Recover(false), tlx::i_FAILED);
        bool failed = false;
        for (const log_Event& e : events.Events())
            failed |= e.status == evt_ERROR &&
                      e.text.rfind("Medium " + m_tapes[0].barcode +
                                       ", volume 1 : FAILED to recover FSC from FRI. Error: ",
                                   0) == 0;
        EXPECT_TRUE(failed);
        EXPECT_TRUE(s_rm->Stored().empty());
    }
    // From the data the same volume is read up to its file mark (the FRI's first block had
    // already given its entry).
    EXPECT_EQ(Recover(true), tlx::i_SUCCEDED);
    EXPECT_EQ(Ids(), (std::vector<UInt64_t>{61, 61}));
    // Data without the header's file mark: in data mode the failure reaches the caller.
    Ensure(0);
    v = m_tapes[0].Vol(1);
    v->Rewind();
    v->Write(bad.data());
    v->Flush();
    EXPECT_THROW(Recover(true), tlx::i_ZynException);
}

TEST_P(Resync, WithoutMediumOrPartition)
{
    // A partition manager without a catalogue.
    Give(0, 0, 0, tlx::job_RESYNC);
    m_pm->SetFSC(tlx::i_FSC::_nil());
    try
    {
        m_bea.RecoverFSC(c_part, false);
        ADD_FAILURE();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_NOT_RUNNING);
        EXPECT_EQ(std::string(e.errorContext.in()), "FSC not accessible.");
    }
    // An agent without a drive.
    i_BackEndAgent_i bare;
    try
    {
        bare.RecoverFSC(c_part, false);
        ADD_FAILURE();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, ie_NULLPTR);
        EXPECT_EQ(std::string(e.errorContext.in()), "Failed to get loaded medium reference!");
    }
}

INSTANTIATE_TEST_SUITE_P(Tapes, Resync, ::testing::Values("tgt", "script"));
