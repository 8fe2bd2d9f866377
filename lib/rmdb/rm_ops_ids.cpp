// Start-up, modes and identifiers.
#include <algorithm>
#include <ctime>

#include "rm_alloc.h"
#include "rm_map.h"
#include "rmdb.h"

using namespace rm_map;

namespace
{

int64_t Setting(rm_SqlDB& a_db, const char* a_name)
{
    return Scalar(a_db, "SELECT value FROM setting WHERE name = :n",
                  [&](rm_Stmt& st) { st.Bind(":n", a_name); });
}

// Inserts the setting or overwrites its value. The ON CONFLICT clause needs a unique index on
// setting.name, and without one SQLite rejects the statement.
void SetSetting(rm_SqlDB& a_db, const char* a_name, int64_t a_value)
{
    rm_Stmt st(a_db, "INSERT INTO setting(name, value) VALUES (:n, :v) "
                     "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    st.Bind(":n", a_name).Bind(":v", a_value).Run();
}

} // namespace

void dbo_InitAllResource::Run(rm_SqlDB& a_db)
{
    rm_Stmt(a_db, "DELETE FROM res_grant").Run();
    // The agent rows themselves stay, with their host and ior; what goes is the drive and medium
    // they were recorded as holding.
    rm_Stmt(a_db, "UPDATE agent_daemon SET drive_key = 0, medium_key = 0").Run();
    // A new run of the process holds no allocation: the in-use marks of the last run go.
    rm_Stmt(a_db, "UPDATE medium SET status = status & ~:b WHERE status & :b")
        .Bind(":b", rmdb_MEDIUM_IN_USE)
        .Run();
    rm_Stmt(a_db, "UPDATE drive SET status = status & ~:b WHERE status & :b")
        .Bind(":b", dst_IN_USE)
        .Run();
}

// Clears the in-use marks except for the drives in the first list and the media in the second.
// Unlike dbo_InitAllResource it leaves the grants and the agents' recorded holds as they are.
void dbo_InitAllResourceKeep::Run(rm_SqlDB& a_db)
{
    // One statement per key list would need a dynamic IN list: the marks are cleared row by row
    // in the worker's transaction instead.
    auto clear =
        [&](const char* a_select, const char* a_update, uint32_t a_bit, const rm_KeyList_t& a_keep)
    {
        // The keys are gathered first, so that no update changes the status column while the
        // select is still filtering on it.
        std::vector<int64_t> keys;
        rm_Stmt sel(a_db, a_select);
        sel.Bind(":b", a_bit);
        while (sel.Step())
        {
            keys.push_back(sel.Int(0));
        }
        for (int64_t k : keys)
        {
            // With drives 1, 2 and 3 marked in use and a keep list of 2, the marks of 1 and 3 go.
            // An empty keep list clears every mark the select found.
            if (std::find(a_keep.begin(), a_keep.end(), static_cast<int32_t>(k)) != a_keep.end())
            {
                continue;
            }
            rm_Stmt(a_db, a_update).Bind(":b", a_bit).Bind(":k", k).Run();
        }
    };
    clear("SELECT drive_key FROM drive WHERE status & :b",
          "UPDATE drive SET status = status & ~:b WHERE drive_key = :k", dst_IN_USE, Arg<0>());
    clear("SELECT medium_key FROM medium WHERE status & :b",
          "UPDATE medium SET status = status & ~:b WHERE medium_key = :k", rmdb_MEDIUM_IN_USE,
          Arg<1>());
}

// Writes an agent's whole row anew and then lets go of what the former row held. The drive and
// medium come from the record if it names either of them, else from the newest grant of its job
// resource, else they are 0.
void dbo_DaemonStore::Run(rm_SqlDB& a_db)
{
    const rm_DaemonRecord& d = Arg<0>();
    // A reserved agent without a drive and medium of its own holds its job resource's grant.
    const auto ofGrant = [](const char* a_column)
    {
        // The first letter of the column name picks the placeholder: drive_key gives :d and
        // medium_key gives :m. A column with another initial would need a matching bind below.
        // Both columns test the same condition, so a record with a drive but no medium stores
        // medium 0 and does not mix in the grant's medium.
        return std::string("CASE WHEN :d != 0 OR :m != 0 THEN :") + a_column[0] +
               " ELSE COALESCE((SELECT " + a_column +
               " FROM res_grant WHERE job_id = :j AND res_num = :r AND :j != 0 ORDER BY grant_id "
               "DESC LIMIT 1), 0) END";
    };
    const std::string sql = "INSERT OR REPLACE INTO agent_daemon(daemon_num, binary, host, ior, "
                            "job_id, res_num, given_back, drive_key, medium_key) VALUES (:n, :b, "
                            ":h, :i, :j, :r, :g, " +
                            ofGrant("drive_key") + ", " + ofGrant("medium_key") + ")";
    // The old keys have to be read before the INSERT OR REPLACE, which removes the former row. For
    // an agent not yet in the table both stay 0.
    int64_t oldDrive = 0, oldMedium = 0;
    {
        rm_Stmt st(a_db, "SELECT drive_key, medium_key FROM agent_daemon WHERE daemon_num = :n");
        st.Bind(":n", d.daemonNum);
        if (st.Step())
        {
            oldDrive = st.Int(0);
            oldMedium = st.Int(1);
        }
    }
    rm_Stmt(a_db, sql.c_str())
        .Bind(":n", d.daemonNum)
        .Bind(":b", d.binary)
        .Bind(":h", d.host)
        .Bind(":i", d.ior)
        .Bind(":j", static_cast<int64_t>(d.jobID))
        .Bind(":r", d.resNum)
        .Bind(":g", d.givenBack ? 1 : 0)
        .Bind(":d", d.driveKey)
        .Bind(":m", d.mediumKey)
        .Run();
    // Called after the replacement, when the table already shows what the agent holds now; a hold
    // the new row repeats is therefore visible there again.
    rm_alloc::DropAgentHold(a_db, oldDrive, oldMedium);
}

// The mark lasts until the agent's row is written again, as dbo_DaemonStore sets given_back from
// its record.
void dbo_DaemonGiveBack::Run(rm_SqlDB& a_db)
{
    // The mark alone: what the row holds stays with it until the agent is known to hold nothing.
    rm_Stmt(a_db, "UPDATE agent_daemon SET given_back = 1 WHERE daemon_num = :n")
        .Bind(":n", Arg<0>())
        .Run();
}

void dbo_DaemonForget::Run(rm_SqlDB& a_db)
{
    rm_Stmt(a_db, "DELETE FROM agent_daemon WHERE daemon_num = :n").Bind(":n", Arg<0>()).Run();
}

void dbo_SelectDaemons::Run(rm_SqlDB& a_db)
{
    rm_DaemonRecords_t& out = Arg<0>();
    out.clear();
    // The reads below go by column position, so a change to this select list must be carried over
    // to the indexes.
    rm_Stmt st(a_db, "SELECT daemon_num, binary, host, ior, job_id, res_num, drive_key, "
                     "medium_key, given_back FROM agent_daemon ORDER BY daemon_num");
    while (st.Step())
    {
        rm_DaemonRecord d;
        d.daemonNum = static_cast<uint32_t>(st.Int(0));
        d.binary = static_cast<int32_t>(st.Int(1));
        d.host = st.Text(2);
        d.ior = st.Text(3);
        d.jobID = static_cast<uint64_t>(st.Int(4));
        d.resNum = static_cast<uint32_t>(st.Int(5));
        d.driveKey = static_cast<int32_t>(st.Int(6));
        d.mediumKey = static_cast<int32_t>(st.Int(7));
        d.givenBack = st.Int(8) != 0;
        out.push_back(d);
    }
}

void dbo_SelectGrants::Run(rm_SqlDB& a_db)
{
    rm_GrantRecords_t& out = Arg<0>();
    out.clear();
    // The outer joins keep grants whose drive has no row, such as those for a cloud volume; they
    // come out with an empty library name.
    rm_Stmt st(a_db,
               "SELECT g.grant_id, g.job_id, g.res_num, g.job_ior, g.drive_key, "
               "g.medium_key, g.job_type, g.part_name, COALESCE(l.name, ''), g.cloud_vol_key FROM "
               "res_grant g "
               "LEFT JOIN drive d ON d.drive_key = g.drive_key LEFT JOIN library l ON "
               "l.library_key = d.library_key ORDER BY g.grant_id");
    while (st.Step())
    {
        rm_GrantRecord g;
        g.grantID = st.Int(0);
        g.jobID = static_cast<uint64_t>(st.Int(1));
        g.resNum = static_cast<uint32_t>(st.Int(2));
        g.jobIOR = st.Text(3);
        g.driveKey = static_cast<int32_t>(st.Int(4));
        g.mediumKey = static_cast<int32_t>(st.Int(5));
        g.jobType = static_cast<int32_t>(st.Int(6));
        g.partName = st.Text(7);
        g.libraryName = st.Text(8);
        g.cloudVolKey = static_cast<int32_t>(st.Int(9));
        out.push_back(g);
    }
}

// Deletes the grants the caller read earlier, each one if its row still has the same job, resource
// number, drive, medium and cloud volume. The second argument returns those really deleted, so a
// grant missing from it was changed or gone in the meantime.
void dbo_ForgetGrants::Run(rm_SqlDB& a_db)
{
    rm_GrantRecords_t& taken = Arg<1>();
    taken.clear();
    // A row a release changed or ended since it was read, or a new grant under the same id (SQLite
    // reuses the highest rowid once its row is gone), belongs to a holder the caller did not judge.
    for (const rm_GrantRecord& g : Arg<0>())
    {
        const int n = rm_Stmt(a_db, "DELETE FROM res_grant WHERE grant_id = :g AND job_id = :j "
                                    "AND res_num = :r AND drive_key = :d AND medium_key = :m AND "
                                    "cloud_vol_key = :c")
                          .Bind(":g", g.grantID)
                          .Bind(":j", static_cast<int64_t>(g.jobID))
                          .Bind(":r", g.resNum)
                          .Bind(":d", g.driveKey)
                          .Bind(":m", g.mediumKey)
                          .Bind(":c", g.cloudVolKey)
                          .Run();
        if (n != 0)
        {
            taken.push_back(g);
        }
    }
}

// Each key is passed with 0 in the other position, so a drive and a medium from the two lists are
// handled independently and are not taken as a pair.
void dbo_GiveBackUnnamed::Run(rm_SqlDB& a_db)
{
    for (int32_t d : Arg<0>())
    {
        rm_alloc::DropAgentHold(a_db, d, 0);
    }
    for (int32_t m : Arg<1>())
    {
        rm_alloc::DropAgentHold(a_db, 0, m);
    }
}

void dbo_NewRunGrantEnds::Run(rm_SqlDB& a_db)
{
    // Kept for their time (dbo_ReleaseJobResources), across several runs if need be. A retry
    // comes only once its job reaches a running resource manager, however long none ran: each
    // mark's time begins again with the run.
    rm_Stmt(a_db, "UPDATE res_grant_end SET this_run = 0, ended_at = :t")
        .Bind(":t", static_cast<int64_t>(time(nullptr)))
        .Run();
}

void dbo_RecordCloudGrant::Run(rm_SqlDB& a_db)
{
    const rm_GrantHolder_t& h = Arg<0>();
    const rm_Resource_t& r = Arg<1>();
    // A grant is recorded for a real job and a real cloud volume; with job id 0 or a volume key of
    // 0 or less the call returns without writing.
    if (h.jobID == 0 || r.cloudVolKey <= 0)
    {
        return;
    }
    rm_Stmt(a_db, "INSERT INTO res_grant(job_id, res_num, job_ior, cloud_vol_key, job_type) "
                  "VALUES (:j, :r, :i, :c, :t)")
        .Bind(":j", static_cast<int64_t>(h.jobID))
        .Bind(":r", r.resNum)
        .Bind(":i", h.jobIOR)
        .Bind(":c", r.cloudVolKey)
        .Bind(":t", h.jobType)
        .Run();
}

void dbo_TogglePoolPerLibrary::Run(rm_SqlDB& a_db)
{
    SetSetting(a_db, "pool_per_library", Arg<0>() ? 1 : 0);
}

void dbo_IsPoolPerLibraryOn::Run(rm_SqlDB& a_db)
{
    Arg<0>() = Setting(a_db, "pool_per_library") != 0;
}

void dbo_SetBackupStatus::Run(rm_SqlDB& a_db)
{
    SetSetting(a_db, "backup_status", Arg<0>());
}

// Loads the last id given out without advancing the counter; dbo_NewJobIdGen is the one that moves
// it on.
void dbo_InitJobIdGen::Run(rm_SqlDB& a_db)
{
    rm_JobIdGen& gen = Arg<0>();
    gen.lastId = static_cast<uint64_t>(
        Scalar(a_db, "SELECT value FROM counter WHERE name = 'job_id'", NoBind()));
    gen.loaded = true;
}

void dbo_NewJobIdGen::Run(rm_SqlDB& a_db)
{
    // The time in the upper bits keeps ids growing across a lost database; the counter
    // guarantees them unique even when the clock goes back.
    int64_t floor = static_cast<int64_t>(time(nullptr)) << 20;
    // The new id is the larger of the last one plus 1 and the current second times 1048576. At
    // second 1000 the floor is 1048576000: a counter behind it jumps there, and the next call in
    // the same second gives 1048576001. If the clock goes back, the floor falls below the counter
    // and value + 1 wins.
    rm_Stmt st(
        a_db,
        "UPDATE counter SET value = MAX(value + 1, :floor) WHERE name = 'job_id' RETURNING value");
    st.Bind(":floor", floor);
    // The update returns no row when the counter row is absent, and raising here keeps an invented
    // id from going out.
    if (!st.Step())
    {
        rmdb_RaiseDBError("Job-id counter missing");
    }
    // Read before the statement is run on, since a row's columns can be read only while the
    // statement stands on it.
    uint64_t id = static_cast<uint64_t>(st.Int(0));
    st.Run();
    Arg<0>().lastId = id;
    Arg<0>().loaded = true;
    Arg<1>() = id;
}

// Advances the partition's (time, count) pair in one update and copies the result to the partition
// object and the packed id. At second 100, a stored (100, 5) becomes (100, 6), (100, 4294967295)
// becomes (101, 1), and (101, 1), already ahead of the clock, becomes (101, 2).
void dbo_GetNewMigId::Run(rm_SqlDB& a_db)
{
    rm_Partition& part = Arg<0>();
    int64_t now = static_cast<int64_t>(time(nullptr));
    // (time, count) only ever grows: a new second restarts the count, an exhausted count
    // moves to the next second. All right-hand sides see the old values.
    rm_Stmt st(a_db,
               "UPDATE partition SET "
               "mig_id_time = CASE WHEN :now > mig_id_time THEN :now "
               "  WHEN mig_id_count >= 4294967295 THEN mig_id_time + 1 ELSE mig_id_time END, "
               "mig_id_count = CASE WHEN :now > mig_id_time OR mig_id_count >= 4294967295 THEN 1 "
               "  ELSE mig_id_count + 1 END "
               "WHERE uuid = :uuid RETURNING mig_id_time, mig_id_count");
    st.Bind(":now", now).Bind(":uuid", part.partitionUUIDString);
    if (!st.Step())
    {
        rmdb_RaiseNotFound("Partition " + part.partitionUUIDString + " not found");
    }
    int64_t t = st.Int(0);
    int64_t c = st.Int(1);
    st.Run();
    part.migIdTime = static_cast<int32_t>(t);
    // The count uses all 32 bits, so above 2147483647 this signed field turns negative: 4294967295
    // is kept as -1. lastCount below holds the same bits as an unsigned number.
    part.migIdCount = static_cast<int32_t>(static_cast<uint32_t>(c));
    part.m_migIdGen.lastTime = static_cast<uint32_t>(t);
    part.m_migIdGen.lastCount = static_cast<uint32_t>(c);
    // The time fills the upper half and the count the lower, so ids compare in the order of (time,
    // count): time 1 with count 2 gives 4294967298. The count's limit of 4294967295 keeps it from
    // spilling into the time.
    Arg<1>() = (t << 32) | c;
}

void dbo_ReserveNextMedSeqNum::Run(rm_SqlDB& a_db)
{
    // Starts from the larger of the counter and the highest number on any medium, so numbers that
    // reached the table without a reservation are skipped too. With the counter at 7 and a medium
    // numbered 12 the result is 13, and the next call gives 14 even if 13 is not on a medium yet.
    rm_Stmt st(
        a_db,
        "UPDATE counter SET value = MAX(value, (SELECT COALESCE(MAX(seq_num), 0) FROM medium)) + 1 "
        "WHERE name = 'med_seq_reserved' RETURNING value");
    if (!st.Step())
    {
        rmdb_RaiseDBError("Media sequence counter missing");
    }
    int64_t v = st.Int(0);
    st.Run();
    // Tested on the 64-bit value, before the cast below could cut it down to a small number
    // already in use. 4294967295 itself is still handed out.
    if (v > 0xFFFFFFFFll)
    {
        rmdb_RaiseDBError("No media sequence number left");
    }
    Arg<0>() = static_cast<uint32_t>(v);
}

void dbo_GetLastMedSeqNum::Run(rm_SqlDB& a_db)
{
    // The same two sources as in dbo_ReserveNextMedSeqNum, read without reserving anything: the
    // next reservation gives one more than this.
    Arg<0>() = static_cast<uint32_t>(
        Scalar(a_db,
               "SELECT MAX((SELECT value FROM counter WHERE name = 'med_seq_reserved'), "
               "(SELECT COALESCE(MAX(seq_num), 0) FROM medium))",
               NoBind()));
}
