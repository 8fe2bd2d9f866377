#pragma once

// Stand-in of a library agent (tlx::i_LibraryAgent) that answers UpdateDriveIDs: it fills in the
// identity of a drive it was told about (vendor, product, serial number, firmware, SCSI id) and
// returns any other drive unchanged. The robot commands move nothing; they are recorded with
// their arguments in the agent's order (flags as 0/1, numbers in decimal). Inventory answers
// what SetInventory gave (empty at first); IncFailedOp counts, and IsFailed answers true once the
// count has reached the limit of SetFailedLimit (0: never); GetmoveError answers SetMoveError's
// value. The agent-control operations are recorded and scripted (below). Every call is recorded
// in the script, which may make it fail or answer otherwise. The other operations answer "not
// implemented".
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "i_LibraryAgent_notimpl.h"
#include "i_component_impl.h"
#include "peer_script.h"

class peer_LA_i : public virtual tlx_gen::i_LibraryAgent_NotImpl, public virtual i_Component_i
{
public:
    explicit peer_LA_i(peer_Script& a_script) : m_script(a_script)
    {
        m_hwInfo.libName = "";
        m_hwInfo.intCabTemp = 0;
        m_hwInfo.overTemp = false;
        m_hwInfo.frontFan = m_hwInfo.rearFan = 2;
        m_hwInfo.updateTime = 0;
    }

    // The identity UpdateDriveIDs gives the drive of that name.
    void SetDriveIDs(const std::string& a_driveName, const tlx::i_Drive_t& a_ids);

    void UpdateDriveIDs(tlx::i_Drive_t& a_drive) override;
    void Load(const char* a_srcSlot, CORBA::Long a_srcType, CORBA::Boolean a_srcFlip,
              const char* a_drive, const char* a_barcode, CORBA::ULongLong a_jobID) override;
    void Unload(const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                CORBA::Boolean a_dstFlip, const char* a_barcode, CORBA::ULongLong a_jobID) override;
    void Exchange(const char* a_srcSlot, CORBA::Long a_srcType, CORBA::Boolean a_srcFlip,
                  const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                  CORBA::Boolean a_dstFlip, const char* a_srcBarcode, const char* a_dstBarcode,
                  CORBA::ULongLong a_jobID) override;
    void ExchangeMagazine(const char* a_srcSlot, CORBA::Long a_srcType, const char* a_magSlot,
                          const char* a_destSlot, CORBA::Long a_destType, const char* a_srcBarcode,
                          const char* a_magBarcode, CORBA::ULongLong a_jobID) override;
    void LoadSlot(const char* a_magSlot, const char* a_destSlot, const char* a_srcBarcode) override;
    void ServiceDrive(const char* a_drive, CORBA::ULongLong a_jobID) override;
    tlx::i_UpdateList_t* Inventory() override;
    void IncFailedOp() override;
    CORBA::Long GetmoveError() override;

    void SetInventory(const tlx::i_UpdateList_t& a_elems);
    void SetFailedLimit(int a_limit);
    void SetMoveError(CORBA::Long a_error);
    int FailedOps();

    // Agent control: recorded and scripted ("Enable", "Reconfigure" with the library name and
    // the rescan flag, "BarcodeRescan" with the flag, "IsFailed" answering false unless scripted,
    // "Remove"). Remove runs the
    // action given to SetOnRemove (a program ends its broker loop there); without one it is only
    // recorded.
    void Enable() override;
    void Reconfigure(const tlx::i_Library_t& a_library, CORBA::Boolean a_hard) override;
    void BarcodeRescan(CORBA::Boolean a_hard) override;
    CORBA::Boolean IsFailed() override;
    void Remove() override;
    void SetOnRemove(std::function<void()> a_onRemove);
    // Library health: recorded and scripted ("GetHWInfo"; an action may delay or throw); the
    // default answer is the record given to SetHWInfo.
    tlx::i_LibHWInfo_t* GetHWInfo() override;
    void SetHWInfo(const tlx::i_LibHWInfo_t& a_info);

    // The import/export station: IOElementStatus answers a scripted list or the station given
    // to SetStation; LockUnlockIEStation ("true"/"false") keeps the lock state; moveMedium
    // (source, type, destination, type, barcode) is recorded. Every one fails on cue through the
    // script.
    void SetStation(const tlx::i_UpdateList_t& a_station);
    bool StationLocked();
    tlx::i_UpdateList_t* IOElementStatus() override;
    void LockUnlockIEStation(CORBA::Boolean a_lock) override;
    void moveMedium(const char* a_srcSlot, CORBA::Long a_srcType, const char* a_dstSlot,
                    CORBA::Long a_dstType, const char* a_barcode) override;

    static const char* const s_className;

private:
    peer_Script& m_script;
    std::mutex m_mutex;
    std::map<std::string, tlx::i_Drive_t> m_ids;
    std::function<void()> m_onRemove;
    tlx::i_UpdateList_t m_inventory;
    int m_failedOps = 0;
    int m_failedLimit = 0;
    CORBA::Long m_moveError = 0;
    tlx::i_UpdateList_t m_station;
    bool m_stationLocked = true;
    tlx::i_LibHWInfo_t m_hwInfo;
};
