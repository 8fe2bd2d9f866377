// Libraries, drives, drive hosts, disk subsystems, slots and media pools.
#include "rm_maps.h"
#include "rmdb.h"

using namespace rm_map;

// Libraries.

void dbo_AddLibrary::Run(rm_SqlDB& a_db)
{
    tlx::i_Library_t& lib = Arg<0>();
    // The database assigns the key; writing it into the caller's record is how the caller learns
    // it.
    lib.libraryKey = static_cast<CORBA::ULong>(Insert(a_db, lib));
}

void dbo_RemoveLibrary::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(a_db, "DELETE FROM library WHERE name = :n", ByText(":n", Arg<0>()),
                 "Library " + Quoted(Arg<0>()));
}

void dbo_UpdateLibrary::Run(rm_SqlDB& a_db)
{
    // The row is found by the key in the record, not by the library's name.
    Update(a_db, Arg<0>(), Arg<0>().libraryKey, "Library");
}

void dbo_LibraryStatusSet::Run(rm_SqlDB& a_db)
{
    // The OR adds the given bits and leaves the others set, so callers need not read the status
    // first.
    ChangeOrFail(
        a_db, "UPDATE library SET status = status | :b WHERE name = :n",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<1>()).Bind(":n", Arg<0>()); },
        "Library " + Quoted(Arg<0>()));
}

void dbo_LibraryStatusClear::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(
        a_db, "UPDATE library SET status = status & ~:b WHERE name = :n",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<1>()).Bind(":n", Arg<0>()); },
        "Library " + Quoted(Arg<0>()));
}

// Sets bits and reports whether this very call changed anything. The condition (status & :b) != :b
// matches only while a bit is missing: status 1 with bits 3 gives 1, so the row becomes 3 and the
// result is true; the same call again matches nothing and gives false.
void dbo_LibraryStatusAdd::Run(rm_SqlDB& a_db)
{
    rm_Stmt st(a_db,
               "UPDATE library SET status = status | :b WHERE name = :n AND (status & :b) != :b");
    st.Bind(":b", Arg<1>()).Bind(":n", Arg<0>());
    Arg<2>() = st.Run() == 1;
    if (!Arg<2>())
    {
        // No changed row means either that all bits were set already or that the library does not
        // exist. Resolve is called only to raise the error in the second case; its key is not
        // needed.
        Resolve(a_db, s_libByName, Arg<0>());
    }
}

void dbo_LibraryMediaDetach::Run(rm_SqlDB& a_db)
{
    // Resolving the name first makes an unknown library an error instead of a count of 0 detached
    // media.
    const int64_t lib = Resolve(a_db, s_libByName, Arg<0>());
    // The slot is cleared together with the library, because a slot belongs to a library and a
    // medium outside it cannot keep one. The number of changed rows is the result.
    rm_Stmt st(a_db,
               "UPDATE medium SET library_key = NULL, slot_key = NULL WHERE library_key = :k");
    st.Bind(":k", lib);
    Arg<1>() = st.Run();
}

void dbo_SelectLibrary::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "name = :n", ByText(":n", Arg<0>()), Arg<1>(),
                 "Library " + Quoted(Arg<0>()));
}

void dbo_SelectLibraryByKey::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "library_key = :k", ByInt(":k", Arg<0>()), Arg<1>(),
                 "Library with key " + std::to_string(Arg<0>()));
}

void dbo_SelectAllLibraries::Run(rm_SqlDB& a_db)
{
    // The empty condition selects all rows, so there is nothing to bind.
    SelectSeq<tlx::i_Library_t>(a_db, "", NoBind(), Arg<0>());
}

// Drives.

namespace
{

// Tells two cases apart: 0 for a drive that belongs to no library and -1, the default handed to
// Scalar, for a name with no drive row.
int32_t DriveLibKey(rm_SqlDB& a_db, const std::string& a_name)
{
    return static_cast<int32_t>(Scalar(a_db,
                                       "SELECT COALESCE(library_key, 0) FROM drive WHERE name = :n",
                                       ByText(":n", a_name), -1));
}

} // namespace

void dbo_AddDrive::Run(rm_SqlDB& a_db)
{
    tlx::i_Drive_t& drive = Arg<0>();
    drive.driveKey = static_cast<CORBA::ULong>(Insert(a_db, drive));
    // The library key is read back from the stored row instead of being taken from the caller's
    // record.
    Arg<1>() = DriveLibKey(a_db, Str(drive.driveName));
}

void dbo_RemoveDrive::Run(rm_SqlDB& a_db)
{
    // Must be read before the delete, since without the row the answer would be -1. It is handed
    // out only after the delete has succeeded.
    int32_t libKey = DriveLibKey(a_db, Arg<0>());
    ChangeOrFail(a_db, "DELETE FROM drive WHERE name = :n", ByText(":n", Arg<0>()),
                 "Drive " + Quoted(Arg<0>()));
    Arg<1>() = libKey;
}

void dbo_UpdateDrive::Run(rm_SqlDB& a_db)
{
    Update(a_db, Arg<0>(), Arg<0>().driveKey, "Drive");
}

void dbo_SelectDriveByKey::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "drive_key = :k", ByInt(":k", Arg<0>()), Arg<1>(),
                 "Drive with key " + std::to_string(Arg<0>()));
}

void dbo_SelectDriveByAddr::Run(rm_SqlDB& a_db)
{
    // The address is unique only within a library, so both values are needed to find the drive.
    SelectOrFail(
        a_db, "library_key = :k AND drive_index = :a",
        [&](rm_Stmt& st) { st.Bind(":k", Arg<0>()).Bind(":a", Arg<1>()); }, Arg<2>(),
        "Drive at " + Quoted(Arg<1>()) + " of library " + std::to_string(Arg<0>()));
}

void dbo_SelectDrive::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "name = :n", ByText(":n", Arg<0>()), Arg<1>(), "Drive " + Quoted(Arg<0>()));
}

void dbo_SelectDrivesByLibrary::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_Drive_t>(a_db, "library_name = :n", ByText(":n", Arg<0>()), Arg<1>());
}

void dbo_SelectAllDrives::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_Drive_t>(a_db, "", NoBind(), Arg<0>());
}

// Drive hosts: one row per (drive, host); adding an existing pair replaces it.

void dbo_AddDriveHost::Run(rm_SqlDB& a_db)
{
    const tlx::i_DriveHost_t& h = Arg<0>();
    // Called only for its check: a host must not be stored for a drive name that does not exist.
    // The returned key is dropped.
    Resolve(a_db, s_driveByName, Str(h.driveName));
    rm_Stmt(a_db,
            "INSERT INTO drive_host(drive_name, host, control_device) VALUES (:d, :h, :c) "
            "ON CONFLICT(drive_name, host) DO UPDATE SET control_device = excluded.control_device")
        .Bind(":d", Str(h.driveName))
        .Bind(":h", Str(h.host))
        .Bind(":c", Str(h.controlDevice))
        .Run();
}

void dbo_RemoveDriveHost::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(
        a_db, "DELETE FROM drive_host WHERE drive_name = :d AND host = :h",
        [&](rm_Stmt& st) { st.Bind(":d", Arg<0>()).Bind(":h", Arg<1>()); },
        "Host " + Quoted(Arg<1>()) + " of drive " + Quoted(Arg<0>()));
}

// Works in two steps: if the pair of drive and host exists, only its control device changes;
// otherwise the update is read as a move of the drive to another host. A drive with host A alone
// moves to B, while one with hosts A and C raises an error for B.
void dbo_UpdateDriveHost::Run(rm_SqlDB& a_db)
{
    const tlx::i_DriveHost_t& h = Arg<0>();
    std::string drive = Str(h.driveName);
    rm_Stmt same(a_db,
                 "UPDATE drive_host SET control_device = :c WHERE drive_name = :d AND host = :h");
    same.Bind(":c", Str(h.controlDevice)).Bind(":d", drive).Bind(":h", Str(h.host));
    if (same.Run() > 0)
    {
        return;
    }
    // A drive with a single host assignment moves to the new host.
    int64_t n =
        Scalar(a_db, "SELECT COUNT(*) FROM drive_host WHERE drive_name = :d", ByText(":d", drive));
    // With no row there is nothing to move, and with several it would be open which one is meant.
    if (n != 1)
    {
        rmdb_RaiseNotFound("Host " + Quoted(Str(h.host)) + " of drive " + Quoted(drive) +
                           " not found");
    }
    // The condition names only the drive, which is right just because the count above is 1; with
    // more rows, all of them would be given the same host.
    rm_Stmt(a_db, "UPDATE drive_host SET host = :h, control_device = :c WHERE drive_name = :d")
        .Bind(":h", Str(h.host))
        .Bind(":c", Str(h.controlDevice))
        .Bind(":d", drive)
        .Run();
}

void dbo_SelectDriveHost::Run(rm_SqlDB& a_db)
{
    SelectOrFail(
        a_db, "drive_name = :d AND host = :h",
        [&](rm_Stmt& st) { st.Bind(":d", Arg<0>()).Bind(":h", Arg<1>()); }, Arg<2>(),
        "Host " + Quoted(Arg<1>()) + " of drive " + Quoted(Arg<0>()));
}

void dbo_SelectAllDriveHosts::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_DriveHost_t>(a_db, "", NoBind(), Arg<0>());
}

// Disk subsystems: the key is assigned by the database; updates find the row by key, or by
// name when the key is 0.

void dbo_AddDiskSubsys::Run(rm_SqlDB& a_db)
{
    // The new key is not handed back to the caller, unlike in dbo_AddLibrary.
    Insert(a_db, Arg<0>());
}

void dbo_RemoveDiskSubsys::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(a_db, "DELETE FROM disk_subsys WHERE name = :n", ByText(":n", Arg<0>()),
                 "Disk subsystem " + Quoted(Arg<0>()));
}

void dbo_UpdateDiskSubsys::Run(rm_SqlDB& a_db)
{
    const tlx::i_DiskSubsys_t& d = Arg<0>();
    int64_t key = d.diskSubsysKey;
    if (key == 0)
    {
        // Works on the name as stored, so a record without a key cannot be used to rename a
        // subsystem.
        key = Resolve(a_db, s_dssByName, Str(d.diskSubsysName));
    }
    Update(a_db, d, key, "Disk subsystem");
}

void dbo_SelectDiskSubsys::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "name = :n", ByText(":n", Arg<0>()), Arg<1>(),
                 "Disk subsystem " + Quoted(Arg<0>()));
}

void dbo_SelectAllDiskSubsys::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_DiskSubsys_t>(a_db, "", NoBind(), Arg<0>());
}

// Slots.

namespace rm_map
{

// Finds a slot by library, address and type together. An empty address means "no slot" and gives 0
// without an error, while an address that is given has to exist.
int64_t SlotKeyOf(rm_SqlDB& a_db, const std::string& a_lib, const std::string& a_addr,
                  int64_t a_type)
{
    if (a_addr.empty())
    {
        return 0;
    }
    rm_Stmt st(a_db, "SELECT slot_key FROM slot_v WHERE library_name = :l AND slot_addr = :a AND "
                     "slot_type = :t");
    st.Bind(":l", a_lib).Bind(":a", a_addr).Bind(":t", a_type);
    if (!st.Step())
    {
        rmdb_RaiseNotFound("Slot " + Quoted(a_addr) + " (type " + std::to_string(a_type) +
                           ") of library " + Quoted(a_lib) + " not found");
    }
    return st.Int(0);
}

} // namespace rm_map

namespace
{

// The stored slot: by key when given, else by library, address and type.
int64_t SlotKey(rm_SqlDB& a_db, const tlx::i_Slot_t& a_slot)
{
    // A given key is returned without a look at the table, so a caller that depends on the row has
    // to check for it, as dbo_SlotEmpty does.
    if (a_slot.slotKey != 0)
    {
        return a_slot.slotKey;
    }
    return SlotKeyOf(a_db, Str(a_slot.libraryName), Str(a_slot.slotAddr), a_slot.slotType);
}

} // namespace

void dbo_AddSlot::Run(rm_SqlDB& a_db)
{
    Insert(a_db, Arg<0>());
}

void dbo_RemoveSlot::Run(rm_SqlDB& a_db)
{
    int64_t key = SlotKeyOf(a_db, Arg<1>(), Arg<0>(), Arg<2>());
    bool alsoOccupied = Arg<3>();
    // Unless the caller allows it, a slot that a medium refers to is not removed, and the error
    // names that medium. With the flag set the check is skipped, and no medium row is changed
    // here.
    if (!alsoOccupied)
    {
        rm_Stmt st(a_db, "SELECT barcode FROM medium WHERE slot_key = :k");
        st.Bind(":k", key);
        if (st.Step())
        {
            rmdb_RaiseDBError("Slot " + Quoted(Arg<0>()) + " of library " + Quoted(Arg<1>()) +
                              " holds medium " + Quoted(st.Text(0)));
        }
    }
    rm_Stmt(a_db, "DELETE FROM slot WHERE slot_key = :k").Bind(":k", key).Run();
}

void dbo_UpdateSlot::Run(rm_SqlDB& a_db)
{
    // The key is worked out first, so a record without one can still be updated through its
    // library, address and type.
    Update(a_db, Arg<0>(), SlotKey(a_db, Arg<0>()), "Slot");
}

void dbo_SelectSlot::Run(rm_SqlDB& a_db)
{
    SelectOrFail(
        a_db, "slot_addr = :a AND library_name = :l AND slot_type = :t",
        [&](rm_Stmt& st) { st.Bind(":a", Arg<0>()).Bind(":l", Arg<1>()).Bind(":t", Arg<2>()); },
        Arg<3>(), "Slot " + Quoted(Arg<0>()) + " of library " + Quoted(Arg<1>()));
}

void dbo_SelectAllSlots::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_Slot_t>(a_db, "", NoBind(), Arg<0>());
}

// A slot counts as free when no medium row points to it; no state of the slot itself is looked at.
// A library whose storage slots are all taken ends in the not-found error.
void dbo_SelectNextFreeSlot::Run(rm_SqlDB& a_db)
{
    // The lowest free storage slot of the library, whatever the pool type.
    SelectOrFail(a_db,
                 "library_name = :l AND slot_type = 2 AND NOT EXISTS (SELECT 1 FROM medium m WHERE "
                 "m.slot_key = slot_v.slot_key)",
                 ByText(":l", Arg<0>()), Arg<2>(), "Free slot in library " + Quoted(Arg<0>()));
}

void dbo_SelectSlotsByStatus::Run(rm_SqlDB& a_db)
{
    // Asks for all of the given bits, not just one of them: for bits 3, a slot with status 7
    // matches and one with status 1 does not.
    SelectSeq<tlx::i_Slot_t>(a_db, "(status & :s) = :s", ByInt(":s", Arg<0>()), Arg<1>());
}

void dbo_SelectFirstBadBarcodeSlot::Run(rm_SqlDB& a_db)
{
    SelectOrFail(
        a_db, "library_name = :l AND (status & :b) != 0",
        [&](rm_Stmt& st) { st.Bind(":l", Arg<0>()).Bind(":b", slst_BAD_BARCODE); }, Arg<1>(),
        "Slot with a bad barcode in library " + Quoted(Arg<0>()));
}

void dbo_SlotEmpty::Run(rm_SqlDB& a_db)
{
    int64_t key = SlotKey(a_db, Arg<0>());
    // The slot must be shown to exist first, because a missing slot also has no medium and would
    // otherwise be reported as empty.
    if (Scalar(a_db, "SELECT COUNT(*) FROM slot WHERE slot_key = :k", ByInt(":k", key)) == 0)
    {
        rmdb_RaiseNotFound("Slot with key " + std::to_string(key) + " not found");
    }
    Arg<1>() =
        Scalar(a_db, "SELECT COUNT(*) FROM medium WHERE slot_key = :k", ByInt(":k", key)) == 0;
}

// Media pools.

namespace
{

// An empty UUID stands for a pool without partition and passes. Any other must name a stored
// partition, and the callers check this before they write the pool.
void CheckPartition(rm_SqlDB& a_db, const CORBA::String_member& a_uuid)
{
    std::string uuid = Str(a_uuid);
    if (!uuid.empty() &&
        Scalar(a_db, "SELECT COUNT(*) FROM partition WHERE uuid = :u", ByText(":u", uuid)) == 0)
    {
        rmdb_RaiseNotFound("Partition " + Quoted(uuid) + " not found");
    }
}

// A UUID chosen by the caller is kept. A new one is written into the caller's record, which takes
// over the duplicated string.
void NewUuidIfEmpty(CORBA::String_member& a_uuid)
{
    if (Str(a_uuid).empty())
    {
        a_uuid = CORBA::string_dup(cmn_UUID_t::New().ToString().c_str());
    }
}

int64_t PoolKeyByUuid(rm_SqlDB& a_db, const std::string& a_uuid)
{
    return Resolve(a_db, s_poolByUuid, a_uuid);
}

} // namespace

void dbo_AddMediaPool::Run(rm_SqlDB& a_db)
{
    tlx::i_MediaPool_t& pool = Arg<0>();
    // Has to come before the insert, so that the row is stored with the UUID and the caller finds
    // both it and the new key in the record.
    NewUuidIfEmpty(pool.poolUUIDString);
    CheckPartition(a_db, pool.partitionUUIDString);
    pool.mediaPoolKey = static_cast<CORBA::ULong>(Insert(a_db, pool));
}

void dbo_AddMediaPoolTemplate::Run(rm_SqlDB& a_db)
{
    // The wrapper gives Insert a type of its own for templates. Unlike for a real pool, no UUID is
    // made up, the partition is not checked and no key is returned.
    PoolTemplate t{Arg<0>()};
    Insert(a_db, t);
}

void dbo_RemoveMediaPool::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(a_db, "DELETE FROM media_pool WHERE uuid = :u", ByText(":u", Arg<0>()),
                 "Media pool " + Quoted(Arg<0>()));
}

void dbo_UpdateMediaPool::Run(rm_SqlDB& a_db)
{
    const tlx::i_MediaPool_t& pool = Arg<0>();
    CheckPartition(a_db, pool.partitionUUIDString);
    // The key in the record has priority; the UUID serves only to find the row when the key is 0.
    int64_t key =
        pool.mediaPoolKey != 0 ? pool.mediaPoolKey : PoolKeyByUuid(a_db, Str(pool.poolUUIDString));
    Update(a_db, pool, key, "Media pool");
}

void dbo_SelectMediaPool::Run(rm_SqlDB& a_db)
{
    // The two branches are needed because in SQL a comparison with NULL is never true: pools
    // without partition can be found only with IS NULL. For an unknown partition name the subquery
    // yields NULL, which is why no pool matches.
    SelectOrFail(
        // An empty partition name means "no partition"; an unknown one matches nothing.
        a_db,
        "name = :p AND CASE WHEN :part = '' THEN part_uuid IS NULL "
        "ELSE part_uuid = (SELECT uuid FROM partition WHERE name = :part) END",
        [&](rm_Stmt& st) { st.Bind(":p", Arg<0>()).Bind(":part", Arg<1>()); }, Arg<2>(),
        "Media pool " + Quoted(Arg<0>()) + " of partition " + Quoted(Arg<1>()));
}

void dbo_SelectMediaPoolbyUUID::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "uuid = :u", ByText(":u", Arg<0>()), Arg<1>(),
                 "Media pool " + Quoted(Arg<0>()));
}

void dbo_SelectMediaPoolByType::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_MediaPool_t>(a_db, "pool_type = :t", ByInt(":t", Arg<0>()), Arg<1>());
}

void dbo_SelectMediaPoolByPartition::Run(rm_SqlDB& a_db)
{
    // Expects the UUID of the partition, not its name as dbo_SelectMediaPool does. Pools without
    // partition hold NULL there and so never match.
    SelectSeq<tlx::i_MediaPool_t>(a_db, "part_uuid = :u", ByText(":u", Arg<0>()), Arg<1>());
}

void dbo_SelectMediaPoolByKey::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "pool_key = :k", ByInt(":k", Arg<0>()), Arg<1>(),
                 "Media pool with key " + std::to_string(Arg<0>()));
}

void dbo_SelectAllMediaPool::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_MediaPool_t>(a_db, "", NoBind(), Arg<0>());
}

void dbo_MediaPoolStatusSet::Run(rm_SqlDB& a_db)
{
    // The pool is named by its UUID; the name would not be enough, since pools are looked up by
    // name only within a partition.
    ChangeOrFail(
        a_db, "UPDATE media_pool SET status = status | :b WHERE uuid = :u",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<1>()).Bind(":u", Arg<0>()); },
        "Media pool " + Quoted(Arg<0>()));
}

void dbo_MediaPoolStatusClear::Run(rm_SqlDB& a_db)
{
    // Only the given bits are cleared: a status of 6 with bits 2 becomes 4.
    ChangeOrFail(
        a_db, "UPDATE media_pool SET status = status & ~:b WHERE uuid = :u",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<1>()).Bind(":u", Arg<0>()); },
        "Media pool " + Quoted(Arg<0>()));
}
