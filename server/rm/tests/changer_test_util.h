#pragma once
// A tape library on tgtd, and reading its changer past any agent.

#include <cstdint>
#include <string>
#include <vector>

#include "scsi_cdb.h"
#include "scsi_io.h"
#include "tgt_target.h"

// The barcode the changer reports in a storage or drive element ("" when empty, "?" when the
// changer has no such element).
inline std::string changer_InElement(const std::string& a_changer, uint16_t a_address)
{
    scsi_LnxSG changer(a_changer, true, false);
    changer.Open(false);
    changer.WaitToBecomeReady(false);
    for (scsi_ElementType_e type : {et_STORAGE, et_DATA_TRANSFER})
    {
        cdb_ReadElementStatus res(type, 0, 0xFFFF, true);
        changer.Execute(res, 60000);
        for (const data_Element& e : res.GetElements())
        {
            if (e.address == a_address)
            {
                return e.full ? e.volumeTag : std::string();
            }
        }
    }
    return "?";
}

// A target with a_drives empty tape drives (LUNs 1...) at elements 256... and a changer (the next
// LUN) with storage slots from 1024 holding a_slots ("" = empty). tgtd cuts the last descriptor
// of a type short, so a spare drive follows and the last slot should be empty. The changer's URL.
inline std::string changer_TapeLibrary(tgt_Target& a_tgt, int a_drives,
                                       const std::vector<std::string>& a_slots)
{
    const int tid = a_tgt.AddTarget("lib");
    tgt_Target::Changer ch;
    for (int lun = 1; lun <= a_drives; ++lun)
    {
        a_tgt.AddTape(tid, lun, "DRV" + std::to_string(lun), 8, false);
        ch.driveLUNs.push_back(lun);
    }
    ch.slotBarcodes = a_slots;
    ch.spareDrives = 1;
    ch.driveStart = 256;
    ch.slotStart = 1024;
    a_tgt.AddChanger(tid, a_drives + 1, ch);
    a_tgt.Bind(tid);
    return a_tgt.URL(tid, a_drives + 1);
}
