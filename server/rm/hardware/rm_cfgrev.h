#pragma once
// Configuration revisions of libraries and drives in the repository, shared by both kinds:
// reading the latest revision (or the template), writing a revision, deleting, and the
// operator events of each step (category "INVENTORY", job id 0, the device's name as object).

#include <cstdint>
#include <functional>
#include <string>

#include "cfg_records.h"
#include "cfg_repository.h"
#include "cmn.h"
#include "i_rmtypes.h"
#include "pf_file.h"
#include "rm.h"

// One reading-and-writing pass over the configuration of one library (cft_LIBRARY) or drive
// (cft_DRIVE).
class rm_CfgPass
{
public:
    rm_CfgPass(zyn_CfgFileType_e a_kind, std::string a_name);

    // Reads the latest revision and fills the record from it, or, without a revision, parses the
    // template and leaves the record as it is. Every failure raises, a name the repository
    // refuses included (nothing outside the repository is touched then).
    template <class Rec> void Read(Rec& a_record)
    {
        ReadWith([&](const pf_File& a_file) { a_record.Refresh(a_file); });
    }
    // Writes the record as a new revision by "tlx-rm@" + host; the outcome is an event, no
    // failure leaves.
    template <class Rec> void Write(const Rec& a_record)
    {
        WriteWith([&](pf_File& a_file, const std::string& a_user)
                  { a_record.Revert(a_file, a_user); });
    }
    // The failure event of this pass: "Failed to add|update <kind> configuration: ...".
    void ReportFailure(const std::exception_ptr& a_ex) const;

    // Deletes every revision, with its event (warning on failure).
    static void Delete(zyn_CfgFileType_e a_kind, const std::string& a_name);

private:
    void ReadWith(const std::function<void(const pf_File&)>& a_refresh);
    void WriteWith(const std::function<void(pf_File&, const std::string&)>& a_revert);

    zyn_CfgFileType_e m_kind;
    std::string m_name;
    uint32_t m_lastRev = 0;
    pf_File m_file;
};

// The revision user: "tlx-rm@" + the local host name.
std::string rm_CfgRevisionUser();

// An operator event of the hardware configuration: category "INVENTORY", job id 0.
void rm_InvEvent(evt_Status_e a_status, const std::string& a_text, const std::string& a_object);

// Brings a library's configuration in line with its record: name, controller address (only
// with a_withAddress), host, control device, type, media family, the options rule (the master
// keeps only options with lopt_PRIMARY, at least that one; a slave none) and the slots rule
// (exactly the addresses 1 to a_numSlots). True when anything changed. An element of unknown
// kind raises (3000).
bool rm_LibCfgInLine(cfg_RMLibrary& a_cfg, const tlx::i_Library_t& a_lib, uint32_t a_numSlots,
                     bool a_withAddress);
// Brings a drive's configuration in line with its record and host record: name, library, media
// family, drive index, capabilities (rebuilt from bits 0x1 WORM and 0x2 CWO when a listed one is
// not the drive's; changed only when the list differs) and exactly one host. True when anything
// changed.
bool rm_DriveCfgInLine(cfg_RMDrive& a_cfg, const tlx::i_Drive_t& a_drive,
                       const tlx::i_DriveHost_t& a_host);
