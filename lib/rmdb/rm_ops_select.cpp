// Pool figures, magazines, candidates, hardware reports, recovery and resync.
#include <ctime>
#include <set>

#include "rm_alloc.h"
#include "rm_maps.h"
#include "rmdb.h"

using namespace rm_map;

namespace
{

// Media of the partition (by name): the pools whose part_uuid is the partition's.
constexpr const char* s_partMedia =
    "(SELECT m.medium_key FROM medium m JOIN media_pool p ON p.pool_key = m.pool_key "
    "JOIN partition pt ON pt.uuid = p.part_uuid WHERE pt.name = :part)";

// Volumes grouped by medium, in medium key order.
template <class BindFn>
void VolumesByMedium(rm_SqlDB& a_db, const std::string& a_where, BindFn a_bind,
                     tlx::i_MediumSeqByVol_t& a_out)
{
    tlx::i_MediumVolSeq_t all;
    SelectSeq<tlx::i_MediumVol_t>(a_db, a_where.c_str(), a_bind, all, "medium_key, vol_nr");
    a_out.length(0);
    std::string last;
    for (CORBA::ULong i = 0; i < all.length(); ++i)
    {
        std::string bc = Str(all[i].mediumBarcode);
        if (a_out.length() == 0 || bc != last)
        {
            a_out.length(a_out.length() + 1);
            last = bc;
        }
        tlx::i_MediumVolSeq_t& group = a_out[a_out.length() - 1];
        group.length(group.length() + 1);
        group[group.length() - 1] = all[i];
    }
}

void AppendString(tlx::i_StringList_t& a_list, const std::string& a_s)
{
    a_list.length(a_list.length() + 1);
    a_list[a_list.length() - 1] = CORBA::string_dup(a_s.c_str());
}

} // namespace

void dbo_PoolInfo::Run(rm_SqlDB& a_db)
{
    // Sizes in the units of the volume records; the system volume is the medium's idx_sys_vol.
    // The figures are kept with each write of a medium or volume (pool_figures, see the schema).
    rm_Stmt st(a_db,
               "SELECT pt.name, p.name, f.data_size, f.data_avail, f.end_of_data, f.sys_size, "
               "f.sys_avail, f.good, f.unusable, f.unreliable, f.uninit "
               "FROM media_pool p JOIN partition pt ON pt.uuid = p.part_uuid "
               "JOIN pool_figures f ON f.pool_key = p.pool_key "
               "WHERE pt.name = :part ORDER BY p.pool_key");
    st.Bind(":part", Arg<0>());
    tlx::i_PoolInfoSeq_t& out = Arg<1>();
    out.length(0);
    while (st.Step())
    {
        out.length(out.length() + 1);
        tlx::i_PoolInfo_t& i = out[out.length() - 1];
        i.partName = CORBA::string_dup(st.Text(0).c_str());
        i.poolName = CORBA::string_dup(st.Text(1).c_str());
        i.dataSize = static_cast<CORBA::ULongLong>(st.Int(2));
        i.dataAvailable = static_cast<CORBA::ULongLong>(st.Int(3));
        i.endOfData = static_cast<CORBA::ULongLong>(st.Int(4));
        i.sysSize = static_cast<CORBA::ULongLong>(st.Int(5));
        i.sysAvailable = static_cast<CORBA::ULongLong>(st.Int(6));
        i.mediaGood = static_cast<CORBA::ULong>(st.Int(7));
        i.mediaUnusable = static_cast<CORBA::ULong>(st.Int(8));
        i.mediaUnreliable = static_cast<CORBA::ULong>(st.Int(9));
        i.mediaUninitialized = static_cast<CORBA::ULong>(st.Int(10));
    }
}

void dbo_SelectAllMagazines::Run(rm_SqlDB& a_db)
{
    // A magazine row; online when it is in a library. Usage is not tracked per magazine.
    rm_Stmt st(
        a_db,
        "SELECT barcode, COALESCE(pool_key, 0), COALESCE(set_key, 0), access_date, start_date, "
        "end_date, library_key IS NOT NULL FROM magazine ORDER BY mag_key");
    tlx::i_MediaMagazineList_t& out = Arg<0>();
    out.length(0);
    while (st.Step())
    {
        out.length(out.length() + 1);
        tlx::i_MediaMagazine_t& m = out[out.length() - 1];
        m.barcode = CORBA::string_dup(st.Text(0).c_str());
        m.mediaPoolKey = static_cast<CORBA::ULong>(st.Int(1));
        m.mediaSetKey = static_cast<CORBA::ULong>(st.Int(2));
        m.accessDate = static_cast<CORBA::Long>(st.Int(3));
        m.startDate = static_cast<CORBA::Long>(st.Int(4));
        m.endDate = static_cast<CORBA::Long>(st.Int(5));
        m.usagePercent = 0;
        m.onlinePercent = st.Int(6) ? 100 : 0;
    }
}

void dbo_SelectAllIOMagMedia::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_Medium_t>(a_db, "library_name = :l AND slot_type = 3", ByText(":l", Arg<0>()),
                               Arg<1>());
}

void dbo_SelectAllMediumVolByPart::Run(rm_SqlDB& a_db)
{
    // "Unrecovered": the volume's recovery flag is still set.
    std::string where =
        std::string("medium_key IN ") + s_partMedia + (Arg<1>() ? " AND recovery_flag != 0" : "");
    VolumesByMedium(a_db, where, ByText(":part", Arg<0>()), Arg<2>());
}

void dbo_IsSomeVolumeUsed::Run(rm_SqlDB& a_db)
{
    // Used: some data written (used size or end of data above 0).
    std::string sql =
        std::string("SELECT COUNT(*) FROM medium_vol WHERE (vol_used > 0 OR end_of_data > 0) "
                    "AND medium_key IN ") +
        s_partMedia;
    Arg<1>() = Scalar(a_db, sql.c_str(), ByText(":part", Arg<0>())) > 0;
}

void dbo_GetInitRequests::Run(rm_SqlDB& a_db)
{
    // Volumes never initialised (init time 0) of media in data pools (not scratch, not backup).
    rm_Stmt st(
        a_db,
        "SELECT v.medium_key, v.vol_nr, m.pool_key FROM medium_vol v "
        "JOIN medium m ON m.medium_key = v.medium_key JOIN media_pool p ON p.pool_key = m.pool_key "
        "WHERE v.init_time = 0 AND p.pool_type NOT IN (2, 4, 5, 9) AND (m.status & :bad) = 0 "
        "ORDER BY v.medium_key, v.vol_nr");
    st.Bind(":bad", rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_IN_USE);
    InitRequestVec_t& out = Arg<0>();
    out.clear();
    while (st.Step())
    {
        out.push_back(InitRequest_t{static_cast<uint32_t>(st.Int(0)),
                                    static_cast<uint32_t>(st.Int(1)),
                                    static_cast<uint32_t>(st.Int(2))});
    }
}

void dbo_PoolMonitor::Run(rm_SqlDB& a_db)
{
    // Each scratch pool keeps minMedia initialised free media: when it has fewer, its online
    // media without volumes (lowest key first) are listed for formatting, as many as it lacks.
    // The allocated-medium value is a medium key, not a count: it limits nothing.
    tlx::i_StringList_t& out = Arg<0>();
    int64_t minMedia = Arg<2>();
    out.length(0);
    std::vector<int64_t> pools;
    {
        rm_Stmt st(
            a_db, "SELECT pool_key FROM media_pool WHERE pool_type IN (4, 5, 9) ORDER BY pool_key");
        while (st.Step())
        {
            pools.push_back(st.Int(0));
        }
    }
    for (int64_t pool : pools)
    {
        int64_t ready =
            Scalar(a_db,
                   "SELECT COUNT(*) FROM medium m WHERE m.pool_key = :p AND (m.status & :bad) = 0 "
                   "AND EXISTS (SELECT 1 FROM medium_vol v WHERE v.medium_key = m.medium_key)",
                   [&](rm_Stmt& st) {
                       st.Bind(":p", pool).Bind(":bad", rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_IN_USE);
                   });
        rm_Stmt st(
            a_db,
            "SELECT m.barcode FROM medium m WHERE m.pool_key = :p AND m.library_key IS NOT NULL "
            "AND (m.status & :bad) = 0 "
            "AND NOT EXISTS (SELECT 1 FROM medium_vol v WHERE v.medium_key = m.medium_key) "
            "ORDER BY m.medium_key");
        st.Bind(":p", pool).Bind(":bad", rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_IN_USE);
        for (int64_t need = minMedia - ready; need > 0 && st.Step(); --need)
        {
            AppendString(out, st.Text(0));
        }
    }
}

namespace
{

// Offline-media candidates of a pool: closed media in a library, not in use, whose newest
// close time lies at least a_retention seconds back. Lowest key first.
constexpr const char* s_ommWhere =
    "FROM medium m JOIN media_pool p ON p.pool_key = m.pool_key WHERE p.uuid = :u "
    "AND (m.status & :closed) != 0 AND m.library_key IS NOT NULL "
    "AND (SELECT COALESCE(MAX(v.close_time), 0) FROM medium_vol v WHERE v.medium_key = "
    "m.medium_key) <= :limit ";

void OmmCandidates(rm_SqlDB& a_db, const std::string& a_uuid, int32_t a_retention, bool a_withInUse,
                   std::vector<std::string>& a_out)
{
    std::string sql = std::string("SELECT m.barcode ") + s_ommWhere +
                      (a_withInUse ? "" : "AND (m.status & :inuse) = 0 ") + "ORDER BY m.medium_key";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":u", a_uuid).Bind(":closed", rmdb_MEDIUM_CLOSED);
    st.Bind(":limit", static_cast<int64_t>(time(nullptr)) - a_retention);
    if (!a_withInUse)
    {
        st.Bind(":inuse", rmdb_MEDIUM_IN_USE);
    }
    while (st.Step())
    {
        a_out.push_back(st.Text(0));
    }
}

} // namespace

void dbo_GetOMMCandidate::Run(rm_SqlDB& a_db)
{
    std::vector<std::string> c;
    OmmCandidates(a_db, Arg<0>(), Arg<1>(), false, c);
    Arg<2>() = c.empty() ? std::string() : c.front();
    Arg<3>() = 0;
}

void dbo_GetOMMCandidates::Run(rm_SqlDB& a_db)
{
    std::vector<std::string> c;
    OmmCandidates(a_db, Arg<0>(), Arg<1>(), false, c);
    Arg<2>().length(0);
    for (const std::string& bc : c)
    {
        AppendString(Arg<2>(), bc);
    }
    Arg<3>() = 0;
}

void dbo_GetOMMCandidateCount::Run(rm_SqlDB& a_db)
{
    // count: candidates free now; inUse: candidates in use; inBackup and needsBackup are not
    // tracked by this catalogue and are 0.
    std::vector<std::string> all, free;
    OmmCandidates(a_db, Arg<0>(), Arg<5>(), true, all);
    OmmCandidates(a_db, Arg<0>(), Arg<5>(), false, free);
    Arg<1>() = static_cast<uint32_t>(free.size());
    Arg<2>() = static_cast<uint32_t>(all.size() - free.size());
    Arg<3>() = 0;
    Arg<4>() = 0;
}

void dbo_GetMisplacedMedium::Run(rm_SqlDB& a_db)
{
    // The next medium (key above the given one) in the library whose pool takes its media from
    // another library. status 0: found; 1: none (mediumKey 0).
    tlx::i_Medium_t& m = Arg<1>();
    int64_t after = m.mediumKey;
    bool found = SelectOne(
        a_db,
        "medium_key > :after AND library_key = :l AND pool_key IN (SELECT pool_key FROM media_pool "
        "WHERE source_library != '' AND source_library != (SELECT name FROM library WHERE "
        "library_key = :l))",
        [&](rm_Stmt& st) { st.Bind(":after", after).Bind(":l", Arg<0>()); }, m);
    if (!found)
    {
        m.mediumKey = 0;
    }
    Arg<2>() = found ? 0 : 1;
}

void dbo_BarcodeIsDuplicate::Run(rm_SqlDB& a_db)
{
    // Duplicate: either non-empty barcode is already a first or second barcode of a medium.
    int64_t n =
        Scalar(a_db,
               "SELECT COUNT(*) FROM medium WHERE (:a != '' AND (barcode = :a OR barcode2 = :a)) "
               "OR (:b != '' AND (barcode = :b OR barcode2 = :b))",
               [&](rm_Stmt& st) { st.Bind(":a", Arg<0>()).Bind(":b", Arg<1>()); });
    Arg<2>() = n > 0;
}

// Hardware reports.

void dbo_ReportHWOperation::Run(rm_SqlDB& a_db)
{
    // Every report is kept; one that did not succeed is an error record. Reaction by sense key:
    // 3 (medium error): the medium becomes unreliable, and a failed read asks for the failed
    // sector to be read again; 4 (hardware error): the drive goes to error; any other failure
    // asks for nothing.
    const tlx::i_HWOperation_t& op = Arg<0>();
    rm_OpFitback& fit = Arg<1>();
    fit = rm_OpFitback();
    Insert(a_db, op);
    bool failed = op.status != tlx::i_SUCCEDED;
    rm_Stmt(a_db, "UPDATE hw_report SET is_error = :e WHERE report_key = :k")
        .Bind(":e", failed ? 1 : 0)
        .Bind(":k", a_db.LastInsertId())
        .Run();
    if (!failed)
    {
        return;
    }
    switch (op.senseKey)
    {
    case 3:
        fit.setMediaStatusFlag = rmdb_MEDIUM_UNRELIABLE;
        if (op.SCSIOperation == 0x08 || op.SCSIOperation == 0x28 || op.SCSIOperation == 0xA8)
        {
            fit.actionRequested = eReadFailedSector;
        }
        break;
    case 4:
        fit.setDriveStatusFlag = dst_ERROR;
        break;
    default:
        break;
    }
}

void dbo_RemoveErrorByDrive::Run(rm_SqlDB& a_db)
{
    rm_Stmt(a_db, "DELETE FROM hw_report WHERE drive_name = :d AND is_error = 1")
        .Bind(":d", Arg<0>())
        .Run();
}

void dbo_GetErrorByDrive::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_HWOperation_t>(a_db, "drive_name = :d AND is_error = 1",
                                    ByText(":d", Arg<0>()), Arg<1>());
}

void dbo_GetErrorByMedium::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_HWOperation_t>(a_db, "barcode = :b AND is_error = 1", ByText(":b", Arg<0>()),
                                    Arg<1>());
}

void dbo_CheckMedDriveCombValid::Run(rm_SqlDB& a_db)
{
    // Valid when the medium's family (type / 10) is the drive's, or either is unknown (0).
    std::optional<rm_alloc::Medium> m = rm_alloc::MediumByKey(a_db, Arg<0>());
    if (!m)
    {
        rmdb_RaiseNotFound("Medium with key " + std::to_string(Arg<0>()) + " not found");
    }
    rm_Stmt st(a_db, "SELECT media_family FROM drive WHERE drive_key = :k");
    st.Bind(":k", Arg<1>());
    if (!st.Step())
    {
        rmdb_RaiseNotFound("Drive with key " + std::to_string(Arg<1>()) + " not found");
    }
    int64_t family = st.Int(0);
    Arg<2>() = family == 0 || m->Family() == 0 || family == m->Family();
}

// Recovery: a flag per volume; a partition is in recovery (status 1) while one of its volumes
// is flagged or it still waits for cloud FRI.

void dbo_SetRecoveryFlag::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(a_db, "UPDATE medium_vol SET recovery_flag = 1 WHERE vol_id = :v",
                 ByText(":v", Arg<0>()), "Volume " + Quoted(Arg<0>()));
}

void dbo_ClearRecoveryFlag::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(a_db, "UPDATE medium_vol SET recovery_flag = 0 WHERE vol_id = :v",
                 ByText(":v", Arg<0>()), "Volume " + Quoted(Arg<0>()));
}

void dbo_RefreshAllPartRecoveryStatus::Run(rm_SqlDB& a_db)
{
    rm_Stmt(
        a_db,
        "UPDATE partition SET recovery_status = EXISTS (SELECT 1 FROM medium_vol v JOIN medium m "
        "ON m.medium_key = v.medium_key JOIN media_pool p ON p.pool_key = m.pool_key "
        "WHERE p.part_uuid = partition.uuid AND v.recovery_flag != 0)")
        .Run();
    for (const std::string& part : Arg<0>())
    {
        rm_Stmt(a_db, "UPDATE partition SET recovery_status = 1 WHERE name = :n")
            .Bind(":n", part)
            .Run();
    }
}

void dbo_MarkFSCRebuildFromMedia::Run(rm_SqlDB& a_db)
{
    // The partition's catalogue is to be rebuilt from its volumes: each one (with skipBlank
    // only those holding data) is flagged for recovery, and the partition enters recovery.
    ChangeOrFail(
        a_db,
        "UPDATE partition SET fsc_rebuild = 1, fsc_rebuild_skip_blank = :s, recovery_mode = 1, "
        "recovery_status = 1 WHERE name = :part",
        [&](rm_Stmt& st) { st.Bind(":s", Arg<1>()).Bind(":part", Arg<0>()); },
        "Partition " + Quoted(Arg<0>()));
    std::string sql = std::string("UPDATE medium_vol SET recovery_flag = 1 WHERE medium_key IN ") +
                      s_partMedia + (Arg<1>() ? " AND (vol_used > 0 OR end_of_data > 0)" : "");
    rm_Stmt(a_db, sql.c_str()).Bind(":part", Arg<0>()).Run();
}

void dbo_ExitPartRecoveryMode::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(a_db, "UPDATE partition SET recovery_mode = 0, fsc_rebuild = 0 WHERE name = :part",
                 ByText(":part", Arg<0>()), "Partition " + Quoted(Arg<0>()));
}

void dbo_SelectAllResyncCandidates::Run(rm_SqlDB& a_db)
{
    // Resync candidates: flagged volumes of every partition, grouped by medium.
    VolumesByMedium(a_db, "recovery_flag != 0", NoBind(), Arg<0>());
}

void dbo_SelectMediaPendingForResync::Run(rm_SqlDB& a_db)
{
    // Media of the partition (name or UUID) with a flagged volume.
    SelectSeq<tlx::i_Medium_t>(
        a_db,
        "medium_key IN (SELECT v.medium_key FROM medium_vol v WHERE v.recovery_flag != 0) AND "
        "pool_key IN "
        "(SELECT p.pool_key FROM media_pool p JOIN partition pt ON pt.uuid = p.part_uuid "
        "WHERE pt.name = :part OR pt.uuid = :part)",
        ByText(":part", Arg<1>()), Arg<0>());
}

namespace
{

// An open candidate of a partition: open, not closed, online, in no job, with a volume that
// is not full. Lowest key first.
constexpr const char* s_openOmm =
    "(status & :open) != 0 AND (status & :closed) = 0 AND library_name != '' "
    "AND EXISTS (SELECT 1 FROM medium_vol v WHERE v.medium_key = medium_v.medium_key AND (v.status "
    "& :full) = 0) "
    "AND pool_key IN (SELECT p.pool_key FROM media_pool p JOIN partition pt ON pt.uuid = "
    "p.part_uuid "
    "WHERE pt.name = :part)";

void BindOpenOmm(rm_Stmt& a_st, const std::string& a_part)
{
    a_st.Bind(":open", rmdb_MEDIUM_OPEN)
        .Bind(":closed", rmdb_MEDIUM_CLOSED)
        .Bind(":full", mvst_FULL);
    a_st.Bind(":part", a_part);
}

// Cleaning media carry a label beginning with "CLN": a range of the barcode index.
constexpr const char* s_cleaning =
    "barcode >= 'CLN' AND barcode < 'CLO' AND library_name != '' AND (status & :bad) = 0";

} // namespace

void dbo_GetOpenOMMCandidate::Run(rm_SqlDB& a_db)
{
    // The choice does not mark the medium in use; status 0: chosen, 1: none (key 0).
    tlx::i_Medium_t& m = Arg<1>();
    std::string where = std::string(s_openOmm) + " AND (status & :inuse) = 0";
    bool found = SelectOne(
        a_db, where.c_str(),
        [&](rm_Stmt& st)
        {
            BindOpenOmm(st, Arg<0>());
            st.Bind(":inuse", rmdb_MEDIUM_IN_USE);
        },
        m);
    if (!found)
    {
        m.mediumKey = 0;
    }
    Arg<2>() = found ? 0 : 1;
}

void dbo_GetOpenOMMCandidateCount::Run(rm_SqlDB& a_db)
{
    // avail: open candidates free now; inUse: those in a job; backup figures are not tracked.
    std::string sql =
        std::string(
            "SELECT COUNT(*), COALESCE(SUM((status & :inuse) != 0), 0) FROM medium_v WHERE ") +
        s_openOmm;
    rm_Stmt st(a_db, sql.c_str());
    BindOpenOmm(st, Arg<0>());
    st.Bind(":inuse", rmdb_MEDIUM_IN_USE);
    st.Step();
    Arg<2>() = static_cast<uint32_t>(st.Int(1));
    Arg<1>() = static_cast<uint32_t>(st.Int(0)) - Arg<2>();
    Arg<3>() = 0;
    Arg<4>() = 0;
}

void dbo_GetCleaningCandidate::Run(rm_SqlDB& a_db)
{
    std::string where = std::string(s_cleaning) + " AND (status & :inuse) = 0";
    SelectOrFail(
        a_db, where.c_str(),
        [](rm_Stmt& st)
        { st.Bind(":bad", rmdb_MEDIUM_UNUSABLE).Bind(":inuse", rmdb_MEDIUM_IN_USE); },
        Arg<0>(), "Cleaning medium");
}

dbo_GetCleaningCandidateCount::dbo_GetCleaningCandidateCount(uint32_t& a_count,
                                                             rm_DBThread& a_thread)
    : rm_DBOperation(a_thread), m_byLibrary(false), m_count(a_count)
{
}

dbo_GetCleaningCandidateCount::dbo_GetCleaningCandidateCount(std::string a_libName,
                                                             uint32_t& a_count,
                                                             rm_DBThread& a_thread)
    : rm_DBOperation(a_thread), m_libName(std::move(a_libName)), m_byLibrary(true), m_count(a_count)
{
}

void dbo_GetCleaningCandidateCount::Run(rm_SqlDB& a_db)
{
    std::string sql = std::string("SELECT COUNT(*) FROM medium_v WHERE ") + s_cleaning +
                      " AND (:all OR library_name = :l)";
    m_count = static_cast<uint32_t>(Scalar(a_db, sql.c_str(),
                                           [&](rm_Stmt& st)
                                           {
                                               st.Bind(":bad", rmdb_MEDIUM_UNUSABLE)
                                                   .Bind(":all", m_byLibrary ? 0 : 1)
                                                   .Bind(":l", m_libName);
                                           }));
}

void dbo_CleanRegularPools::Run(rm_SqlDB& a_db)
{
    // Media without volumes in data pools (regular, WORM, CWO) go to the first scratch pool of
    // the matching type, or leave their pool when there is none.
    for (int64_t type : {1, 3, 8})
    {
        int64_t scratch = rm_alloc::ScratchTypeFor(type);
        int64_t target = Scalar(
            a_db, "SELECT pool_key FROM media_pool WHERE pool_type = :t ORDER BY pool_key LIMIT 1",
            [&](rm_Stmt& st) { st.Bind(":t", scratch); });
        rm_Stmt st(
            a_db,
            "UPDATE medium SET pool_key = :target, status = status & ~:o "
            "WHERE pool_key IN (SELECT pool_key FROM media_pool WHERE pool_type = :t) "
            "AND (status & :inuse) = 0 "
            "AND NOT EXISTS (SELECT 1 FROM medium_vol v WHERE v.medium_key = medium.medium_key)");
        target ? st.Bind(":target", target) : st.BindNull(":target");
        st.Bind(":o", rmdb_MEDIUM_OPEN).Bind(":t", type).Bind(":inuse", rmdb_MEDIUM_IN_USE).Run();
    }
}

void dbo_InventoryCleanScratch::Run(rm_SqlDB& a_db)
{
    // Offline media (in no library and no drive) leave the scratch pools, except the listed
    // barcodes, which the follow-up work still needs there.
    std::set<std::string> keep(Arg<0>().begin(), Arg<0>().end());
    std::vector<std::string> offline;
    {
        rm_Stmt st(
            a_db, "SELECT barcode FROM medium WHERE library_key IS NULL AND drive_key IS NULL "
                  "AND pool_key IN (SELECT pool_key FROM media_pool WHERE pool_type IN (4, 5, 9))");
        while (st.Step())
        {
            offline.push_back(st.Text(0));
        }
    }
    for (const std::string& bc : offline)
    {
        if (keep.count(bc) == 0)
        {
            rm_Stmt(a_db, "UPDATE medium SET pool_key = NULL WHERE barcode = :b")
                .Bind(":b", bc)
                .Run();
        }
    }
}
