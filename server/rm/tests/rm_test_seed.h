#pragma once
// A small migration catalogue for tests that allocate through the servant: library "L1" with one
// LTO drive "D1" on drive host "dh" (control device "/dev/D1"), partition "part1", the data pool
// "Data" and one open medium "M0001L5" with volume 1 in slot "s1"; and the system state that
// registers the library and the partition with two drives each.

#include <cstdint>
#include <string>

#include "i_rm_impl.h"

struct rm_test_Seed
{
    int32_t libKey = 0;
    std::string poolUUID;
};

inline rm_test_Seed rm_test_SeedMigration(i_ResourceManager_i& a_rm)
{
    rm_test_Seed seed;
    rm_DBThread& T = a_rm.DB();
    tlx::i_Library_t l{};
    l.libraryName = "L1";
    l.host = "h";
    l.controlDevice = l.productID = l.serialNo = l.vendorID = l.firmwareRev = l.scsiID =
        l.IPAddress = "";
    dbo_AddLibrary(l, T).Execute();
    seed.libKey = static_cast<int32_t>(l.libraryKey);
    tlx::i_Drive_t d{};
    d.driveName = "D1";
    d.libraryName = "L1";
    d.driveIndex = "1";
    d.mediaFamily = 3;
    d.firmwareRev = d.scsiID = d.vendorID = d.productID = d.serialNo = d.drivePath = "";
    int32_t k = 0;
    dbo_AddDrive(d, k, T).Execute();
    tlx::i_DriveHost_t h;
    h.driveName = "D1";
    h.host = "dh";
    h.controlDevice = "/dev/D1";
    dbo_AddDriveHost(h, T).Execute();
    rm_Partition part;
    part.partitionName = "part1";
    dbo_InsertPartition(part, T).Execute();
    tlx::i_MediaPool_t p{};
    p.mediaPoolName = "Data";
    p.poolUUIDString = "";
    p.partitionUUIDString = "";
    p.sourceLibrary = "";
    p.mediaPoolType = 1;
    p.mediaFamily = 3;
    dbo_AddMediaPool(p, T).Execute();
    seed.poolUUID = p.poolUUIDString.in();
    tlx::i_Slot_t s;
    s.slotKey = 0;
    s.libraryName = "L1";
    s.slotAddr = "s1";
    s.slotType = 2;
    s.status = 0;
    dbo_AddSlot(s, T).Execute();
    tlx::i_Medium_t m{};
    m.barcode = "M0001L5";
    m.barcode2 = m.diskSubsysName = m.driveName = m.location = m.mediumSerialNo = m.initDriveName =
        "";
    m.libraryName = "L1";
    m.poolUUIDString = p.poolUUIDString;
    m.slotAddr = "s1";
    m.slotType = 2;
    m.mediumType = 31;
    m.status = rmdb_MEDIUM_OPEN;
    dbo_AddMedium(m, T).Execute();
    tlx::i_MediumVol_t vol{};
    vol.mediumBarcode = "M0001L5";
    vol.medVolNr = 1;
    vol.medVolId = "M0001L5-v1";
    vol.udoID = "";
    dbo_AddMediumVol(vol, T).Execute();
    return seed;
}

// Registers "L1" and "part1" in the system state (before the queue's Init).
inline void rm_test_RegisterMigrationState(i_ResourceManager_i& a_rm, int32_t a_libKey)
{
    rm_Queue& q = a_rm.Queue();
    q.m_SysState.Init(0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 1, 1, 1);
    q.m_SysState.RegisterLib(rm_LibraryStatus(a_libKey, "L1", 2, 2, 2, 2, 2, 2, 0, 2,
                                              tlx::i_LibraryAgent::_nil(), q.Host()));
    q.UpdatePM(rm_PartitionStatus("part1", 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1,
                                  4, false, "", q.Host()));
}
