#include "rm_schema.h"

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "rm_dberror.h"
#include "rm_secret.h"
#include "rm_sqlite.h"
#include "rmdb.h"

namespace
{

// Version 1: the whole catalogue. Text columns hold '' rather than NULL, except optional
// references, which are NULL so that foreign keys can check them.
const char* const s_schemaV1 = R"SQL(
CREATE TABLE setting (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE counter (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT INTO setting(name, value) VALUES ('pool_per_library', 0), ('backup_status', 0);
INSERT INTO counter(name, value) VALUES ('job_id', 0), ('med_seq_reserved', 0), ('cloud_key', 0);

CREATE TABLE library (
  library_key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  status INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL DEFAULT '',
  control_device TEXT NOT NULL DEFAULT '',
  library_type INTEGER NOT NULL DEFAULT 0,
  media_family INTEGER NOT NULL DEFAULT 0,
  capabilities INTEGER NOT NULL DEFAULT 0,
  audit_time INTEGER NOT NULL DEFAULT 0,
  media_access_time INTEGER NOT NULL DEFAULT 0,
  media_xchg_time INTEGER NOT NULL DEFAULT 0,
  options INTEGER NOT NULL DEFAULT 0,
  load_nr INTEGER NOT NULL DEFAULT 0,
  unload_nr INTEGER NOT NULL DEFAULT 0,
  product_id TEXT NOT NULL DEFAULT '',
  serial_no TEXT NOT NULL DEFAULT '',
  vendor_id TEXT NOT NULL DEFAULT '',
  firmware_rev TEXT NOT NULL DEFAULT '',
  scsi_id TEXT NOT NULL DEFAULT '',
  ip_address TEXT NOT NULL DEFAULT ''
);

CREATE TABLE drive (
  drive_key INTEGER PRIMARY KEY AUTOINCREMENT,
  library_key INTEGER REFERENCES library(library_key) ON DELETE SET NULL,
  name TEXT NOT NULL UNIQUE,
  status INTEGER NOT NULL DEFAULT 0,
  drive_index TEXT NOT NULL DEFAULT '',
  media_family INTEGER NOT NULL DEFAULT 0,
  capabilities INTEGER NOT NULL DEFAULT 0,
  data_throughput INTEGER NOT NULL DEFAULT 0,
  load_time INTEGER NOT NULL DEFAULT 0,
  unload_time INTEGER NOT NULL DEFAULT 0,
  ave_seek_time INTEGER NOT NULL DEFAULT 0,
  rewind_time INTEGER NOT NULL DEFAULT 0,
  usage_count INTEGER NOT NULL DEFAULT 0,
  clean_nr INTEGER NOT NULL DEFAULT 0,
  last_clean INTEGER NOT NULL DEFAULT 0,
  options INTEGER NOT NULL DEFAULT 0,
  firmware_rev TEXT NOT NULL DEFAULT '',
  scsi_id TEXT NOT NULL DEFAULT '',
  vendor_id TEXT NOT NULL DEFAULT '',
  product_id TEXT NOT NULL DEFAULT '',
  serial_no TEXT NOT NULL DEFAULT '',
  drive_path TEXT NOT NULL DEFAULT ''
);
CREATE INDEX drive_by_library ON drive(library_key, drive_index);

CREATE TABLE drive_host (
  drive_name TEXT NOT NULL REFERENCES drive(name) ON DELETE CASCADE ON UPDATE CASCADE,
  host TEXT NOT NULL,
  control_device TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (drive_name, host)
);

CREATE TABLE disk_subsys (
  dss_key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  host TEXT NOT NULL DEFAULT '',
  dss_type INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE slot (
  slot_key INTEGER PRIMARY KEY AUTOINCREMENT,
  library_key INTEGER NOT NULL REFERENCES library(library_key) ON DELETE CASCADE,
  slot_addr TEXT NOT NULL,
  slot_type INTEGER NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  UNIQUE (library_key, slot_addr, slot_type)
);

CREATE TABLE partition (
  part_key INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE,
  options INTEGER NOT NULL DEFAULT 0,
  fs_host TEXT NOT NULL DEFAULT '',
  fs_mountpoint TEXT NOT NULL DEFAULT '',
  mig_id_time INTEGER NOT NULL DEFAULT 0,
  mig_id_count INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  fs_id TEXT NOT NULL DEFAULT '',
  max_recovered_file_id INTEGER NOT NULL DEFAULT 0,
  nemlock_passwd TEXT NOT NULL DEFAULT '',
  nemlock_arch_enable INTEGER NOT NULL DEFAULT 0,
  nemlock_key_checksum INTEGER NOT NULL DEFAULT 0,
  archive_key TEXT NOT NULL DEFAULT '',
  recovery_status INTEGER NOT NULL DEFAULT 0,
  recovery_mode INTEGER NOT NULL DEFAULT 0,
  fsc_rebuild INTEGER NOT NULL DEFAULT 0,
  fsc_rebuild_skip_blank INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE partition_template (
  template_key INTEGER PRIMARY KEY AUTOINCREMENT,
  uuid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL UNIQUE,
  options INTEGER NOT NULL DEFAULT 0,
  fs_host TEXT NOT NULL DEFAULT '',
  fs_mountpoint TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  fs_id TEXT NOT NULL DEFAULT '',
  nemlock_arch_enable INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE media_pool (
  pool_key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  uuid TEXT NOT NULL UNIQUE,
  media_family INTEGER NOT NULL DEFAULT 0,
  pool_type INTEGER NOT NULL DEFAULT 0,
  part_uuid TEXT REFERENCES partition(uuid) ON DELETE RESTRICT ON UPDATE CASCADE,
  max_media_age INTEGER NOT NULL DEFAULT 0,
  max_nr_read_write INTEGER NOT NULL DEFAULT 0,
  block_size INTEGER NOT NULL DEFAULT 0,
  num_volumes INTEGER NOT NULL DEFAULT 0,
  sys_vol_location INTEGER NOT NULL DEFAULT 0,
  size_sys_vol INTEGER NOT NULL DEFAULT 0,
  size_volume INTEGER NOT NULL DEFAULT 0,
  offline_policy INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  options INTEGER NOT NULL DEFAULT 0,
  source_library TEXT NOT NULL DEFAULT ''
);
CREATE INDEX media_pool_by_part ON media_pool(part_uuid, name);

CREATE TABLE pool_template (
  template_key INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  uuid TEXT NOT NULL DEFAULT '',
  media_family INTEGER NOT NULL DEFAULT 0,
  pool_type INTEGER NOT NULL DEFAULT 0,
  part_uuid TEXT NOT NULL DEFAULT '',
  max_media_age INTEGER NOT NULL DEFAULT 0,
  max_nr_read_write INTEGER NOT NULL DEFAULT 0,
  block_size INTEGER NOT NULL DEFAULT 0,
  num_volumes INTEGER NOT NULL DEFAULT 0,
  sys_vol_location INTEGER NOT NULL DEFAULT 0,
  size_sys_vol INTEGER NOT NULL DEFAULT 0,
  size_volume INTEGER NOT NULL DEFAULT 0,
  offline_policy INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  options INTEGER NOT NULL DEFAULT 0,
  source_library TEXT NOT NULL DEFAULT ''
);

CREATE TABLE media_set (
  set_key INTEGER PRIMARY KEY AUTOINCREMENT,
  set_id TEXT NOT NULL UNIQUE,
  pool_key INTEGER REFERENCES media_pool(pool_key) ON DELETE SET NULL,
  status INTEGER NOT NULL DEFAULT 0,
  barcode TEXT NOT NULL DEFAULT ''
);

CREATE TABLE medium (
  medium_key INTEGER PRIMARY KEY AUTOINCREMENT,
  pool_key INTEGER REFERENCES media_pool(pool_key) ON DELETE SET NULL,
  library_key INTEGER REFERENCES library(library_key) ON DELETE SET NULL,
  slot_key INTEGER REFERENCES slot(slot_key) ON DELETE SET NULL,
  dss_key INTEGER REFERENCES disk_subsys(dss_key) ON DELETE SET NULL,
  drive_key INTEGER REFERENCES drive(drive_key) ON DELETE SET NULL,
  barcode TEXT NOT NULL UNIQUE,
  barcode2 TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  location TEXT NOT NULL DEFAULT '',
  medium_type INTEGER NOT NULL DEFAULT 0,
  serial_no TEXT NOT NULL DEFAULT '',
  block_size INTEGER NOT NULL DEFAULT 0,
  num_volumes INTEGER NOT NULL DEFAULT 0,
  idx_sys_vol INTEGER NOT NULL DEFAULT 0,
  size_sys_vol INTEGER NOT NULL DEFAULT 0,
  current_volume INTEGER NOT NULL DEFAULT 0,
  last_ent_ejc_time INTEGER NOT NULL DEFAULT 0,
  init_drive_key INTEGER REFERENCES drive(drive_key) ON DELETE SET NULL,
  set_key INTEGER REFERENCES media_set(set_key) ON DELETE SET NULL,
  seq_num INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX medium_by_pool ON medium(pool_key);
CREATE INDEX medium_by_library ON medium(library_key);
CREATE INDEX medium_by_drive ON medium(drive_key);
CREATE INDEX medium_by_slot ON medium(slot_key);
CREATE INDEX medium_by_set ON medium(set_key, seq_num);
CREATE INDEX medium_by_serial ON medium(serial_no);
CREATE INDEX medium_by_barcode2 ON medium(barcode2);

CREATE TABLE medium_vol (
  medium_key INTEGER NOT NULL REFERENCES medium(medium_key) ON DELETE CASCADE,
  vol_nr INTEGER NOT NULL,
  vol_id TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  vol_type INTEGER NOT NULL DEFAULT 0,
  vol_used INTEGER NOT NULL DEFAULT 0,
  vol_size INTEGER NOT NULL DEFAULT 0,
  access_nr INTEGER NOT NULL DEFAULT 0,
  write_nr INTEGER NOT NULL DEFAULT 0,
  owrite_nr INTEGER NOT NULL DEFAULT 0,
  init_time INTEGER NOT NULL DEFAULT 0,
  close_time INTEGER NOT NULL DEFAULT 0,
  access_time INTEGER NOT NULL DEFAULT 0,
  write_time INTEGER NOT NULL DEFAULT 0,
  owrite_time INTEGER NOT NULL DEFAULT 0,
  last_verification INTEGER NOT NULL DEFAULT 0,
  udo_id TEXT NOT NULL DEFAULT '',
  end_of_data INTEGER NOT NULL DEFAULT 0,
  last_request_time INTEGER NOT NULL DEFAULT 0,
  read_retry_rate REAL NOT NULL DEFAULT 0,
  write_reloc_rate REAL NOT NULL DEFAULT 0,
  vol_locked INTEGER NOT NULL DEFAULT 0,
  append_time INTEGER NOT NULL DEFAULT 0,
  recovery_flag INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (medium_key, vol_nr)
);
CREATE INDEX medium_vol_by_id ON medium_vol(vol_id);
CREATE INDEX medium_vol_by_udo ON medium_vol(udo_id);

CREATE TABLE magazine (
  mag_key INTEGER PRIMARY KEY AUTOINCREMENT,
  barcode TEXT NOT NULL UNIQUE,
  library_key INTEGER REFERENCES library(library_key) ON DELETE SET NULL,
  slot_addr TEXT NOT NULL DEFAULT '',
  pool_key INTEGER REFERENCES media_pool(pool_key) ON DELETE SET NULL,
  set_key INTEGER REFERENCES media_set(set_key) ON DELETE SET NULL,
  access_date INTEGER NOT NULL DEFAULT 0,
  start_date INTEGER NOT NULL DEFAULT 0,
  end_date INTEGER NOT NULL DEFAULT 0,
  io_station INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE mig_exclusion (
  idx INTEGER PRIMARY KEY AUTOINCREMENT,
  part_uuid TEXT NOT NULL REFERENCES partition(uuid) ON DELETE CASCADE ON UPDATE CASCADE,
  parent TEXT NOT NULL DEFAULT '',
  pattern TEXT NOT NULL DEFAULT '',
  is_file INTEGER NOT NULL DEFAULT 0,
  is_recursive INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE cloud_provider (
  cloud_key INTEGER PRIMARY KEY,
  vendor_id INTEGER NOT NULL DEFAULT 0,
  provider_type INTEGER NOT NULL DEFAULT 0,
  uuid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  username TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  params TEXT NOT NULL DEFAULT ''
);

CREATE TABLE transfer_stat (
  cloud_key INTEGER PRIMARY KEY REFERENCES cloud_provider(cloud_key) ON DELETE CASCADE,
  avg_upload INTEGER NOT NULL DEFAULT 0,
  avg_download INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE cloud_volume (
  cloud_vol_key INTEGER PRIMARY KEY AUTOINCREMENT,
  pool_key INTEGER NOT NULL REFERENCES media_pool(pool_key) ON DELETE CASCADE,
  uuid TEXT NOT NULL DEFAULT '',
  provider_id INTEGER NOT NULL REFERENCES cloud_provider(cloud_key) ON DELETE RESTRICT
);
CREATE INDEX cloud_volume_by_pool ON cloud_volume(pool_key);

CREATE TABLE hw_report (
  report_key INTEGER PRIMARY KEY AUTOINCREMENT,
  operation INTEGER NOT NULL DEFAULT 0,
  origin_ctrl_device TEXT NOT NULL DEFAULT '',
  scsi_operation INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  sense_key INTEGER NOT NULL DEFAULT 0,
  asc INTEGER NOT NULL DEFAULT 0,
  ascq INTEGER NOT NULL DEFAULT 0,
  drive_ctrl_device TEXT NOT NULL DEFAULT '',
  hw_id TEXT NOT NULL DEFAULT '',
  barcode TEXT NOT NULL DEFAULT '',
  drive_name TEXT NOT NULL DEFAULT '',
  power_consumption_ratio REAL NOT NULL DEFAULT 0,
  read_retry_rate REAL NOT NULL DEFAULT 0,
  write_reloc_rate REAL NOT NULL DEFAULT 0,
  temperature INTEGER NOT NULL DEFAULT 0,
  library_key INTEGER NOT NULL DEFAULT 0,
  drive_key INTEGER NOT NULL DEFAULT 0,
  medium_key INTEGER NOT NULL DEFAULT 0,
  medium_family INTEGER NOT NULL DEFAULT 0,
  med_vol_nr INTEGER NOT NULL DEFAULT 0,
  block_offset INTEGER NOT NULL DEFAULT 0,
  time INTEGER NOT NULL DEFAULT 0,
  is_error INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX hw_report_by_drive ON hw_report(drive_name, is_error);
CREATE INDEX hw_report_by_medium ON hw_report(barcode, is_error);

CREATE VIEW drive_v AS
  SELECT d.*, COALESCE(l.name, '') AS library_name
  FROM drive d LEFT JOIN library l ON l.library_key = d.library_key;
CREATE VIEW slot_v AS
  SELECT s.*, l.name AS library_name
  FROM slot s JOIN library l ON l.library_key = s.library_key;
CREATE VIEW media_pool_v AS
  SELECT p.*, COALESCE(p.part_uuid, '') AS part_uuid_text FROM media_pool p;
CREATE VIEW medium_v AS
  SELECT m.*,
         COALESCE(p.uuid, '') AS pool_uuid,
         COALESCE(l.name, '') AS library_name,
         COALESCE(s.slot_addr, '') AS slot_addr,
         COALESCE(s.slot_type, 0) AS slot_type,
         COALESCE(ds.name, '') AS dss_name,
         COALESCE(d.name, '') AS drive_name,
         COALESCE(i.name, '') AS init_drive_name
  FROM medium m
  LEFT JOIN media_pool p ON p.pool_key = m.pool_key
  LEFT JOIN library l ON l.library_key = m.library_key
  LEFT JOIN slot s ON s.slot_key = m.slot_key
  LEFT JOIN disk_subsys ds ON ds.dss_key = m.dss_key
  LEFT JOIN drive d ON d.drive_key = m.drive_key
  LEFT JOIN drive i ON i.drive_key = m.init_drive_key;
CREATE VIEW cloud_provider_v AS
  SELECT c.*, COALESCE(t.avg_upload, 0) AS avg_upload, COALESCE(t.avg_download, 0) AS avg_download
  FROM cloud_provider c LEFT JOIN transfer_stat t ON t.cloud_key = c.cloud_key;
CREATE VIEW medium_vol_v AS
  SELECT v.*, m.barcode AS barcode, m.barcode2 AS barcode2
  FROM medium_vol v JOIN medium m ON m.medium_key = v.medium_key;
)SQL";

// Version 2: partition templates are partition records. Stored templates move over unless
// their name or UUID is taken.
const char* const s_schemaV2 = R"SQL(
INSERT OR IGNORE INTO partition(uuid, name, options, fs_host, fs_mountpoint, mig_id_time, status,
                                fs_id, nemlock_arch_enable)
  SELECT uuid, name, options, fs_host, fs_mountpoint, CAST(strftime('%s', 'now') AS INTEGER),
         status, fs_id, nemlock_arch_enable
  FROM partition_template WHERE uuid != '';
DROP TABLE partition_template;
)SQL";

// Version 3: partial indexes for the few rows the start-up and candidate queries look for among
// many: media marked for background recall, volumes flagged for a resync.
const char* const s_schemaV3 = R"SQL(
CREATE INDEX IF NOT EXISTS medium_bg_recall ON medium(medium_key) WHERE (status & 32768) != 0;
CREATE INDEX IF NOT EXISTS medium_vol_recovery ON medium_vol(medium_key, vol_nr) WHERE recovery_flag != 0;
)SQL";

// Version 4: secrets are sealed for their place (table, column, row). The C++ step below seals
// again what versions 1 to 3 stored: "enc1:" values without a place, and clear text.
const char* const s_schemaV4 = "-- secrets sealed for their place: ResealSecrets";

void ResealSecrets(rm_SqlDB& a_db)
{
    struct Column
    {
        const char* table;
        const char* key;
        const char* column;
        bool numericKey;
    };
    const Column columns[] = {{"partition", "uuid", "nemlock_passwd", false},
                              {"partition", "uuid", "archive_key", false},
                              {"cloud_provider", "cloud_key", "password", true}};
    for (const Column& c : columns)
    {
        struct Row
        {
            int64_t key;
            std::string keyText, value;
        };
        std::vector<Row> rows;
        {
            const std::string sql = std::string("SELECT ") + c.key + ", " + c.column + " FROM " +
                                    c.table + " WHERE " + c.column + " != ''";
            rm_Stmt st(a_db, sql.c_str());
            while (st.Step())
            {
                // A numeric key as the record holds it (32 bits, unsigned).
                rows.push_back(c.numericKey ? Row{st.Int(0),
                                                  std::to_string(static_cast<uint32_t>(st.Int(0))),
                                                  st.Text(1)}
                                            : Row{0, st.Text(0), st.Text(1)});
            }
        }
        const std::string sql = std::string("UPDATE ") + c.table + " SET " + c.column +
                                " = :v WHERE " + c.key + " = :k";
        for (Row& r : rows)
        {
            std::string plain = a_db.Secrets().OpenEarlier(r.value, c.column);
            rm_Stmt st(a_db, sql.c_str());
            st.Bind(":v", a_db.Secrets().Seal(plain, rm_SecretPlace{c.table, c.column, r.keyText}));
            if (c.numericKey)
            {
                st.Bind(":k", r.key);
            }
            else
            {
                st.Bind(":k", r.keyText);
            }
            st.Run();
            OPENSSL_cleanse(plain.data(), plain.size());
        }
    }
}

// Version 5: the back-end agent daemons of the run, so that a restart finds the agents that
// still hold drives and media.
const char* const s_schemaV5 = R"SQL(
CREATE TABLE IF NOT EXISTS agent_daemon (
  daemon_num INTEGER PRIMARY KEY,
  binary INTEGER NOT NULL DEFAULT 0,
  host TEXT NOT NULL DEFAULT '',
  ior TEXT NOT NULL DEFAULT '',
  job_id INTEGER NOT NULL DEFAULT 0,
  res_num INTEGER NOT NULL DEFAULT 0,
  drive_key INTEGER NOT NULL DEFAULT 0,
  medium_key INTEGER NOT NULL DEFAULT 0
);
)SQL";

// Version 6: the figures of each pool (PoolInfo), kept by triggers in the statement that
// changes a medium or a volume, so that they never disagree with the rows and are read without
// a scan of the pool's media. Each trigger takes off what the old row gave and adds what the
// new one gives; the figures are those of the full query they replace (see PoolInfo).
const char* const s_figureColumns[] = {"data_size", "data_avail", "end_of_data",
                                       "sys_size",  "sys_avail",  "good",
                                       "unusable",  "unreliable", "uninit"};

std::string Num(uint32_t a_v)
{
    return std::to_string(a_v);
}

// What the volume a_v gives its medium's pool (data, data available, end of data, system,
// system available), the medium's system volume being number a_sys.
std::vector<std::string> VolumeTerms(const std::string& a_v, const std::string& a_sys)
{
    const std::string data = a_v + ".vol_nr != " + a_sys, sys = a_v + ".vol_nr = " + a_sys;
    const std::string open = "(" + a_v + ".status & " + Num(mvst_FULL) + ") = 0";
    const std::string avail = "MAX(" + a_v + ".vol_size - " + a_v + ".vol_used, 0)";
    return {"CASE WHEN " + data + " THEN " + a_v + ".vol_size ELSE 0 END",
            "CASE WHEN " + data + " AND " + open + " THEN " + avail + " ELSE 0 END",
            "CASE WHEN " + data + " THEN " + a_v + ".end_of_data ELSE 0 END",
            "CASE WHEN " + sys + " THEN " + a_v + ".vol_size ELSE 0 END",
            "CASE WHEN " + sys + " AND " + open + " THEN " + avail + " ELSE 0 END"};
}

// The pool's figures a_pool plus (a_sign "+") or minus ("-") the terms; "0" terms are left out.
std::string Adjust(const std::string& a_pool, const char* a_sign,
                   const std::vector<std::string>& a_terms)
{
    std::string sets;
    for (size_t i = 0; i < a_terms.size(); ++i)
    {
        if (a_terms[i] == "0")
            continue;
        const std::string col = s_figureColumns[i];
        sets +=
            (sets.empty() ? "" : ", ") + col + " = " + col + " " + a_sign + " (" + a_terms[i] + ")";
    }
    return "UPDATE pool_figures SET " + sets + " WHERE pool_key = " + a_pool + ";\n";
}

// What the medium row a_m (OLD or NEW) gives its pool with every volume it has now.
std::string WholeMedium(const std::string& a_m, const char* a_sign)
{
    const std::string ofMedium = " FROM medium_vol v WHERE v.medium_key = " + a_m + ".medium_key";
    const std::string has = "EXISTS (SELECT 1" + ofMedium + ")";
    const std::string status = a_m + ".status";
    std::vector<std::string> terms;
    for (const std::string& t : VolumeTerms("v", a_m + ".idx_sys_vol"))
        terms.push_back("SELECT COALESCE(SUM(" + t + "), 0)" + ofMedium);
    const uint32_t bad = rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_UNRELIABLE;
    terms.push_back("CASE WHEN (" + status + " & " + Num(bad) + ") = 0 AND " + has +
                    " THEN 1 ELSE 0 END");
    terms.push_back("(" + status + " & " + Num(rmdb_MEDIUM_UNUSABLE) + ") != 0");
    terms.push_back("(" + status + " & " + Num(rmdb_MEDIUM_UNRELIABLE) + ") != 0");
    terms.push_back("NOT " + has);
    return Adjust(a_m + ".pool_key", a_sign, terms);
}

// What the volume row a_v (OLD or NEW) gives its medium's pool. Where a_edge holds, the row is
// also the medium's first volume (a_sign "+") or was its last ("-"): the medium turns from
// uninitialised to good (when its status is) or back.
std::string OneVolume(const std::string& a_v, const char* a_sign, const std::string& a_edge)
{
    const auto ofMedium = [&](const char* a_col)
    {
        return "(SELECT " + std::string(a_col) + " FROM medium WHERE medium_key = " + a_v +
               ".medium_key)";
    };
    std::vector<std::string> terms = VolumeTerms(a_v, ofMedium("idx_sys_vol"));
    const std::string edge = a_edge +
                             " AND (SELECT COUNT(*) FROM medium_vol WHERE medium_key = " + a_v +
                             ".medium_key) = " + (a_sign[0] == '+' ? "1" : "0");
    const uint32_t bad = rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_UNRELIABLE;
    terms.push_back("CASE WHEN " + edge + " AND (" + ofMedium("status") + " & " + Num(bad) +
                    ") = 0 THEN 1 ELSE 0 END");
    terms.push_back("0");
    terms.push_back("0");
    terms.push_back("CASE WHEN " + edge + " THEN -1 ELSE 0 END");
    return Adjust(ofMedium("pool_key"), a_sign, terms);
}

std::string SchemaV6()
{
    std::string cols;
    for (const char* c : s_figureColumns)
        cols += std::string(",\n  ") + c + " INTEGER NOT NULL DEFAULT 0";
    const std::string volChange = "OLD.medium_key != NEW.medium_key";
    return "CREATE TABLE IF NOT EXISTS pool_figures (\n"
           "  pool_key INTEGER PRIMARY KEY REFERENCES media_pool(pool_key) ON DELETE CASCADE" +
           cols +
           "\n);\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_pool_in AFTER INSERT ON media_pool BEGIN\n"
           "INSERT INTO pool_figures(pool_key) VALUES (NEW.pool_key);\nEND;\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_pool_out AFTER DELETE ON media_pool BEGIN\n"
           "DELETE FROM pool_figures WHERE pool_key = OLD.pool_key;\nEND;\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_medium_in AFTER INSERT ON medium BEGIN\n" +
           WholeMedium("NEW", "+") +
           "END;\n"
           // Its volumes go first, each taking off its share while the medium row is there.
           "CREATE TRIGGER IF NOT EXISTS pool_figures_medium_out BEFORE DELETE ON medium BEGIN\n"
           "DELETE FROM medium_vol WHERE medium_key = OLD.medium_key;\n" +
           WholeMedium("OLD", "-") +
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_medium_change AFTER UPDATE OF pool_key, "
           "status, "
           "idx_sys_vol ON medium BEGIN\n" +
           WholeMedium("OLD", "-") + WholeMedium("NEW", "+") +
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_vol_in AFTER INSERT ON medium_vol BEGIN\n" +
           OneVolume("NEW", "+", "1") +
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_vol_out AFTER DELETE ON medium_vol BEGIN\n" +
           OneVolume("OLD", "-", "1") +
           "END;\n"
           "CREATE TRIGGER IF NOT EXISTS pool_figures_vol_change AFTER UPDATE OF medium_key, "
           "vol_nr, status, "
           "vol_used, vol_size, end_of_data ON medium_vol BEGIN\n" +
           OneVolume("OLD", "-", volChange) + OneVolume("NEW", "+", volChange) +
           "END;\n"
           // The figures of the rows already there.
           "INSERT OR IGNORE INTO pool_figures(pool_key) SELECT pool_key FROM media_pool;\n"
           "UPDATE pool_figures SET (data_size, data_avail, end_of_data, sys_size, sys_avail, "
           "good, unusable, unreliable, uninit) = (" +
           rm_PoolFiguresScan("pool_figures.pool_key") + ");\n";
}

// Version 7: the queue's grants from the allocation to the release, written in the allocation's
// own transaction, so that a restart knows who holds a drive or medium before its agent does.
const char* const s_schemaV7 = R"SQL(
CREATE TABLE IF NOT EXISTS res_grant (
  grant_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  res_num INTEGER NOT NULL DEFAULT 0,
  job_ior TEXT NOT NULL DEFAULT '',
  drive_key INTEGER NOT NULL DEFAULT 0,
  medium_key INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS res_grant_job ON res_grant(job_id, res_num);
CREATE INDEX IF NOT EXISTS res_grant_drive ON res_grant(drive_key);
CREATE INDEX IF NOT EXISTS res_grant_medium ON res_grant(medium_key);
)SQL";

// Version 8: the job type and partition of each grant, so that a restart counts a kept grant in
// the queue's drive counters as its allocation did. Rows of version 7 have type 0 (unknown).
// The columns are added by AddGrantColumns, which leaves a table that has them as it is.
const char* const s_schemaV8 = "-- job type and partition of the grants: AddGrantColumns";

// Version 9: grants of cloud volumes. The column is added in code (CloudGrantColumn): ALTER
// TABLE cannot skip a column that is there.
const char* const s_schemaV9 = "-- the grants' cloud volume: CloudGrantColumn";

// Adds a_column (with its declaration) to a_table unless the table has it: ALTER TABLE cannot
// skip a column that is there. The names are our own constants.
void AddColumn(rm_SqlDB& a_db, const std::string& a_table, const std::string& a_column,
               const std::string& a_decl)
{
    bool have = false;
    {
        rm_Stmt st(a_db, "SELECT 1 FROM pragma_table_info(:t) WHERE name = :c");
        st.Bind(":t", a_table).Bind(":c", a_column);
        have = st.Step();
    }
    if (!have)
    {
        a_db.Exec(("ALTER TABLE " + a_table + " ADD COLUMN " + a_column + " " + a_decl).c_str());
    }
}

void AddGrantColumns(rm_SqlDB& a_db)
{
    AddColumn(a_db, "res_grant", "job_type", "INTEGER NOT NULL DEFAULT 0");
    AddColumn(a_db, "res_grant", "part_name", "TEXT NOT NULL DEFAULT ''");
}

void CloudGrantColumn(rm_SqlDB& a_db)
{
    AddColumn(a_db, "res_grant", "cloud_vol_key", "INTEGER NOT NULL DEFAULT 0");
}

// Version 10: the grants a job's release ended, kept with the run that ended them (1: this run,
// 0: an earlier one), so that a release retried after a restart is known from the catalogue as
// given back already and is neither released nor counted again.
const char* const s_schemaV10 = R"SQL(
CREATE TABLE IF NOT EXISTS res_grant_end (
  end_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  res_num INTEGER NOT NULL DEFAULT 0,
  drive_key INTEGER NOT NULL DEFAULT 0,
  medium_key INTEGER NOT NULL DEFAULT 0,
  this_run INTEGER NOT NULL DEFAULT 1,
  ended_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS res_grant_end_job ON res_grant_end(job_id, res_num);
CREATE INDEX IF NOT EXISTS res_grant_end_time ON res_grant_end(ended_at);
)SQL";

// Version 11: end marks of cloud volumes' grants (the column is added by CloudEndColumn), so that
// a cloud connection's release retried after a restart is known as given back too.
const char* const s_schemaV11 = "-- the end marks' cloud volume: CloudEndColumn";

void CloudEndColumn(rm_SqlDB& a_db)
{
    AddColumn(a_db, "res_grant_end", "cloud_vol_key", "INTEGER NOT NULL DEFAULT 0");
}

// Version 12: the mark of an agent its job gave back while the agent did not answer (the
// column is added by GivenBackColumn), so that a later restart ends it once it answers.
const char* const s_schemaV12 = "-- the agents' given-back mark: GivenBackColumn";

void GivenBackColumn(rm_SqlDB& a_db)
{
    AddColumn(a_db, "agent_daemon", "given_back", "INTEGER NOT NULL DEFAULT 0");
}

// Version 13: the jobs' disk-buffer reservations, so that a restart forgets none a live job may
// still hold (sizes and job ids are 64-bit unsigned, stored as the column's bits).
const char* const s_schemaV13 = R"SQL(
CREATE TABLE IF NOT EXISTS disk_buf_res (
  res_id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  size INTEGER NOT NULL,
  job_type INTEGER NOT NULL DEFAULT 0,
  reserved_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS disk_buf_res_job ON disk_buf_res(job_id);
)SQL";

// The step that takes the file from version a_v to version a_v + 1.
const std::string& Upgrade(int a_v)
{
    static const std::string s_upgrades[] = {
        s_schemaV1, s_schemaV2, s_schemaV3,  s_schemaV4,  s_schemaV5,  SchemaV6(), s_schemaV7,
        s_schemaV8, s_schemaV9, s_schemaV10, s_schemaV11, s_schemaV12, s_schemaV13};
    static_assert(sizeof(s_upgrades) / sizeof(s_upgrades[0]) == rm_SCHEMA_VERSION,
                  "one upgrade step per schema version");
    return s_upgrades[a_v];
}

} // namespace

std::string rm_PoolFiguresScan(const std::string& a_pool)
{
    const uint32_t bad = rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_UNRELIABLE;
    const std::string ofPool = "SELECT COUNT(*) FROM medium x WHERE x.pool_key = " + a_pool;
    const std::string hasVol =
        "EXISTS (SELECT 1 FROM medium_vol y WHERE y.medium_key = x.medium_key)";
    std::string sums;
    for (const std::string& t : VolumeTerms("v", "m.idx_sys_vol"))
        sums += "COALESCE(SUM(" + t + "), 0), ";
    return "SELECT " + sums + "(" + ofPool + " AND (x.status & " + Num(bad) + ") = 0 AND " +
           hasVol + "), (" + ofPool + " AND (x.status & " + Num(rmdb_MEDIUM_UNUSABLE) +
           ") != 0), (" + ofPool + " AND (x.status & " + Num(rmdb_MEDIUM_UNRELIABLE) +
           ") != 0), (" + ofPool + " AND NOT " + hasVol +
           ") FROM medium m JOIN medium_vol v ON v.medium_key = m.medium_key WHERE m.pool_key = " +
           a_pool;
}

int rm_SchemaVersion(rm_SqlDB& a_db)
{
    rm_Stmt st(a_db, "PRAGMA user_version");
    return st.Step() ? static_cast<int>(st.Int(0)) : 0;
}

void rm_SchemaUpgrade(rm_SqlDB& a_db)
{
    rm_Transaction tx(a_db);
    int version = rm_SchemaVersion(a_db);
    if (version > rm_SCHEMA_VERSION)
    {
        rmdb_RaiseDBError("Database " + a_db.Path() + " has schema version " +
                          std::to_string(version) + ", newer than this program's " +
                          std::to_string(rm_SCHEMA_VERSION));
    }
    for (int v = version; v < rm_SCHEMA_VERSION; ++v)
    {
        a_db.Exec(Upgrade(v).c_str());
        if (v + 1 == 4)
        {
            ResealSecrets(a_db);
        }
        if (v + 1 == 8)
        {
            AddGrantColumns(a_db);
        }
        if (v + 1 == 9)
        {
            CloudGrantColumn(a_db);
        }
        if (v + 1 == 11)
        {
            CloudEndColumn(a_db);
        }
        if (v + 1 == 12)
        {
            GivenBackColumn(a_db);
        }
        // PRAGMA takes no bound parameter; the value is our own constant.
        a_db.Exec(("PRAGMA user_version=" + std::to_string(v + 1)).c_str());
    }
    tx.Commit();
}
