// Reads of a direct-access volume (scripted MO drive): catalogue recovery through the servant's
// RecoverFSC, from the FRI behind the data of a closed side and from its data, with the same
// entries reaching the catalogue stand-in; the replication copy ending a volume at a blank block.

#include "bea_da_testenv.h"
#include "bea_dadrive.h"
#include "bea_fri_testenv.h"
#include "bea_mediumdup.h"
#include "bea_recall.h"
#include "i_bea_impl.h"
#include "scsi_fault.h"
#include "scsi_io.h"

#include "peer_fsc.h"
#include "peer_pm.h"
#include "peer_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

namespace
{

using Entry = std::tuple<UInt64_t, UInt64_t, UInt32_t, UInt32_t>;

std::vector<Entry> Keyed(const std::vector<df_CatalogEntry_t>& a_entries, size_t a_from)
{
    std::vector<Entry> out;
    for (size_t i = a_from; i < a_entries.size(); ++i)
        out.emplace_back(a_entries[i].idFile, a_entries[i].migId, a_entries[i].volNum,
                         a_entries[i].blockOffset);
    return out;
}

// A scripted MO drive with an initialised side, its RM stand-in registered.
struct DASide
{
    // a_family: mf_MO (the side of a_opt), or mf_BD for a Blu-ray drive.
    explicit DASide(const scsi_DiskModel::Options& a_opt = bea_test::MOOptions(),
                    UInt32_t a_family = mf_MO)
        : disk("daresync", a_opt), family(a_family)
    {
        Open();
        side->Init(vi);
        side->SeekPosition(side->GetDataBeginPos());
    }
    // The drive opened on the side (again, after a release closed it).
    void Open()
    {
        drive.reset(bea_Drive::CreateDrive(family));
        auto* da = dynamic_cast<bea_DADrive*>(drive.get());
        da->SetPauseScale(1);
        tlx::i_ResourceManager_var rm = rmHost.ref;
        da->SetRM(rm);
        drive->Open(disk.ID(), true, "UDO001", false);
        da->GetSCSIIO()->SetReadyBudget(3, 3, 1);
        med = drive->GetMedium();
        med->SetMediumKey(UInt32_t(fri_test::s_mediumKey));
        side = med->GetCurrentVolume();
    }
    ~DASide()
    {
        ::unlink(df_FRIPath(vi.medVolID.ToString(), false).c_str());
        drive->Close();
    }
    // A migration's blocks, stamped with the volume's UUID as the migration thread does.
    std::vector<fri_test::Block> Migration(UInt64_t a_migId,
                                           const std::vector<std::pair<UInt64_t, size_t>>& a_files)
    {
        std::vector<fri_test::Block> mig = fri_test::MigrationBlocks(a_migId, a_files);
        for (fri_test::Block& b : mig)
            std::memcpy(b.data() + 32, vi.medVolID.GetBytes(), 16);
        return mig;
    }
    bea_test::RMHost rmHost;
    bea_test::ScriptedDisk disk;
    const UInt32_t family;
    std::shared_ptr<bea_Drive> drive;
    bea_VolInfo_t vi = bea_test::NewVolInfo(fri_test::s_block, 1);
    bea_Medium* med = nullptr;
    bea_Volume* side = nullptr;
};

// The partition manager and its catalogue stand-ins, bound under a_partition.
struct Catalogue
{
    Catalogue(bea_test::RMHost& a_rmHost, const std::string& a_partition)
        : rmHost(a_rmHost), path(ipc_Corba::PathPM(g_cmn.si.pmHostName, a_partition)),
          fsc(new peer_FSC_i(script)), pm(new peer_PM_i(script))
    {
        fscRef = fsc->_this();
        pm->SetFSC(fscRef);
        tlx::i_PartitionManager_var pmRef = pm->_this();
        rmHost.registry.Bind(path, pmRef.in());
    }
    ~Catalogue()
    {
        rmHost.registry.Unbind(path);
        for (PortableServer::ServantBase* s : {static_cast<PortableServer::ServantBase*>(fsc),
                                               static_cast<PortableServer::ServantBase*>(pm)})
        {
            PortableServer::POA_var poa = s->_default_POA();
            PortableServer::ObjectId_var id = poa->servant_to_id(s);
            poa->deactivate_object(id.in());
            s->_remove_ref();
        }
    }
    bea_test::RMHost& rmHost;
    const std::vector<std::string> path;
    peer_Script script;
    peer_FSC_i* fsc;
    peer_PM_i* pm;
    tlx::i_FSC_var fscRef;
};

// A catalogue recovery from the data of a side with a damaged block, through the servant a_bea:
// the medium ends dirty and the end of data at a_end; the file ids that reached the catalogue.
std::vector<UInt64_t> RecoverDirtySide(i_BackEndAgent_i& a_bea, DASide& a_d, Catalogue& a_cat,
                                       UInt64_t a_end)
{
    a_bea.InstallResources(a_d.drive,
                           fri_test::Resource(a_d.side->GetVolumeNumber(), 0, 0, "UDO001"),
                           tlx::job_RESYNC, 0, 0);
    EXPECT_EQ(a_bea.RecoverFSC("dapart", true), tlx::i_RES_DIRTY);
    EXPECT_TRUE(a_d.med->IsDirty());
    EXPECT_EQ(a_d.side->GetEOD(), a_end);
    std::vector<UInt64_t> ids;
    for (const df_CatalogEntry_t& e : a_cat.fsc->Entries())
        ids.push_back(e.idFile);
    return ids;
}

TEST(DAReplCopy, ABlankBlockEndsTheVolume)
{
    DASide d;
    cmn_CreatePath(g_cmn.dirs.diskbuf);
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    const std::vector<fri_test::Block> mig = d.Migration(99, {{81, 1000}, {82, 40000}});
    const fri_test::Written w = fri_test::WriteMigration(d.side, fri, 99, mig, 0, mig.size(), true);

    tlx::i_JobParams p{};
    p.jobType = tlx::job_MIGCOPY;
    auto* job = new fri_test::TestJob(p);
    tlx::i_Job_var jobRef = job->_this();
    tlx::i_FileList_t files;
    files.length(2);
    files[0].fileID = 82;
    files[1].fileID = 83; // not in the migration: the read runs to the end of the data
    job->SetFiles(files);
    // No further medium: with file 83 missing the copy fails.
    job->onNewResources = []
    { throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_PRECONDITION, "job", "no more media", 0); };
    i_BackEndAgent_i bea;
    bea.SetJobRef(jobRef);
    bea.InstallResources(
        d.drive, fri_test::Resource(d.side->GetVolumeNumber(), UInt32_t(w.pos[0]), 0, "UDO001"),
        tlx::job_MIGCOPY, 1, 99);
    log_DebugCapture dbg(dbg_LOW);
    {
        bea_RecallThread t(bea, d.drive.get());
        int code = 0;
        try
        {
            t.RecallReplCopy();
        }
        catch (const zyn_Error& e)
        {
            code = e.GetError();
        }
        EXPECT_EQ(code, ie_PRECONDITION);
        bea.SetAborted(true);
    }
    EXPECT_TRUE(dbg.Contains("A blank block detected."));
    EXPECT_TRUE(dbg.Contains("Listed files missing behind the last closed file - request new "
                             "media."));
    EXPECT_EQ(job->NewResources(), 1u);
    const std::string out = (g_cmn.dirs.diskbuf + "99").Str();
    const fri_test::Block all = fri_test::ReadAll(out);
    std::vector<fri_test::Block> blocks;
    for (size_t off = 0; off + fri_test::s_block <= all.size(); off += fri_test::s_block)
        blocks.emplace_back(all.begin() + long(off), all.begin() + long(off + fri_test::s_block));
    EXPECT_NE(fri_test::BlockWith(blocks, rec_FileEnd_c, 82), -1);
    EXPECT_EQ(fri_test::BlockWith(blocks, rec_FileHdr_c, 81), -1);
    ::unlink(out.c_str());
    PortableServer::POA_var poa = job->_default_POA();
    PortableServer::ObjectId_var id = poa->servant_to_id(job);
    poa->deactivate_object(id.in());
    job->_remove_ref();
}

// The duplication's header chunk is a tape's header block: a side is refused before a chunk is
// made or the side is written to (its larger header area was read past the writer's buffer).
TEST(DADup, ASideIsRefusedUntouched)
{
    DASide d;
    cmn_CreatePath(g_cmn.dirs.diskbuf);
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    const std::vector<fri_test::Block> mig = d.Migration(98, {{91, 1000}, {92, 40000}});
    fri_test::WriteMigration(d.side, fri, 98, mig, 0, mig.size(), true);
    const std::string uuid = d.vi.medVolID.ToString();
    // A set as a read of the side would leave it, for the writer.
    {
        std::ofstream(bea_DupChunkPath(uuid, 0)) << std::string(65536, 'h');
        std::ofstream(bea_DupMarkPath(uuid))
            << "tlx-voldup 1\nblock " << fri_test::s_block << "\nchunks 1\n65536\n";
    }
    const std::vector<std::vector<std::uint8_t>> before = d.disk.model->GetSectors();
    tlx::i_Resource_t r = fri_test::Resource(d.side->GetVolumeNumber(), 0, 0, "UDO001");
    r.mediumFamily = mf_MO;
    r.medVolId = uuid.c_str();
    r.poolUUID = d.vi.poolID.ToString().c_str();
    for (bool write : {false, true})
    {
        SCOPED_TRACE(write ? "write" : "read");
        i_BackEndAgent_i bea;
        bea.InstallResources(d.drive, r, tlx::job_ADMIN, 1, 1);
        int code = 0;
        try
        {
            if (write)
                bea_DupWriteThread(bea, d.drive.get(), 0, false).WriteMedVolume();
            else
                bea_DupReadThread(bea, d.drive.get()).ReadMedVolume();
        }
        catch (const zyn_Error& e)
        {
            code = e.GetError();
        }
        bea.SetAborted(true);
        EXPECT_EQ(code, ie_INVALID_ARG);
        EXPECT_EQ(bea_DupListChunks(uuid), std::vector<UInt32_t>{0});
    }
    EXPECT_TRUE(d.disk.model->GetSectors() == before);
    ::unlink(bea_DupChunkPath(uuid, 0).c_str());
    ::unlink(bea_DupMarkPath(uuid).c_str());
}

TEST(DAResync, FromTheFRIAndFromTheDataOfAClosedSide)
{
    DASide d;
    bea_test::RMHost& rmHost = d.rmHost;
    std::shared_ptr<bea_Drive> drive = d.drive;
    bea_Medium* med = d.med;
    bea_Volume* side = d.side;
    const bea_VolInfo_t& vi = d.vi;
    df_FRI fri(vi.partID, vi.poolID, fri_test::s_block, false, vi.medVolID);
    const std::vector<fri_test::Block> mig = d.Migration(7, {{71, 1000}, {72, 60000}, {73, 3000}});
    fri_test::WriteMigration(side, fri, 7, mig, 0, mig.size(), true);
    fri_test::CloseByHand(med, side, false);

    Catalogue cat(rmHost, "dapart");
    peer_FSC_i* fsc = cat.fsc;

    i_BackEndAgent_i bea;
    tlx::i_Resource_t r = fri_test::Resource(side->GetVolumeNumber(), 0, 0, "UDO001");
    bea.InstallResources(drive, r, tlx::job_RESYNC, 0, 0);
    EXPECT_EQ(bea.RecoverFSC("dapart", false), tlx::i_SUCCEDED);
    const std::vector<Entry> fromFRI = Keyed(fsc->Entries(), 0);
    ASSERT_EQ(fromFRI.size(), 3u);
    EXPECT_EQ(std::get<0>(fromFRI[0]), 71u);
    EXPECT_EQ(std::get<0>(fromFRI[2]), 73u);
    EXPECT_EQ(bea.RecoverFSC("dapart", true), tlx::i_SUCCEDED);
    EXPECT_EQ(Keyed(fsc->Entries(), 3), fromFRI);
    EXPECT_EQ(rmHost.rm->stored, (std::vector<CORBA::Long>{73, 73}));
}

// A side with two migrations closed with only the first of its FRI blocks behind the close (a
// close killed while it wrote the FRI): the recovery from that FRI fails and gives the catalogue
// nothing of the migrations it cut; the next close finds the FRI short, writes it again whole
// from the kept on-disk copy, and the recovery then lists every file.
TEST(DAResync, ATornFRIIsDetectedAndRewrittenByTheNextClose)
{
    DASide d;
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    std::vector<UInt64_t> all;
    for (UInt64_t mig : {11u, 12u})
    {
        std::vector<std::pair<UInt64_t, size_t>> files;
        for (UInt64_t i = 0; i < 700; ++i)
            files.emplace_back(mig * 1000 + i, 100);
        for (const auto& f : files)
            all.push_back(f.first);
        const std::vector<fri_test::Block> b = d.Migration(mig, files);
        fri_test::WriteMigration(d.side, fri, mig, b, 0, b.size(), true);
    }
    const std::string onDisk = df_FRIPath(d.vi.medVolID.ToString(), false);
    const fri_test::Block kept = fri_test::ReadAll(onDisk);
    ASSERT_GE(kept.size(), 3u * fri_test::s_block);
    // The close's file mark and close-time record, then the first FRI block alone.
    d.side->WriteFileMarks(1);
    d.side->AppendCloseTimeRec(1765000000);
    fri_test::Block first(kept.begin(), kept.begin() + long(fri_test::s_block));
    std::memcpy(first.data() + 32, d.vi.medVolID.GetBytes(), 16);
    d.side->Write(first.data());
    d.side->Flush();

    Catalogue cat(d.rmHost, "dapart");
    i_BackEndAgent_i bea;
    const auto give = [&](tlx::i_JobType_e a_type)
    {
        bea.SetAborted(false);
        bea.InstallResources(d.drive, fri_test::Resource(d.side->GetVolumeNumber(), 0, 0, "UDO001"),
                             a_type, 0, 0);
    };
    give(tlx::job_RESYNC);
    EXPECT_EQ(bea.RecoverFSC("dapart", false), tlx::i_FAILED);
    EXPECT_TRUE(cat.fsc->Entries().empty());

    give(tlx::job_ADMIN);
    log_EventCapture events;
    try
    {
        bea.CloseMediumVolume(tlx::i_Index_t(d.side->GetVolumeNumber()));
    }
    catch (const tlx::i_ZynException& e)
    {
        ADD_FAILURE() << e.errorCode << " " << e.errorContext.in();
    }
    bool rewritten = false;
    for (const log_Event& e : events.Events())
        rewritten |= e.text.find(": FRI behind the close incomplete (1 of ") != std::string::npos;
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(cmn_File(cmn_Path(onDisk)).Exists());

    d.Open(); // the close gave the resources back
    d.side->ReadVolInfoFromHeader();
    give(tlx::job_RESYNC);
    EXPECT_EQ(bea.RecoverFSC("dapart", false), tlx::i_SUCCEDED);
    std::vector<UInt64_t> ids;
    for (const df_CatalogEntry_t& e : cat.fsc->Entries())
        ids.push_back(e.idFile);
    EXPECT_EQ(ids, all);
    // Closed whole: a further close refuses.
    std::ofstream(onDisk, std::ios::binary) << std::string(fri_test::s_block, 'x');
    give(tlx::job_ADMIN);
    EXPECT_THROW(bea.CloseMediumVolume(tlx::i_Index_t(d.side->GetVolumeNumber())),
                 tlx::i_ZynException);
    ::unlink(onDisk.c_str());
}

// A block of the side's own data that lost its volume stamp is a dirty block: the resync goes
// on behind it, the medium is marked dirty and the end of data stays behind the last migration.
TEST(DAResync, ABlockWithoutItsVolumeStampIsDirtyNotTheEndOfData)
{
    DASide d;
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    std::vector<fri_test::Block> mig = d.Migration(8, {{81, 1000}, {82, 150000}, {83, 3000}});
    ASSERT_GE(mig.size(), 5u);
    std::memset(mig[2].data() + 32, 0, 16);
    const fri_test::Written w = fri_test::WriteMigration(d.side, fri, 8, mig, 0, mig.size(), true);
    Catalogue cat(d.rmHost, "dapart");

    i_BackEndAgent_i bea;
    const std::vector<UInt64_t> ids = RecoverDirtySide(bea, d, cat, w.endPos);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 81u);
}

// A blank stretch, then a migration whose first block is damaged: the search behind the blank
// skips the damaged block (the medium becomes dirty) and the rest of that migration, and goes
// on to the next migration; with none behind it the data still ends behind the damaged one.
// Either way the kept FRI, which describes the damaged migration, is not replaced.
TEST(DAResync, ADamagedBlockBehindABlankStretchIsNotTheEndOfData)
{
    for (bool third : {true, false})
    {
        SCOPED_TRACE(third ? "a migration follows" : "nothing follows");
        DASide d;
        df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
        const std::vector<fri_test::Block> a = d.Migration(8, {{81, 1000}, {82, 40000}});
        fri_test::WriteMigration(d.side, fri, 8, a, 0, a.size(), true);
        // Four blocks left blank.
        d.side->SeekPosition(UInt32_t(d.side->GetPosition()) + 4 * (fri_test::s_block / 2048));
        const std::vector<fri_test::Block> b = d.Migration(9, {{91, 70000}});
        const fri_test::Written wb = fri_test::WriteMigration(d.side, fri, 9, b, 0, b.size(), true);
        fri_test::Written w = wb;
        if (third)
        {
            const std::vector<fri_test::Block> c = d.Migration(10, {{101, 3000}});
            w = fri_test::WriteMigration(d.side, fri, 10, c, 0, c.size(), true);
        }
        // The damage comes after the write, as a medium's does.
        fri_test::Block damaged = wb.blocks[0];
        damaged[100] ^= 0xFF;
        d.side->SeekPosition(UInt32_t(wb.pos[0]));
        d.side->Write(damaged.data());
        d.side->Flush();
        d.side->SetEOD(UInt32_t(w.endPos));
        const std::string kept = df_FRIPath(d.vi.medVolID.ToString(), false);
        const fri_test::Block keptFRI = fri_test::ReadAll(kept);
        Catalogue cat(d.rmHost, "dapart");

        i_BackEndAgent_i bea;
        const std::vector<UInt64_t> ids = RecoverDirtySide(bea, d, cat, w.endPos);
        const std::vector<UInt64_t> want =
            third ? std::vector<UInt64_t>{81, 82, 101} : std::vector<UInt64_t>{81, 82};
        EXPECT_EQ(ids, want);
        EXPECT_TRUE(fri_test::ReadAll(kept) == keptFRI);
        EXPECT_FALSE(cmn_File(cmn_Path(kept + ".new")).Exists());

        // The FRI rebuild of the open side searches the same way: it describes the migration
        // behind the damaged one.
        d.med->SetDirty(false);
        tlx::i_VolInfoList_t list;
        list.length(1);
        list[0] = tlx::i_VolInfo_t(); // every field set, as one received is
        list[0].volNum = tlx::i_Index_t(d.side->GetVolumeNumber());
        list[0].medVolID = d.vi.medVolID.ToString().c_str();
        tlx::i_BoolList_t open;
        open.length(1);
        open[0] = true;
        EXPECT_NO_THROW(bea.RecreateFastRecoveryInfo(list, false, open, tlx::i_SV_NOTHING));
        EXPECT_TRUE(d.med->IsDirty());
        unsigned migrations = 0;
        df_ForEachFRIRecord(kept, fri_test::s_block,
                            [&](uint32_t a_type, const uint8_t*, uint32_t)
                            { migrations += a_type == rec_FRIMigStart_c ? 1 : 0; });
        EXPECT_EQ(migrations, third ? 2u : 1u);
    }
}

// A blank stretch inside a migration (the sectors of its second block blank, a whole block of
// it behind them): the resync passes over the rest of that migration to the next one, so the
// medium is dirty and the kept FRI stays.
TEST(DAResync, ABlankStretchInsideAMigrationLeavesTheMediumDirty)
{
    DASide d;
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    const std::vector<fri_test::Block> a = d.Migration(8, {{81, 1000}, {82, 70000}});
    const fri_test::Written wa = fri_test::WriteMigration(d.side, fri, 8, a, 0, a.size(), true);
    ASSERT_GE(wa.pos.size(), 3u);
    const std::vector<fri_test::Block> b = d.Migration(9, {{91, 3000}});
    const fri_test::Written w = fri_test::WriteMigration(d.side, fri, 9, b, 0, b.size(), true);
    d.side->Flush();
    d.side->SetEOD(UInt32_t(w.endPos));
    std::vector<std::vector<std::uint8_t>> sectors = d.disk.model->GetSectors();
    for (UInt64_t s = wa.pos[1]; s < wa.pos[2]; ++s)
        sectors[s].clear();
    d.disk.model->SetSectors(sectors);
    const std::string kept = df_FRIPath(d.vi.medVolID.ToString(), false);
    const fri_test::Block keptFRI = fri_test::ReadAll(kept);
    Catalogue cat(d.rmHost, "dapart");

    i_BackEndAgent_i bea;
    EXPECT_EQ(RecoverDirtySide(bea, d, cat, w.endPos), (std::vector<UInt64_t>{81, 91}));
    EXPECT_TRUE(fri_test::ReadAll(kept) == keptFRI);
}

// An open BD-RE disc on a drive that reads a sector never written as zeros (formatted): the
// resync from its data ends at the end marker, clean, the end of data where the migration ended.
// The search behind the marker read the zeros up to the disc's end as data of no migration: the
// disc was marked dirty and reported full.
TEST(DAResync, AnOpenRewritableBluRayDiscEndsAtItsMarkerClean)
{
    scsi_DiskModel::Options o;
    o.deviceType = dt_ROM;
    o.vendor = "PIONEER";
    o.product = "BD-RW BDR-S12";
    o.sectors = 4096;
    o.mediumID.clear();
    o.unwrittenZeros = true;
    DASide d(o, mf_BD);
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    const std::vector<fri_test::Block> a = d.Migration(8, {{81, 1000}, {82, 70000}});
    const fri_test::Written w = fri_test::WriteMigration(d.side, fri, 8, a, 0, a.size(), true);
    d.side->MarkEOD();
    d.side->Flush();
    d.side->SetEOD(UInt32_t(w.endPos));
    Catalogue cat(d.rmHost, "dapart");

    i_BackEndAgent_i bea;
    tlx::i_Resource_t r = fri_test::Resource(d.side->GetVolumeNumber(), 0, 0, "UDO001");
    r.mediumFamily = mf_BD;
    bea.InstallResources(d.drive, r, tlx::job_RESYNC, 0, 0);
    EXPECT_EQ(bea.RecoverFSC("dapart", true), tlx::i_SUCCEDED);
    EXPECT_FALSE(d.med->IsDirty());
    EXPECT_EQ(d.side->GetEOD(), w.endPos);
    std::vector<UInt64_t> ids;
    for (const df_CatalogEntry_t& e : cat.fsc->Entries())
        ids.push_back(e.idFile);
    EXPECT_EQ(ids, (std::vector<UInt64_t>{81, 82}));
}

// The rebuild of an open side whose drive fails every READ of a block of its data, or answers
// once a blank sector there: it fails with a medium error, the kept FRI as it was. A READ that
// fails once, retried by the drive, leaves the rebuilt FRI whole.
TEST(DAResync, ARebuildWhoseReadFailsFailsWithTheDrivesAnswer)
{
    DASide d;
    df_FRI fri(d.vi.partID, d.vi.poolID, fri_test::s_block, false, d.vi.medVolID);
    UInt64_t bad = 0;
    for (const UInt64_t mig : {8u, 9u})
    {
        const std::vector<fri_test::Block> m = d.Migration(mig, {{mig * 10 + 1, 70000}});
        bad = fri_test::WriteMigration(d.side, fri, mig, m, 0, m.size(), true).pos.at(1);
    }
    const std::string kept = df_FRIPath(d.vi.medVolID.ToString(), false);
    const fri_test::Block keptFRI = fri_test::ReadAll(kept);
    tlx::i_VolInfoList_t list;
    list.length(1);
    list[0] = tlx::i_VolInfo_t();
    list[0].volNum = tlx::i_Index_t(d.side->GetVolumeNumber());
    list[0].medVolID = d.vi.medVolID.ToString().c_str();
    tlx::i_BoolList_t open;
    open.length(1);
    open[0] = true;
    i_BackEndAgent_i bea;
    const auto rebuild = [&]() -> int
    {
        bea.InstallResources(d.drive, fri_test::Resource(d.side->GetVolumeNumber(), 0, 0, "UDO001"),
                             tlx::job_RESYNC, 0, 0);
        try
        {
            bea.RecreateFastRecoveryInfo(list, false, open, tlx::i_SV_NOTHING);
        }
        catch (const tlx::i_ZynException& e)
        {
            return int(e.errorCode);
        }
        return 0;
    };
    const auto migrations = [&]
    {
        unsigned n = 0;
        df_ForEachFRIRecord(kept, fri_test::s_block,
                            [&](uint32_t a_type, const uint8_t*, uint32_t)
                            { n += a_type == rec_FRIMigStart_c ? 1 : 0; });
        return n;
    };
    // The block's first sector answers a medium error every time (1), or blank once (2).
    const std::shared_ptr<scsi_DiskModel> model = d.disk.model;
    auto mode = std::make_shared<int>(0);
    d.disk.dev->SetHandler(
        [model, bad, mode](const scsi_Request& a_req, scsi_Reply& a_reply)
        {
            if (a_req.cdb[0] != 0xA8 || df_Get32(a_req.cdb + 2) != bad || *mode == 0)
                return model->Answer(a_req, a_reply);
            const bool blank = *mode == 2;
            if (blank)
                *mode = 0;
            a_reply.status = 0x02; // CHECK CONDITION, fixed sense
            a_reply.sense[0] = 0x70;
            a_reply.sense[2] = blank ? 0x08 : 0x03;
            a_reply.sense[7] = 10;
            a_reply.sense[12] = blank ? 0x00 : 0x11;
            a_reply.senseLength = 18;
            return true;
        });
    for (const int m : {1, 2})
    {
        SCOPED_TRACE(m == 1 ? "medium error" : "blank once");
        *mode = m;
        EXPECT_EQ(rebuild(), int(ie_BEA_MEDERR));
        EXPECT_TRUE(fri_test::ReadAll(kept) == keptFRI);
        EXPECT_FALSE(cmn_File(cmn_Path(kept + ".new")).Exists());
    }

    const std::shared_ptr<scsi_FaultPlan> plan = scsi_FaultPlan::Install(d.disk.model, *d.disk.dev);
    for (const scsi_Fault_e fault : {flt_MEDIUM_ERROR, flt_HARDWARE_ERROR})
    {
        SCOPED_TRACE(scsi_FaultName(fault));
        ::unlink(kept.c_str());
        plan->Arm(6, fault, 0xA8); // inside the second migration
        EXPECT_EQ(rebuild(), 0);
        EXPECT_TRUE(plan->GetOutcome().fired);
        plan->Disarm();
        EXPECT_EQ(migrations(), 2u);
    }
}

} // namespace
