#pragma once
// A ZOV-E30 library on tgtd: two removable disk LUNs as the drives 1001 (LUN 1, serial
// DRV0000001) and 1002 (LUN 2, DRV0000002), a spare drive element, one station slot and a
// changer (LUN 3) whose slots from 3001 hold CART01 and CART03; and the device table that names
// them: "/dev/sg12" serves "/dev/sdc" (LUN 1), "/dev/sg1" "/dev/sdb" (LUN 2), "/dev/sg0" and
// "/dev/changer" the changer.

#include "DiduL30Devices.h"
#include "tgt_target.h"

#include <fstream>
#include <string>

namespace odsl_test
{
// The target id; the target is bound.
inline int AddZovLibrary(tgt_Target& a_tgt, const std::string& a_name,
                         Didu::L30DeviceTable& a_table)
{
    const int tid = a_tgt.AddTarget(a_name);
    a_tgt.AddDisk(tid, 1, 8, "vendor_id=SONY,product_id=ODS-D77F,removable=1,scsi_sn=DRV0000001",
                  false);
    a_tgt.AddDisk(tid, 2, 8, "vendor_id=SONY,product_id=ODS-D77F,removable=1,scsi_sn=DRV0000002",
                  false);
    tgt_Target::Changer ch;
    ch.driveLUNs = {1, 2};
    ch.spareDrives = 1;
    ch.driveStart = 1001;
    ch.slotStart = 3001;
    ch.ieStart = 2001;
    ch.ieCount = 1;
    ch.slotBarcodes = {"CART01", "", "CART03"};
    a_tgt.AddChanger(tid, 3, ch);
    a_tgt.Bind(tid);
    a_table.entries = {"ODA-sdb", "ODA-sdc", "changer", "sdb", "sdc", "sg0", "sg1", "sg12"};
    a_table.nodes = {{"/dev/sg0", ""}, {"/dev/sg1", "/dev/sdb"}, {"/dev/sg12", "/dev/sdc"}};
    a_table.ids = {{"/dev/changer", a_tgt.URL(tid, 3)},
                   {"/dev/sg0", a_tgt.URL(tid, 3)},
                   {"/dev/sg1", a_tgt.URL(tid, 2)},
                   {"/dev/sg12", a_tgt.URL(tid, 1)}};
    return tid;
}

// The table in the file form that L30DeviceTable::ReadFile reads.
inline void WriteDeviceTable(const Didu::L30DeviceTable& a_table, const std::string& a_path)
{
    std::ofstream out(a_path);
    for (const std::string& e : a_table.entries)
        out << "entry " << e << "\n";
    for (const Didu::GenericNode& n : a_table.nodes)
        out << "node " << n.generic << (n.disk.empty() ? "" : " " + n.disk) << "\n";
    for (const auto& i : a_table.ids)
        out << "id " << i.first << " " << i.second << "\n";
}
} // namespace odsl_test
