// An inventory answer taken into the catalogue (rules in README.md, "Inventory matching"), and
// the media search.
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "cmn_global.h"
#include "log.h"
#include "rm_alloc.h"
#include "rm_map.h"
#include "rmdb.h"
#include "zyn_errorcode.h"

using namespace rm_map;

namespace
{

// Used by both the inventory matching and the search summary, so the two agree on which media
// count as backup media.
constexpr int64_t s_backupPoolType = 2;

// The element types of an inventory answer. The storage and import/export values are also compared
// with slot.slot_type through m_slots, so they must equal what that column stores. A transport
// element matches neither a slot nor a drive.
enum ElemType : int64_t
{
    et_TRANSPORT = 1,
    et_STORAGE = 2,
    et_IMPEXP = 3,
    et_DRIVE = 4
};

using rm_alloc::Medium;

// The medium a label names: its first barcode, else (the other side up) the lowest-key medium
// with it as second barcode.
std::optional<Medium> MediumOfLabel(rm_SqlDB& a_db, const std::string& a_bc)
{
    std::optional<Medium> m = rm_alloc::MediumByBarcode(a_db, a_bc);
    if (m)
    {
        return m;
    }
    std::string sql =
        std::string(rm_alloc::MediumSql()) + "WHERE m.barcode2 = :b ORDER BY m.medium_key LIMIT 1";
    rm_Stmt st(a_db, sql.c_str());
    st.Bind(":b", a_bc);
    if (!st.Step())
    {
        return std::nullopt;
    }
    return rm_alloc::ReadMedium(st);
}

// The name of the partition a pool belongs to ("" when none).
std::string PartitionOfPool(rm_SqlDB& a_db, int64_t a_pool)
{
    // The inner join yields no row for an unknown pool or one without a partition, and both end as
    // the empty name.
    rm_Stmt st(a_db, "SELECT pt.name FROM media_pool p JOIN partition pt ON pt.uuid = p.part_uuid "
                     "WHERE p.pool_key = :p");
    st.Bind(":p", a_pool);
    return st.Step() ? st.Text(0) : std::string();
}

bool NoLabel(const std::string& a_bc)
{
    // An empty barcode counts as no label too, since there is no character to find.
    return a_bc.find_first_not_of(" \t") == std::string::npos;
}

bool IsCleaning(const std::string& a_bc)
{
    return a_bc.compare(0, 3, "CLN") == 0;
}

void SlotBadBarcode(rm_SqlDB& a_db, int64_t a_slot, bool a_bad)
{
    // Sets or clears this one bit and leaves the slot's other status bits alone.
    rm_Stmt st(a_db, a_bad ? "UPDATE slot SET status = status | :b WHERE slot_key = :s"
                           : "UPDATE slot SET status = status & ~:b WHERE slot_key = :s");
    st.Bind(":b", slst_BAD_BARCODE).Bind(":s", a_slot).Run();
}

// A backup medium holds a backup when one of its volumes holds data.
bool HoldsData(rm_SqlDB& a_db, int64_t a_key)
{
    // Any one of the three signs on any volume is enough: used bytes, an end-of-data position or
    // the full mark.
    return Scalar(a_db,
                  "SELECT COUNT(*) FROM medium_vol WHERE medium_key = :k "
                  "AND (vol_used > 0 OR end_of_data > 0 OR (status & :full) != 0)",
                  [&](rm_Stmt& st) { st.Bind(":k", a_key).Bind(":full", mvst_FULL); }) > 0;
}

// The identity the matching's debug lines carry.
const log_FunctionID s_fnID_("Match", "rm_InventoryMatch", __FILE__, __LINE__);

// One library's inventory answer matched against its slots, drives and media.
class rm_InventoryMatch
{
public:
    rm_InventoryMatch(rm_SqlDB& a_db, const std::string& a_lib) : m_db(a_db), m_libName(a_lib) {}

    // Loads what the catalogue knows, classifies every element, then writes the places and takes
    // the missing media offline. Classification has to be complete before the first Place, which
    // asks which slots are claimed or hold something unlabelled. The object serves a single run,
    // as its containers are not emptied, and the four result lists are added to without being
    // cleared.
    void Run(const tlx::i_UpdateList_t& a_elems, rm_StringSeq_t& a_needsScan,
             rm_StringSeq_t& a_lacksBackup, rm_StringSet_t& a_nowOnline, rm_StringSet_t& a_trigMig)
    {
        m_lib = Scalar(m_db, "SELECT library_key FROM library WHERE name = :n",
                       [&](rm_Stmt& st) { st.Bind(":n", m_libName); });
        if (m_lib == 0)
        {
            rmdb_RaiseNotFound("Library '" + m_libName + "' not found");
        }
        // A library always has elements: an empty answer is a failed query, not an empty library,
        // and must not take every medium of the library offline.
        if (a_elems.length() == 0)
        {
            rmdb_RaiseError(ie_INVALID_ARG,
                            "Empty inventory answer for library '" + m_libName + "'");
        }
        LoadLayout();
        LoadPresent();
        for (CORBA::ULong i = 0; i < a_elems.length(); ++i)
        {
            Classify(a_elems[i]);
        }
        for (const Found& f : m_found)
        {
            Place(f, a_needsScan, a_lacksBackup, a_nowOnline, a_trigMig);
        }
        TakeOffline();
    }

private:
    // A medium the answer shows, with the catalogue's data from before this run's placing. Slot
    // and drive are both 0 when it lies in a transport element or at an address the catalogue does
    // not know.
    struct Found
    {
        Medium m;
        bool isNew = false;
        int64_t slot = 0;
        int64_t drive = 0;
    };

    void LoadLayout()
    {
        {
            rm_Stmt st(
                m_db,
                "SELECT slot_key, slot_addr, slot_type, status FROM slot WHERE library_key = :l");
            st.Bind(":l", m_lib);
            while (st.Step())
            {
                // The type belongs to the key, so a storage slot and an import/export slot may
                // share an address.
                m_slots[{st.Int(2), st.Text(1)}] = st.Int(0);
                m_libSlots.insert(st.Int(0));
                if ((st.Int(3) & slst_BAD_BARCODE) != 0)
                {
                    m_badSlots.insert(st.Int(0));
                }
            }
        }
        rm_Stmt st(
            m_db,
            "SELECT drive_key, drive_index FROM drive WHERE library_key = :l ORDER BY drive_key");
        st.Bind(":l", m_lib);
        while (st.Step())
        {
            // emplace keeps the first entry, so if two drives share an index the one with the
            // lowest key is used, thanks to the ORDER BY.
            m_drives.emplace(st.Text(1), st.Int(0));
        }
    }

    // The media the catalogue holds in this library (in a slot of it or in one of its drives).
    void LoadPresent()
    {
        // The second condition also catches media recorded in one of the library's drives whose
        // own library_key is empty or names another library.
        std::string sql = std::string(rm_alloc::MediumSql()) +
                          "WHERE m.library_key = :l OR m.drive_key IN (SELECT drive_key FROM drive "
                          "WHERE library_key = :l)";
        rm_Stmt st(m_db, sql.c_str());
        st.Bind(":l", m_lib);
        while (st.Step())
        {
            m_present.push_back(rm_alloc::ReadMedium(st));
            // The map stores positions in m_present, not pointers, so they stay valid while the
            // vector grows. For a repeated barcode the first medium read is kept.
            m_presentByBarcode.emplace(m_present.back().barcode, m_present.size() - 1);
        }
        // Selected by slot and not by the medium's library, so a medium that merely has its home
        // slot here is found as well and can be displaced in Place.
        rm_Stmt holders(m_db,
                        "SELECT medium_key, slot_key FROM medium "
                        "WHERE slot_key IN (SELECT slot_key FROM slot WHERE library_key = :l)");
        holders.Bind(":l", m_lib);
        while (holders.Step())
        {
            m_holders[holders.Int(1)].push_back(holders.Int(0));
        }
    }

    // Sorts one element of the answer: a repeated one is ignored, an empty one at most clears its
    // slot's bad-barcode mark, one without a label is remembered as occupied, and a labelled one
    // becomes a Found entry. Media positions are not written here, that is left to Place.
    void Classify(const tlx::i_SlotUpdate_t& a_e)
    {
        const std::string addr = Str(a_e.slot);
        const int64_t type = a_e.type;
        if (!m_elements.insert({type, addr}).second)
        {
            log_DBG_m(dbg_NORM, "Inventory of " << m_libName << ": element " << type << "/" << addr
                                                << " listed again, ignored");
            return;
        }
        int64_t slot = 0, drive = 0;
        if (type == et_STORAGE || type == et_IMPEXP)
        {
            // An address missing from the catalogue leaves slot at 0. A medium lying there still
            // counts as found, so it is not taken offline.
            auto it = m_slots.find({type, addr});
            slot = it == m_slots.end() ? 0 : it->second;
        }
        else if (type == et_DRIVE)
        {
            auto it = m_drives.find(addr);
            drive = it == m_drives.end() ? 0 : it->second;
        }
        const std::string bc = Str(a_e.barcode);
        const bool noLabel = a_e.isFull && NoLabel(bc);
        // Writes when the mark and the finding differ. A slot marked bad that is now empty or
        // readable loses the mark, a newly unreadable one gains it, and unchanged slots cost no
        // update.
        if (slot != 0 && noLabel != (m_badSlots.count(slot) != 0))
        {
            SlotBadBarcode(m_db, slot, noLabel);
        }
        if (!a_e.isFull)
        {
            return;
        }
        if (noLabel)
        {
            // Something lies there; whatever the catalogue records there stays.
            if (slot != 0)
            {
                // Keeps Place from giving this slot as a home to a medium found elsewhere, and
                // TakeOffline from removing the medium recorded in it.
                m_unlabelledSlots.insert(slot);
            }
            else if (drive != 0)
            {
                m_unlabelledDrives.insert(drive);
            }
            return;
        }
        Found f;
        // Most labels name media the catalogue already has in this library.
        auto known = m_presentByBarcode.find(bc);
        // The fallback searches the whole catalogue, so it finds media that are offline, in
        // another library or known by their second barcode.
        std::optional<Medium> m =
            known != m_presentByBarcode.end() ? m_present[known->second] : MediumOfLabel(m_db, bc);
        if (m)
        {
            f.m = *m;
        }
        else
        {
            // Inserted at once, so that the same label later in the answer finds this row through
            // MediumOfLabel and is stopped by m_placed, not inserted a second time.
            f.m = Insert(a_e, bc);
            f.isNew = true;
        }
        // A medium has one place per answer and the first one counts. The test is on the key, so
        // it also catches a medium listed once under each of its two barcodes.
        if (!m_placed.insert(f.m.key).second)
        {
            log_DBG_m(dbg_NORM, "Inventory of " << m_libName << ": barcode " << bc << " at " << addr
                                                << " seen before in this answer, ignored");
            return;
        }
        f.slot = slot;
        f.drive = drive;
        if (slot != 0)
        {
            // Marks the slot as really occupied by this medium, so that Place does not leave it as
            // home slot to another one that is in a drive.
            m_claimed.insert(slot);
        }
        m_found.push_back(f);
    }

    // A label the catalogue does not know: a new medium, to be scanned (cleaning media are not).
    Medium Insert(const tlx::i_SlotUpdate_t& a_e, const std::string& a_bc)
    {
        // The row gets its library here, but slot and drive are left to Place, which still sees
        // the library missing in this object and so writes the position.
        Medium m;
        m.barcode = a_bc;
        m.status = IsCleaning(a_bc) ? 0 : rmdb_MEDIUM_NEEDS_SCAN;
        rm_Stmt(m_db, "INSERT INTO medium (library_key, barcode, barcode2, serial_no, status, "
                      "last_ent_ejc_time) "
                      "VALUES (:l, :b, :b2, :sn, :st, :t)")
            .Bind(":l", m_lib)
            .Bind(":b", a_bc)
            .Bind(":b2", Str(a_e.barcode2))
            .Bind(":sn", Str(a_e.serialNum))
            .Bind(":st", m.status)
            .Bind(":t", static_cast<int64_t>(time(nullptr)))
            .Run();
        // Must be read before any other insert on this connection, as it names the latest inserted
        // row.
        m.key = m_db.LastInsertId();
        return m;
    }

    // Settles the medium's home slot, displaces other holders of that slot, writes the position if
    // it changed, and then adds the medium to the result lists. The decisions rest on the status
    // and position read during classification, not on a fresh read.
    void Place(const Found& a_f, rm_StringSeq_t& a_needsScan, rm_StringSeq_t& a_lacksBackup,
               rm_StringSet_t& a_nowOnline, rm_StringSet_t& a_trigMig)
    {
        const Medium& m = a_f.m;
        // A medium in a drive or the picker keeps its home slot while that slot is its own.
        int64_t slot = a_f.slot;
        // A medium in drive 3 with home slot 12 keeps 12 if that slot is in this library, no other
        // medium was found in it and nothing unlabelled lies there. Otherwise slot stays 0 and the
        // home slot is cleared.
        if (slot == 0 && m_libSlots.count(m.slotKey) != 0 && m_claimed.count(m.slotKey) == 0 &&
            m_unlabelledSlots.count(m.slotKey) == 0)
        {
            slot = m.slotKey;
        }
        if (slot != 0)
        {
            // A slot holds one medium: any other that had it as home slot loses it.
            std::vector<int64_t>& holders = m_holders[slot];
            for (int64_t other : holders)
            {
                if (other != m.key)
                {
                    rm_Stmt(m_db, "UPDATE medium SET slot_key = NULL WHERE medium_key = :k")
                        .Bind(":k", other)
                        .Run();
                }
            }
            // The list must follow the table, so that a later Place for the same slot displaces
            // the holder of now and not the earlier ones.
            holders.assign(1, m.key);
        }
        // The two differ for a medium that moved from another library: it has entered, so its
        // entry time is renewed, but it was not offline and is not reported as now online. A new
        // medium is neither, since Insert already stamped its time.
        const bool wasOffline = !a_f.isNew && m.libraryKey == 0 && m.driveKey == 0;
        const bool entered = !a_f.isNew && m.libraryKey != m_lib;
        // A medium found where the catalogue has it costs no update, which is the usual case when
        // an inventory is repeated.
        if (m.libraryKey != m_lib || m.slotKey != slot || m.driveKey != a_f.drive)
        {
            rm_Stmt st(m_db,
                       entered
                           ? "UPDATE medium SET library_key = :l, slot_key = :s, drive_key = :d, "
                             "last_ent_ejc_time = :t WHERE medium_key = :k"
                           : "UPDATE medium SET library_key = :l, slot_key = :s, drive_key = :d "
                             "WHERE medium_key = :k");
            st.Bind(":l", m_lib).Bind(":k", m.key);
            // No slot or drive is stored as NULL, not as 0; the search, for one, tests drive_key
            // with IS NOT NULL to tell whether a medium is online.
            slot != 0 ? st.Bind(":s", slot) : st.BindNull(":s");
            a_f.drive != 0 ? st.Bind(":d", a_f.drive) : st.BindNull(":d");
            // The :t placeholder exists only in the statement for entered media, so it must not be
            // bound for the other one.
            if (entered)
            {
                st.Bind(":t", static_cast<int64_t>(time(nullptr)));
            }
            st.Run();
        }

        // A medium in use is left out, as SummaryOf counts needing a scan while in use as scanning
        // already under way.
        if ((m.status & rmdb_MEDIUM_NEEDS_SCAN) != 0 && (m.status & rmdb_MEDIUM_IN_USE) == 0)
        {
            a_needsScan.push_back(m.barcode);
        }
        if (m.poolType == s_backupPoolType &&
            (m.status & (rmdb_MEDIUM_IN_USE | rmdb_MEDIUM_UNUSABLE)) == 0 &&
            !HoldsData(m_db, m.key))
        {
            a_lacksBackup.push_back(m.barcode);
        }
        if (wasOffline)
        {
            a_nowOnline.insert(m.barcode);
            // Only an open medium can name a partition here. Being a set, a_trigMig holds a
            // partition once however many of its media came online.
            std::string part =
                (m.status & rmdb_MEDIUM_OPEN) != 0 ? PartitionOfPool(m_db, m.poolKey) : "";
            if (!part.empty())
            {
                a_trigMig.insert(part);
            }
        }
    }

    // Media of the library the answer did not show have left it, unless an element without a
    // readable label stands where the catalogue has them: their drive (untouched), or their home
    // slot (then they lie there, out of the drive).
    void TakeOffline()
    {
        // Works on the list read before any placing. Example: a medium recorded in drive 3 with
        // home slot 12 is not shown, drive 3 is empty and slot 12 holds something unlabelled. It
        // then loses the drive and keeps the slot; were slot 12 empty too, it would go offline.
        for (const Medium& m : m_present)
        {
            if (m_placed.count(m.key) != 0 ||
                (m.driveKey != 0 && m_unlabelledDrives.count(m.driveKey) != 0))
            {
                continue;
            }
            if (m.slotKey != 0 && m_unlabelledSlots.count(m.slotKey) != 0)
            {
                if (m.driveKey != 0)
                {
                    rm_Stmt(m_db, "UPDATE medium SET drive_key = NULL WHERE medium_key = :k")
                        .Bind(":k", m.key)
                        .Run();
                }
                continue;
            }
            log_DBG_m(dbg_NORM, "Inventory of " << m_libName << ": medium " << m.barcode
                                                << " has left the library");
            // The offline request is cleared together with the position, as the departure has
            // fulfilled it; left set, it would still be there when the medium comes back.
            rm_Stmt(m_db,
                    "UPDATE medium SET library_key = NULL, slot_key = NULL, drive_key = NULL, "
                    "last_ent_ejc_time = :t, status = status & ~:off WHERE medium_key = :k")
                .Bind(":t", static_cast<int64_t>(time(nullptr)))
                .Bind(":off", rmdb_MEDIUM_OFFLINE_REQUESTED)
                .Bind(":k", m.key)
                .Run();
        }
    }

    rm_SqlDB& m_db;
    const std::string m_libName;
    int64_t m_lib = 0;
    // Slot key by element type and address.
    std::map<std::pair<int64_t, std::string>, int64_t> m_slots;
    // All slot keys of this library, to tell whether a medium's recorded home slot is here or in
    // another library.
    std::set<int64_t> m_libSlots;
    // Slots whose status has slst_BAD_BARCODE.
    std::set<int64_t> m_badSlots;
    // Drive key by drive index, which is the address a drive element carries.
    std::map<std::string, int64_t> m_drives;
    // The state before the matching. It is not refreshed, so TakeOffline skips media by m_placed
    // and not by their position here.
    std::vector<Medium> m_present;
    std::map<std::string, size_t> m_presentByBarcode;
    // The media whose home slot is a slot of this library, by slot.
    std::map<int64_t, std::vector<int64_t>> m_holders;
    std::set<std::pair<int64_t, std::string>> m_elements;
    // Keys of the media the answer showed. Filled while classifying, it serves there to drop
    // repeats and in TakeOffline to spare them.
    std::set<int64_t> m_placed;
    // Slots in which the answer showed a labelled medium.
    std::set<int64_t> m_claimed;
    std::set<int64_t> m_unlabelledSlots;
    std::set<int64_t> m_unlabelledDrives;
    std::vector<Found> m_found;
};

} // namespace

void dbo_InventoryUpdate::Run(rm_SqlDB& a_db)
{
    log_FUNC_CLS_m(dbo_InventoryUpdate, Run);
    rm_InventoryMatch(a_db, Arg<0>()).Run(Arg<1>(), Arg<2>(), Arg<3>(), Arg<4>(), Arg<5>());
}

namespace
{

// The one summary state of a medium, most pressing first.
tlx::i_MediaStatus_e SummaryOf(int64_t a_status, int64_t a_poolType, bool a_hasPool,
                               bool a_recovery)
{
    // The order of these tests is the ranking and the first match returns: a medium both unusable
    // and open is reported as unusable.
    if (a_status & rmdb_MEDIUM_UNUSABLE)
    {
        return tlx::i_ms_unusable;
    }
    if (a_status & rmdb_MEDIUM_UNRELIABLE)
    {
        return tlx::i_ms_unreliable;
    }
    if (a_status & rmdb_MEDIUM_CANNOT_UNLOCK)
    {
        return tlx::i_ms_cannotUnlock;
    }
    if (a_status & rmdb_MEDIUM_NEEDS_SCAN)
    {
        // The same bit gives two states, since a medium that needs a scan and is in use is the one
        // being scanned.
        return (a_status & rmdb_MEDIUM_IN_USE) ? tlx::i_ms_scanning : tlx::i_ms_needsScan;
    }
    if (a_recovery)
    {
        return tlx::i_ms_needsRecovery;
    }
    if (a_status & rmdb_MEDIUM_NOT_IN_POOL_LIBRARY)
    {
        return tlx::i_ms_requiresAttention;
    }
    // Stands before the closed and open tests, so a backup medium is shown as backup whatever
    // those two bits say.
    if (a_poolType == s_backupPoolType)
    {
        return tlx::i_ms_backup;
    }
    // A medium without a pool, or in a pool of one of these types, counts as spare even if it is
    // marked open or closed.
    if (!a_hasPool || a_poolType == 4 || a_poolType == 5 || a_poolType == 9)
    {
        return tlx::i_ms_spare;
    }
    if (a_status & rmdb_MEDIUM_CLOSED)
    {
        return tlx::i_ms_closed;
    }
    if (a_status & rmdb_MEDIUM_OPEN)
    {
        return tlx::i_ms_open;
    }
    // Reached by a medium in an ordinary pool that has none of the bits tested above.
    return tlx::i_ms_unknown;
}

} // namespace

// Lists the media that meet the location, status and date conditions, ordered by key. The inner
// select works out one row per medium, with the earliest volume start as opened and the latest
// volume close as closed, 0 when there is none, so that the outer conditions can use these values
// by name.
void dbo_NamespaceSearch::Run(rm_SqlDB& a_db)
{
    tlx::i_MediaInfo_v_t& out = Arg<0>();
    // Checked as a number: a value outside the enumeration may not be loaded as one.
    const uint32_t raw = Arg<1>();
    if (raw != tlx::i_ml_all && raw != tlx::i_ml_online && raw != tlx::i_ml_offline)
    {
        rmdb_RaiseError(ie_INVALID_ARG, "Unknown media location " + std::to_string(raw));
    }
    const tlx::i_MediaLocation_e loc = static_cast<tlx::i_MediaLocation_e>(raw);
    // A zero bound leaves its side of a range open; a range with a bound matches only media that
    // have that date.
    rm_Stmt st(
        a_db,
        "SELECT k, bc, part, pool, lib, slot, online, status, ptype, haspool, opened, closed, "
        "recovery FROM ("
        " SELECT m.medium_key AS k, m.barcode AS bc, COALESCE(pt.name, '') AS part, "
        "COALESCE(p.name, '') AS pool,"
        "  COALESCE(l.name, '') AS lib, COALESCE(s.slot_addr, '') AS slot,"
        "  (m.library_key IS NOT NULL OR m.drive_key IS NOT NULL) AS online, m.status AS status,"
        "  COALESCE(p.pool_type, 0) AS ptype, (p.pool_key IS NOT NULL) AS haspool,"
        "  COALESCE((SELECT MIN(v.init_time) FROM medium_vol v WHERE v.medium_key = m.medium_key"
        "   AND v.init_time != 0), 0) AS opened,"
        "  COALESCE((SELECT MAX(v.close_time) FROM medium_vol v WHERE v.medium_key = m.medium_key"
        "   AND v.close_time != 0), 0) AS closed,"
        "  EXISTS (SELECT 1 FROM medium_vol v WHERE v.medium_key = m.medium_key AND "
        "v.recovery_flag != 0)"
        "   AS recovery"
        " FROM medium m LEFT JOIN media_pool p ON p.pool_key = m.pool_key"
        " LEFT JOIN partition pt ON pt.uuid = p.part_uuid"
        " LEFT JOIN library l ON l.library_key = m.library_key"
        " LEFT JOIN slot s ON s.slot_key = m.slot_key)"
        " WHERE (:loc = 0 OR online = (:loc = 1)) AND (status & :mask) = :mask"
        " AND ((:os = 0 AND :oe = 0) OR (opened != 0 AND (:os = 0 OR opened >= :os) AND (:oe = 0 "
        "OR opened <= :oe)))"
        " AND ((:cs = 0 AND :ce = 0) OR (closed != 0 AND (:cs = 0 OR closed >= :cs) AND (:ce = 0 "
        "OR closed <= :ce)))"
        " ORDER BY k");
    // The query compares :loc with the literals 0 for all and 1 for online, so the enumeration's
    // values must stay in step with it. The mask asks for all of its bits: mask 5 matches status 7
    // but not 4, and mask 0 matches everything. With :os 100 and :oe 0, media opened at 100 or
    // later match, and those without an opening date do not.
    st.Bind(":loc", static_cast<int64_t>(loc))
        .Bind(":mask", Arg<2>())
        .Bind(":os", Arg<3>())
        .Bind(":oe", Arg<4>())
        .Bind(":cs", Arg<5>())
        .Bind(":ce", Arg<6>());
    // The number of hits is known only after the last step, so the rows are gathered here and the
    // sequence below is sized once.
    std::vector<tlx::i_MediaInfo_t> rows;
    while (st.Step())
    {
        tlx::i_MediaInfo_t r;
        r.mediakey = static_cast<CORBA::ULong>(st.Int(0));
        r.barcode = st.Text(1).c_str();
        r.archive = st.Text(2).c_str();
        r.pool = st.Text(3).c_str();
        r.library = st.Text(4).c_str();
        r.slot = st.Text(5).c_str();
        r.mediaLocation = st.Int(6) ? tlx::i_ml_online : tlx::i_ml_offline;
        r.mediaStatus = static_cast<CORBA::ULong>(st.Int(7));
        r.mediaPoolType = static_cast<CORBA::Long>(st.Int(8));
        // The summary is derived from the same status that mediaStatus returns in full, so a
        // caller can still see the bits a more pressing state hides.
        r.status = SummaryOf(st.Int(7), st.Int(8), st.Int(9) != 0, st.Int(12) != 0);
        r.dateOpened = static_cast<CORBA::Long>(st.Int(10));
        r.dateClosed = static_cast<CORBA::Long>(st.Int(11));
        rows.push_back(r);
    }
    // A fresh sequence: what the caller's held before is never read (it may be uninitialised).
    tlx::i_MediaInfo_v_t fresh;
    fresh.length(static_cast<CORBA::ULong>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i)
    {
        fresh[static_cast<CORBA::ULong>(i)] = rows[i];
    }
    out = fresh;
}
