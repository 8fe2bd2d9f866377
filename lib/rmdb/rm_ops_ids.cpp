// Start-up, modes and identifiers.
#include <ctime>

#include "rm_map.h"
#include "rmdb.h"

using namespace rm_map;

namespace {

int64_t Setting(rm_SqlDB& a_db, const char* a_name) {
    return Scalar(a_db, "SELECT value FROM setting WHERE name = :n", [&](rm_Stmt& st) { st.Bind(":n", a_name); });
}

void SetSetting(rm_SqlDB& a_db, const char* a_name, int64_t a_value) {
    rm_Stmt st(a_db, "INSERT INTO setting(name, value) VALUES (:n, :v) "
                     "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    st.Bind(":n", a_name).Bind(":v", a_value).Run();
}

}  // namespace

void dbo_InitAllResource::Run(rm_SqlDB& a_db) {
    // A new run of the process holds no allocation: the in-use marks of the last run go.
    rm_Stmt(a_db, "UPDATE medium SET status = status & ~:b WHERE status & :b")
        .Bind(":b", rmdb_MEDIUM_IN_USE)
        .Run();
    rm_Stmt(a_db, "UPDATE drive SET status = status & ~:b WHERE status & :b").Bind(":b", dst_IN_USE).Run();
}

void dbo_TogglePoolPerLibrary::Run(rm_SqlDB& a_db) {
    SetSetting(a_db, "pool_per_library", Arg<0>() ? 1 : 0);
}

void dbo_IsPoolPerLibraryOn::Run(rm_SqlDB& a_db) {
    Arg<0>() = Setting(a_db, "pool_per_library") != 0;
}

void dbo_SetBackupStatus::Run(rm_SqlDB& a_db) {
    SetSetting(a_db, "backup_status", Arg<0>());
}

void dbo_InitJobIdGen::Run(rm_SqlDB& a_db) {
    rm_JobIdGen& gen = Arg<0>();
    gen.lastId = static_cast<uint64_t>(
        Scalar(a_db, "SELECT value FROM counter WHERE name = 'job_id'", NoBind()));
    gen.loaded = true;
}

void dbo_NewJobIdGen::Run(rm_SqlDB& a_db) {
    // The time in the upper bits keeps ids growing across a lost database; the counter
    // guarantees them unique even when the clock goes back.
    int64_t floor = static_cast<int64_t>(time(nullptr)) << 20;
    rm_Stmt st(a_db, "UPDATE counter SET value = MAX(value + 1, :floor) WHERE name = 'job_id' RETURNING value");
    st.Bind(":floor", floor);
    if (!st.Step()) {
        rmdb_RaiseDBError("Job-id counter missing");
    }
    uint64_t id = static_cast<uint64_t>(st.Int(0));
    st.Run();
    Arg<0>().lastId = id;
    Arg<0>().loaded = true;
    Arg<1>() = id;
}

void dbo_GetNewMigId::Run(rm_SqlDB& a_db) {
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
    if (!st.Step()) {
        rmdb_RaiseNotFound("Partition " + part.partitionUUIDString + " not found");
    }
    int64_t t = st.Int(0);
    int64_t c = st.Int(1);
    st.Run();
    part.migIdTime = static_cast<int32_t>(t);
    part.migIdCount = static_cast<int32_t>(static_cast<uint32_t>(c));
    part.m_migIdGen.lastTime = static_cast<uint32_t>(t);
    part.m_migIdGen.lastCount = static_cast<uint32_t>(c);
    Arg<1>() = (t << 32) | c;
}

void dbo_ReserveNextMedSeqNum::Run(rm_SqlDB& a_db) {
    rm_Stmt st(a_db,
               "UPDATE counter SET value = MAX(value, (SELECT COALESCE(MAX(seq_num), 0) FROM medium)) + 1 "
               "WHERE name = 'med_seq_reserved' RETURNING value");
    if (!st.Step()) {
        rmdb_RaiseDBError("Media sequence counter missing");
    }
    int64_t v = st.Int(0);
    st.Run();
    if (v > 0xFFFFFFFFll) {
        rmdb_RaiseDBError("No media sequence number left");
    }
    Arg<0>() = static_cast<uint32_t>(v);
}

void dbo_GetLastMedSeqNum::Run(rm_SqlDB& a_db) {
    Arg<0>() = static_cast<uint32_t>(Scalar(
        a_db,
        "SELECT MAX((SELECT value FROM counter WHERE name = 'med_seq_reserved'), "
        "(SELECT COALESCE(MAX(seq_num), 0) FROM medium))",
        NoBind()));
}
