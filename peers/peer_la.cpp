#include "peer_la.h"

#include "ipc_convert.h"

const char* const peer_LA_i::s_className = "peer_LA_i";

void peer_LA_i::SetDriveIDs(const std::string& a_driveName, const tlx::i_Drive_t& a_ids)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_ids[a_driveName] = a_ids;
}

void peer_LA_i::UpdateDriveIDs(tlx::i_Drive_t& a_drive)
{
    static const log_FunctionID s_fnID_("UpdateDriveIDs", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] {
        m_script.Play("UpdateDriveIDs", {a_drive.driveName.in(), a_drive.libraryName.in()});
        std::lock_guard<std::mutex> l(m_mutex);
        auto it = m_ids.find(a_drive.driveName.in());
        if (it == m_ids.end()) {
            return;
        }
        a_drive.vendorID = it->second.vendorID;
        a_drive.productID = it->second.productID;
        a_drive.serialNo = it->second.serialNo;
        a_drive.firmwareRev = it->second.firmwareRev;
        a_drive.scsiID = it->second.scsiID;
    });
}

void peer_LA_i::Unload(const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                       CORBA::Boolean a_dstFlip, const char* a_barcode, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("Unload", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] {
        m_script.Play("Unload", {a_drive, a_dstSlot, std::to_string(a_dstType), a_dstFlip ? "1" : "0",
                                 a_barcode, std::to_string(a_jobID)});
    });
}

void peer_LA_i::ServiceDrive(const char* a_drive, CORBA::ULongLong a_jobID)
{
    static const log_FunctionID s_fnID_("ServiceDrive", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_, [&] { m_script.Play("ServiceDrive", {a_drive, std::to_string(a_jobID)}); });
}
