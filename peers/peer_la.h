#pragma once

// Stand-in of a library agent (tlx::i_LibraryAgent) that answers UpdateDriveIDs: it fills in the
// identity of a drive it was told about (vendor, product, serial number, firmware, SCSI id) and
// returns any other drive unchanged. Unload and ServiceDrive move nothing; they are recorded
// (drive, slot, type, flip 0/1, barcode, job id; drive, job id). The agent-control operations are
// recorded and scripted (below). Every call is recorded in the script, which may make it fail. The
// other operations answer "not implemented".
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "i_LibraryAgent_notimpl.h"
#include "i_component_impl.h"
#include "peer_script.h"

class peer_LA_i : public virtual tlx_gen::i_LibraryAgent_NotImpl, public virtual i_Component_i {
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
    void Unload(const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                CORBA::Boolean a_dstFlip, const char* a_barcode,
                CORBA::ULongLong a_jobID) override;
    void ServiceDrive(const char* a_drive, CORBA::ULongLong a_jobID) override;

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

    static const char* const s_className;

private:
    peer_Script& m_script;
    std::mutex m_mutex;
    std::map<std::string, tlx::i_Drive_t> m_ids;
    std::function<void()> m_onRemove;
    tlx::i_LibHWInfo_t m_hwInfo;
};
