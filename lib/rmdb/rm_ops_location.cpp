// Where media are: loads, unloads, ejection, entry, and moves between pools.
#include <ctime>

#include "rm_alloc.h"
#include "rm_maps.h"
#include "rmdb.h"

using namespace rm_map;

namespace
{

// Looks at the barcode column alone, so after a flip has swapped the two barcodes a medium is
// found under what used to be its second one.
int64_t MediumKeyOf(rm_SqlDB& a_db, const std::string& a_bc)
{
    return Resolve(a_db, RefLookup{"SELECT medium_key FROM medium WHERE barcode = :v", "Medium"},
                   a_bc);
}

// Moves the medium to the first pool of that type (lowest key).
void ToPoolOfType(rm_SqlDB& a_db, const std::string& a_bc, int64_t a_type, const char* a_what)
{
    int64_t key = MediumKeyOf(a_db, a_bc);
    // The order makes the choice repeatable when several pools share the type: with pools 4 and 9
    // of one type, 4 is taken. A result of 0 stands for no such pool, and the medium is then left
    // as it was.
    int64_t pool = Scalar(
        a_db, "SELECT pool_key FROM media_pool WHERE pool_type = :t ORDER BY pool_key LIMIT 1",
        [&](rm_Stmt& st) { st.Bind(":t", a_type); });
    if (pool == 0)
    {
        rmdb_RaiseNotFound(std::string(a_what) + " not found");
    }
    // One statement changes the pool and drops both the open and the closed bit, so the medium
    // doesn't carry its write state into the new pool. The other status bits stay, and the rows in
    // medium_vol are not touched.
    rm_Stmt(a_db, "UPDATE medium SET pool_key = :p, status = status & ~:o WHERE medium_key = :k")
        .Bind(":p", pool)
        .Bind(":o", rmdb_MEDIUM_OPEN | rmdb_MEDIUM_CLOSED)
        .Bind(":k", key)
        .Run();
}

} // namespace

void dbo_MediumLoaded::Run(rm_SqlDB& a_db)
{
    // The medium keeps its home slot while it is in the drive; flip swaps its two barcodes.
    int64_t lib = Resolve(a_db, s_libByName, Arg<0>());
    int64_t key = MediumKeyOf(a_db, Arg<1>());
    // The index counts within one library, so the lookup needs the library key as well; drive 1
    // may exist in several libraries.
    int64_t drive =
        Scalar(a_db, "SELECT drive_key FROM drive WHERE library_key = :l AND drive_index = :a",
               [&](rm_Stmt& st) { st.Bind(":l", lib).Bind(":a", Arg<2>()); });
    if (drive == 0)
    {
        rmdb_RaiseNotFound("Drive at " + Quoted(Arg<2>()) + " of library " + Quoted(Arg<0>()) +
                           " not found");
    }
    // Frees the drive of whatever other medium is still recorded in it, for instance when no
    // unload was reported. Without this two media would claim the same drive. The medium being
    // loaded is left out, so reporting the same load twice does no harm.
    rm_Stmt(a_db, "UPDATE medium SET drive_key = NULL WHERE drive_key = :d AND medium_key != :k")
        .Bind(":d", drive)
        .Bind(":k", key)
        .Run();
    // The right-hand sides of an SQL UPDATE read the row as it was before the statement, so the
    // swap needs no temporary value: barcodes A and B become B and A. Split into two statements,
    // it would leave the same barcode in both columns. After a flip, callers must name the medium
    // by its new first barcode.
    rm_Stmt st(a_db,
               Arg<3>()
                   ? "UPDATE medium SET drive_key = :d, library_key = :l, barcode = barcode2, "
                     "barcode2 = barcode WHERE medium_key = :k"
                   : "UPDATE medium SET drive_key = :d, library_key = :l WHERE medium_key = :k");
    st.Bind(":d", drive).Bind(":l", lib).Bind(":k", key).Run();
}

// Puts the medium into the slot named by the caller, which need not be the one it was loaded from.
// Slot and library are both looked up from the same library name, so the two keys written to the
// row agree with each other.
void dbo_MediumUnloaded::Run(rm_SqlDB& a_db)
{
    int64_t key = MediumKeyOf(a_db, Arg<1>());
    int64_t slot = SlotKeyOf(a_db, Arg<0>(), Arg<2>(), Arg<3>());
    int64_t lib = Resolve(a_db, s_libByName, Arg<0>());
    rm_Stmt(
        a_db,
        "UPDATE medium SET drive_key = NULL, slot_key = :s, library_key = :l WHERE medium_key = :k")
        .Bind(":s", slot)
        .Bind(":l", lib)
        .Bind(":k", key)
        .Run();
}

void dbo_MediumEjected::Run(rm_SqlDB& a_db)
{
    // Out of the library: no drive, slot or library; the drive it left is reported.
    int64_t key = MediumKeyOf(a_db, Arg<0>());
    // Must be read before the update below, which clears drive_key. COALESCE turns the NULL of a
    // medium that was in no drive into 0, and that is what the caller gets.
    Arg<1>() = static_cast<int32_t>(
        Scalar(a_db, "SELECT COALESCE(drive_key, 0) FROM medium WHERE medium_key = :k",
               [&](rm_Stmt& st) { st.Bind(":k", key); }));
    // Pool, status and volumes stay, so dbo_MediumEntered can pick the medium up again by its
    // barcode. The time column is shared by ejection and entry and holds the later of the two
    // events as seconds since the epoch.
    rm_Stmt(a_db, "UPDATE medium SET drive_key = NULL, slot_key = NULL, library_key = NULL, "
                  "last_ent_ejc_time = :t WHERE medium_key = :k")
        .Bind(":t", static_cast<int64_t>(time(nullptr)))
        .Bind(":k", key)
        .Run();
}

void dbo_MediumEntered::Run(rm_SqlDB& a_db)
{
    // result: the medium was known and now lies in a slot of its pool's library (or its pool
    // has no source library). trigMig: it came back online holding open volumes of a pool.
    const tlx::i_Slot_t& slot = Arg<2>();
    bool& result = Arg<4>();
    bool& trigMig = Arg<5>();
    // Both outputs are set before any lookup, because the branch for an unknown medium returns
    // early and relies on them being false.
    result = false;
    trigMig = false;
    std::string lib = Str(slot.libraryName);
    int64_t slotKey = SlotKeyOf(a_db, lib, Str(slot.slotAddr), slot.slotType);
    int64_t libKey = Resolve(a_db, s_libByName, lib);
    std::optional<rm_alloc::Medium> m = rm_alloc::MediumByBarcode(a_db, Arg<0>());
    if (!m)
    {
        // A barcode seen for the first time becomes a new medium in the given slot, with no pool
        // and no drive, marked as needing a scan. Assigning a const char* to a CORBA string member
        // copies the text, so the record doesn't depend on the local strings.
        tlx::i_Medium_t rec{};
        rec.barcode = Arg<0>().c_str();
        rec.barcode2 = Arg<1>().c_str();
        rec.libraryName = lib.c_str();
        rec.slotAddr = slot.slotAddr;
        rec.slotType = slot.slotType;
        rec.poolUUIDString = "";
        rec.diskSubsysName = "";
        rec.driveName = "";
        rec.location = "";
        rec.mediumSerialNo = "";
        rec.initDriveName = "";
        rec.status = rmdb_MEDIUM_NEEDS_SCAN;
        rec.lastEntEjcTime = static_cast<CORBA::Long>(time(nullptr));
        Insert(a_db, rec);
        return;
    }
    // Judged on the record as it was read, before the update gives the medium a library and a
    // slot. Read again afterwards, the medium would no longer show where it came from, and trigMig
    // below would lose its meaning.
    bool wasOffline = rm_alloc::IsOffline(*m);
    // Neither pool nor status is written here, so the pool key and status bits held in m still
    // match the row when they are used below.
    rm_Stmt(a_db,
            "UPDATE medium SET library_key = :l, slot_key = :s, drive_key = NULL, barcode2 = :b2, "
            "last_ent_ejc_time = :t WHERE medium_key = :k")
        .Bind(":l", libKey)
        .Bind(":s", slotKey)
        .Bind(":b2", Arg<1>())
        .Bind(":t", static_cast<int64_t>(time(nullptr)))
        .Bind(":k", m->key)
        .Run();
    // Counts the medium's pool only if it names some other library, so 0 means a match. For a
    // medium entering L2, a pool with source L1 gives 1 and false, while source L2 or an empty
    // source gives 0 and true. A pool key that matches no row also gives true.
    result = Scalar(a_db,
                    "SELECT COUNT(*) FROM media_pool WHERE pool_key = :p AND source_library NOT IN "
                    "('', :l)",
                    [&](rm_Stmt& st) { st.Bind(":p", m->poolKey).Bind(":l", lib); }) == 0;
    // Both conditions are needed: an open medium that was merely moved while online gives false,
    // and so does an offline one without the open bit.
    trigMig = wasOffline && (m->status & rmdb_MEDIUM_OPEN) != 0;
}

void dbo_MediumToScratchPool::Run(rm_SqlDB& a_db)
{
    // The scratch pool that matches the medium's present pool type (WORM, CWO, else plain).
    int64_t type = Scalar(
        a_db,
        "SELECT COALESCE(p.pool_type, 1) FROM medium m LEFT JOIN media_pool p "
        "ON p.pool_key = m.pool_key WHERE m.barcode = :b",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<0>()); }, 1);
    int64_t scratch = rm_alloc::ScratchTypeFor(type);
    // When ScratchTypeFor gives 0, the medium's own pool type serves as the target, so it goes to
    // the first pool of the type it already has. Either way ToPoolOfType clears the open and
    // closed bits.
    ToPoolOfType(a_db, Arg<0>(), scratch == 0 ? type : scratch, "Scratch pool");
}

void dbo_MediumToBackupPool::Run(rm_SqlDB& a_db)
{
    // The target type is fixed, so unlike the move to a scratch pool the present pool of the
    // medium plays no part.
    ToPoolOfType(a_db, Arg<0>(), 2, "Backup pool");
}
