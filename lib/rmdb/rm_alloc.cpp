/*
 * Joins media and drives with their libraries, slots and pools, picks a drive by status bits, and
 * writes the choice back to the database. A caller finds the medium, passes it to Check for a
 * refusal reason, gets a drive from ChooseDrive and hands both to Grant. The state they share is
 * in the tables: the in-use bits of drive and medium, and the res_grant and agent_daemon rows that
 * say who holds them. Nothing here opens a transaction, so choice and Grant must run inside one of
 * the caller's, or two callers could pick the same drive.
 */
#include "rm_alloc.h"

#include <algorithm>
#include <array>

#include "log.h"
#include "rm_dberror.h"

namespace rm_alloc
{

namespace
{

// The LEFT JOINs keep a medium that has no library, slot or pool, and COALESCE turns the missing
// columns into 0 or ''. The column order is a contract with ReadMedium, which reads by position.
// The trailing space lets callers append their WHERE clause directly.
const char* const s_mediumSql =
    "SELECT m.medium_key, m.barcode, m.barcode2, m.status, COALESCE(m.library_key, 0), "
    "COALESCE(l.name, ''), "
    "COALESCE(l.host, ''), COALESCE(l.status, 0), COALESCE(m.slot_key, 0), COALESCE(s.slot_addr, "
    "''), "
    "COALESCE(s.slot_type, 0), COALESCE(m.drive_key, 0), m.medium_type, m.block_size, "
    "COALESCE(m.pool_key, 0), "
    "COALESCE(m.set_key, 0), COALESCE(p.pool_type, 0) "
    "FROM medium m LEFT JOIN library l ON l.library_key = m.library_key "
    "LEFT JOIN slot s ON s.slot_key = m.slot_key "
    "LEFT JOIN media_pool p ON p.pool_key = m.pool_key ";

} // namespace

const char* MediumSql()
{
    return s_mediumSql;
}

// Needs a statement already stepped onto a row of s_mediumSql. A column inserted in the middle of
// that select shifts every index after it.
Medium ReadMedium(const rm_Stmt& st)
{
    Medium m;
    m.key = st.Int(0);
    m.barcode = st.Text(1);
    m.barcode2 = st.Text(2);
    m.status = st.Int(3);
    m.libraryKey = st.Int(4);
    m.libraryName = st.Text(5);
    m.libraryHost = st.Text(6);
    m.libraryStatus = st.Int(7);
    m.slotKey = st.Int(8);
    m.slotAddr = st.Text(9);
    m.slotType = st.Int(10);
    m.driveKey = st.Int(11);
    m.mediumType = st.Int(12);
    m.blockSize = st.Int(13);
    m.poolKey = st.Int(14);
    m.setKey = st.Int(15);
    m.poolType = st.Int(16);
    return m;
}

namespace
{

// A drive's load is found from the medium side, through m.drive_key. An empty drive still yields
// its row, with loadedKey 0. ReadDrive depends on this column order.
const char* const s_driveSql = "SELECT d.drive_key, d.name, d.drive_index, d.status, "
                               "COALESCE(d.library_key, 0), d.media_family, "
                               "COALESCE(m.medium_key, 0), COALESCE(m.status, 0), "
                               "COALESCE(m.barcode, ''), COALESCE(m.barcode2, ''), "
                               "COALESCE(s.slot_addr, ''), COALESCE(s.slot_type, 0) "
                               "FROM drive d LEFT JOIN medium m ON m.drive_key = d.drive_key "
                               "LEFT JOIN slot s ON s.slot_key = m.slot_key ";

Drive ReadDrive(const rm_Stmt& st)
{
    Drive d;
    d.key = st.Int(0);
    d.name = st.Text(1);
    d.index = st.Text(2);
    d.status = st.Int(3);
    d.libraryKey = st.Int(4);
    d.family = st.Int(5);
    d.loadedKey = st.Int(6);
    d.loadedStatus = st.Int(7);
    d.loadedBarcode = st.Text(8);
    d.loadedBarcode2 = st.Text(9);
    d.loadedSlotAddr = st.Text(10);
    d.loadedSlotType = st.Int(11);
    return d;
}

// Either bit alone rules the drive out. The state of a medium inside the drive is not looked at
// here.
bool Free(const Drive& a_d)
{
    return (a_d.status & (dst_IN_USE | dst_UNAVAILABLE)) == 0;
}

// An empty key list matches nothing, so no drive can be chosen with it.
bool Reserved(const rm_LibKeys_t& a_keys, int64_t a_lib)
{
    return std::find(a_keys.begin(), a_keys.end(), static_cast<int32_t>(a_lib)) != a_keys.end();
}

std::optional<Drive> DriveByKey(rm_SqlDB& a_db, int64_t a_key)
{
    std::string sql = std::string(s_driveSql) + "WHERE d.drive_key = :k";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":k", a_key);
    if (!st.Step())
    {
        return std::nullopt;
    }
    return ReadDrive(st);
}

} // namespace

std::optional<Medium> MediumByKey(rm_SqlDB& a_db, int64_t a_key)
{
    std::string sql = std::string(s_mediumSql) + "WHERE m.medium_key = :k";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":k", a_key);
    if (!st.Step())
    {
        return std::nullopt;
    }
    return ReadMedium(st);
}

// Compares the first barcode only; barcode2 is not searched.
std::optional<Medium> MediumByBarcode(rm_SqlDB& a_db, const std::string& a_bc)
{
    std::string sql = std::string(s_mediumSql) + "WHERE m.barcode = :b";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":b", a_bc);
    if (!st.Step())
    {
        return std::nullopt;
    }
    return ReadMedium(st);
}

std::optional<Medium> MediumOf(rm_SqlDB& a_db, const rm_Resource_t& a_res)
{
    // The key wins over the barcode. A positive key that matches no row gives nothing, even when
    // the record also carries a barcode.
    if (a_res.mediumKey > 0)
    {
        return MediumByKey(a_db, a_res.mediumKey);
    }
    if (!a_res.barcode.empty())
    {
        return MediumByBarcode(a_db, a_res.barcode);
    }
    return std::nullopt;
}

bool IsOffline(const Medium& a_m)
{
    return rmdb_IsOffline(a_m.libraryKey, a_m.driveKey, a_m.status, a_m.libraryStatus);
}

// The order decides which reason is reported. A medium both unusable and in use gives r_UNUSABLE,
// or r_BUSY when a_includeUnusable skips the middle test. Offline comes first and cannot be
// waived.
Reason Check(const Medium& a_m, bool a_includeUnusable)
{
    if (IsOffline(a_m))
    {
        return r_OFFLINE;
    }
    if (!a_includeUnusable && (a_m.status & rmdb_MEDIUM_UNUSABLE) != 0)
    {
        return r_UNUSABLE;
    }
    if ((a_m.status & rmdb_MEDIUM_IN_USE) != 0)
    {
        return r_BUSY;
    }
    return r_OK;
}

// Judges drives only; whether the medium itself may be taken is left to Check.
std::optional<Drive> ChooseDrive(rm_SqlDB& a_db, const rm_LibKeys_t& a_libKeys, const Medium& a_m,
                                 bool a_loadedOnly, Reason& a_why)
{
    // Set up front so that each early return already carries the reason; the two successful paths
    // overwrite it.
    a_why = r_NO_DRIVE;
    if (a_m.driveKey != 0)
    {
        // Loaded first: the drive that holds the medium, or nothing while that drive is busy.
        std::optional<Drive> d = DriveByKey(a_db, a_m.driveKey);
        if (d && Free(*d) && Reserved(a_libKeys, d->libraryKey))
        {
            a_why = r_OK;
            return d;
        }
        // No fall-through to the search below: a medium sitting in one drive cannot be loaded into
        // another.
        return std::nullopt;
    }
    if (a_loadedOnly || !Reserved(a_libKeys, a_m.libraryKey))
    {
        return std::nullopt;
    }
    // Family 0 on either side matches anything: medium type 31 has family 3 and fits drives of
    // family 3 or 0. The IS NOT NULL term sorts as 0 for an empty drive and 1 for a loaded one, so
    // empty drive 7 is taken before drive 2 with an idle medium. A drive whose medium is in use is
    // left out, because that medium could not be unloaded.
    std::string sql = std::string(s_driveSql) +
                      "WHERE d.library_key = :l AND (d.status & :busy) = 0 "
                      "AND (d.media_family = 0 OR :f = 0 OR d.media_family = :f) "
                      "AND (m.medium_key IS NULL OR (m.status & :inuse) = 0) "
                      "ORDER BY (m.medium_key IS NOT NULL), d.drive_key LIMIT 1";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":l", a_m.libraryKey)
        .Bind(":busy", dst_IN_USE | dst_UNAVAILABLE)
        .Bind(":f", a_m.Family());
    st.Bind(":inuse", rmdb_MEDIUM_IN_USE);
    if (!st.Step())
    {
        return std::nullopt;
    }
    a_why = r_OK;
    return ReadDrive(st);
}

std::optional<Drive> AnyFreeDrive(rm_SqlDB& a_db, const rm_LibKeys_t& a_libKeys)
{
    // The library list is applied to the rows afterwards, so the select has no LIMIT; the first
    // row that passes has the lowest key.
    std::string sql = std::string(s_driveSql) + "WHERE (d.status & :busy) = 0 ORDER BY d.drive_key";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":busy", dst_IN_USE | dst_UNAVAILABLE);
    while (st.Step())
    {
        Drive d = ReadDrive(st);
        if (Reserved(a_libKeys, d.libraryKey))
        {
            return d;
        }
    }
    return std::nullopt;
}

// Also gives 0 when every volume of the medium is full.
int64_t OpenVolume(rm_SqlDB& a_db, int64_t a_mediumKey)
{
    rm_Stmt st(a_db, "SELECT vol_nr FROM medium_vol WHERE medium_key = :k AND (status & :f) = 0 "
                     "ORDER BY vol_nr LIMIT 1");
    st.Bind(":k", a_mediumKey).Bind(":f", mvst_FULL);
    return st.Step() ? st.Int(0) : 0;
}

int64_t ScratchTypeFor(int64_t a_poolType)
{
    switch (a_poolType)
    {
    case 1: // regular
    case 2: // backup
    case 6: // regular template
        return 4;
    case 3: // WORM
    case 7: // WORM template
        return 5;
    case 8: // CWO
    case 10:
        return 9;
    // The scratch types 4, 5 and 9 end here too, so a scratch pool does not draw from another one.
    default:
        return 0;
    }
}

// With a null a_m only a drive is granted: the medium fields of the record stay as the caller set
// them and no medium is marked.
void Grant(rm_SqlDB& a_db, const rm_GrantHolder_t& a_holder, rm_Resource_t& a_res,
           const Medium* a_m, const Drive& a_d)
{
    a_res.driveKey = static_cast<int32_t>(a_d.key);
    a_res.driveIndex = a_d.index;
    {
        rm_Stmt st(a_db, "SELECT host, control_device FROM drive_host WHERE drive_name = :d ORDER "
                         "BY rowid LIMIT 1");
        // The host row with the lowest rowid counts. Without a row the host fields keep their
        // earlier values.
        st.Bind(":d", a_d.name);
        if (st.Step())
        {
            a_res.driveHost = st.Text(0);
            a_res.driveCtrlDevice = st.Text(1);
        }
    }
    {
        rm_Stmt st(a_db, "SELECT name, host FROM library WHERE library_key = :k");
        st.Bind(":k", a_d.libraryKey);
        if (st.Step())
        {
            a_res.libraryName = st.Text(0);
            a_res.libraryHost = st.Text(1);
        }
    }
    // The OR adds the in-use bit and keeps the other status bits.
    rm_Stmt(a_db, "UPDATE drive SET status = status | :b WHERE drive_key = :k")
        .Bind(":b", dst_IN_USE)
        .Bind(":k", a_d.key)
        .Run();
    if (a_m)
    {
        a_res.mediumKey = static_cast<int32_t>(a_m->key);
        a_res.barcode = a_m->barcode;
        a_res.barcode2 = a_m->barcode2;
        a_res.blockSize = static_cast<uint32_t>(a_m->blockSize);
        a_res.mediumFamily = static_cast<uint32_t>(a_m->Family());
        a_res.mediaSetKey = static_cast<int32_t>(a_m->setKey);
        // If medium 12 lies in a slot and drive 3 holds medium 7, load is true and the unload
        // fields describe medium 7. If medium 12 is already in drive 3, load is false and the slot
        // fields stay untouched.
        a_res.load = a_m->driveKey != a_d.key;
        if (a_res.load)
        {
            a_res.loadSlotAddr = a_m->slotAddr;
            a_res.loadSlotType = static_cast<uint32_t>(a_m->slotType);
        }
        if (a_res.load && a_d.loadedKey != 0)
        {
            a_res.unloadBarcode = a_d.loadedBarcode;
            a_res.unloadBarcode2 = a_d.loadedBarcode2;
            a_res.unloadSlotAddr = a_d.loadedSlotAddr;
            a_res.unloadSlotType = static_cast<uint32_t>(a_d.loadedSlotType);
        }
        // The caller sets the volume number beforehand; 0 means no volume is wanted.
        if (a_res.medVolNr != 0)
        {
            rm_Stmt st(a_db, "SELECT vol_id, vol_type, end_of_data FROM medium_vol WHERE "
                             "medium_key = :k AND vol_nr = :n");
            st.Bind(":k", a_m->key).Bind(":n", a_res.medVolNr);
            if (st.Step())
            {
                a_res.medVolId = st.Text(0);
                a_res.medVolType = static_cast<uint32_t>(st.Int(1));
                a_res.medEODPos = static_cast<uint32_t>(st.Int(2));
            }
        }
        rm_Stmt(a_db, "UPDATE medium SET status = status | :b WHERE medium_key = :k")
            .Bind(":b", rmdb_MEDIUM_IN_USE)
            .Bind(":k", a_m->key)
            .Run();
    }
    a_res.resAllocated = true;
    // Comes last because it reads driveKey and mediumKey from the filled record.
    RecordGrant(a_db, a_holder, a_res);
}

void RecordGrant(rm_SqlDB& a_db, const rm_GrantHolder_t& a_holder, const rm_Resource_t& a_res)
{
    if (a_holder.jobID == 0)
    {
        return;
    }
    const int64_t job = static_cast<int64_t>(a_holder.jobID);
    // Inserted before any old hold is dropped, so that DropAgentHold counts the new grant as a
    // holder.
    rm_Stmt(a_db, "INSERT INTO res_grant(job_id, res_num, job_ior, drive_key, medium_key, "
                  "job_type, part_name) VALUES (:j, :r, :i, :d, :m, :t, :p)")
        .Bind(":j", job)
        .Bind(":r", a_res.resNum)
        .Bind(":i", a_holder.jobIOR)
        .Bind(":d", a_res.driveKey)
        .Bind(":m", a_res.mediumKey)
        .Bind(":t", a_holder.jobType)
        .Bind(":p", a_holder.partName)
        .Run();
    // The agent already serving this job resource (an exchange) holds the new grant.
    std::vector<std::array<int64_t, 2>> rows;
    {
        // The old keys must be read before the UPDATE below overwrites them.
        rm_Stmt st(a_db, "SELECT drive_key, medium_key FROM agent_daemon WHERE job_id = :j AND "
                         "res_num = :r");
        st.Bind(":j", job).Bind(":r", a_res.resNum);
        while (st.Step())
        {
            rows.push_back({st.Int(0), st.Int(1)});
        }
    }
    rm_Stmt(a_db, "UPDATE agent_daemon SET drive_key = :d, medium_key = :m WHERE job_id = :j AND "
                  "res_num = :r")
        .Bind(":d", a_res.driveKey)
        .Bind(":m", a_res.mediumKey)
        .Bind(":j", job)
        .Bind(":r", a_res.resNum)
        .Run();
    // If the agent goes from drive 3 with medium 12 to drive 3 with medium 15, drive 3 is still
    // named and stays in use, while medium 12 loses its mark unless another row names it.
    for (const auto& r : rows)
    {
        DropAgentHold(a_db, r[0], r[1]);
    }
}

// The in-use mark is one bit shared by all holders, not a counter, so it may be cleared only after
// the rows naming the key have been counted.
void DropAgentHold(rm_SqlDB& a_db, int64_t a_oldDrive, int64_t a_oldMedium)
{
    struct Held
    {
        const char* column;
        const char* clear;
        uint32_t bit;
        int64_t key;
    };
    // Both tables use the same column names, so one query text serves drive and medium.
    const Held held[] = {
        {"drive_key", "UPDATE drive SET status = status & ~:b WHERE drive_key = :k", dst_IN_USE,
         a_oldDrive},
        {"medium_key", "UPDATE medium SET status = status & ~:b WHERE medium_key = :k",
         rmdb_MEDIUM_IN_USE, a_oldMedium},
    };
    for (const Held& h : held)
    {
        // Zero or less means the agent held none of this kind.
        if (h.key <= 0)
        {
            continue;
        }
        const std::string named = std::string("SELECT (SELECT COUNT(*) FROM res_grant WHERE ") +
                                  h.column + " = :k) + (SELECT COUNT(*) FROM agent_daemon WHERE " +
                                  h.column + " = :k)";
        rm_Stmt st(a_db, named.c_str());
        // One bind fills both uses of :k, since SQLite treats equal names as one parameter.
        st.Bind(":k", h.key);
        if (st.Step() && st.Int(0) == 0)
        {
            rm_Stmt(a_db, h.clear).Bind(":b", h.bit).Bind(":k", h.key).Run();
        }
    }
}

} // namespace rm_alloc
