/*
 * Reads type, serial number and capacity of the cartridge from the optical interface daemon and
 * presents them as a medium with one volume. A refresh drops the old state first, then asks for
 * the type, then for the medium information, and only then creates the volume. It also remembers
 * which directory the cartridge was mounted on, so that later writes can tell whether it is still
 * there. Formatting relies on the serial number and the write-once flag set by that refresh.
 */
#include "bea_odsmedium.h"

#include "bea_odslif.h"
#include "bea_odsvolume.h"
#include "bea_settings.h"

#include "cmn.h"
#include "ipc.h"
#include "oda_paths.h"
#include "zyn_rmcodes.h"

#include <sys/stat.h>

const char* const bea_ODSMedium::s_className = "bea_ODSMedium";

bea_ODSMedium::bea_ODSMedium(std::string a_devicePath) : m_devicePath(std::move(a_devicePath)) {}

bea_ODSMedium::~bea_ODSMedium() = default;

int bea_ODSMedium::DecodeType(UInt8_t a_code)
{
    switch (a_code)
    {
    case 0xE1:
    case 0xE3:
    case 0xE7:
    case 0xF1:
        return 1;
    case 0xE2:
    case 0xE4:
    case 0xE6:
        return 0;
    default:
        return -1;
    }
}

// a_pos is only traced; the medium has a single volume and no position to move to.
void bea_ODSMedium::ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos)
{
    static const log_FunctionID s_fnID_("ChangeVolume", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "volume: " + std::to_string(a_volNum) +
                                            " pos: " + std::to_string(a_pos));
    SetCurrentVolume(a_volNum);
}

void bea_ODSMedium::SetSerialNumber(const std::string& a_medSerNo)
{
    static const log_FunctionID s_fnID_("SetSerialNumber", s_className, __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_medSerNo: " + a_medSerNo);
    m_serialNum = a_medSerNo;
}

void bea_ODSMedium::Refresh()
{
    log_FUNC_CLS_m(bea_ODSMedium, Refresh);
    m_mediumChanged = false;
    m_barcode.clear();
    m_serialNum.clear();
    m_mediumFamily = 0;
    m_mediumType = 0;
    SetWORM(false, false);
    DeleteVolumes();
    const bool forceWORM = bea_Settings::ForceWORM();

    // DecodeType answers -1 for 0, so a code the daemon leaves untouched ends in the default
    // branch below.
    CORBA::Octet code = 0;
    try
    {
        tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
        ipc_CALL_m(lif->GetODAMediumType(m_devicePath.c_str(), code));
    }
    catch (...)
    {
        throw zyn_Error(ie_FATAL_ERROR, "Not able to get medium type from Device.");
    }
    switch (DecodeType(code))
    {
    case 1:
        log_DBG_m(dbg_NORM, "WORM medium detected.\n");
        SetWORM(true, false);
        m_mediumType = mt_ODA_1_WORM;
        break;
    case 0:
        log_DBG_m(dbg_NORM, "RW medium detected.\n");
        SetWORM(false, false);
        m_mediumType = mt_ODA_1;
        break;
    default:
        log_ERR_m(log_WARNING, "Failed to check for WORM medium property!Assuming RW medium!");
        SetWORM(false, false);
        m_mediumType = mt_UNKNOWN;
        break;
    }
    // Applied after the drive's answer, so the setting wins even over a code that could not be
    // decoded.
    if (forceWORM)
    {
        SetWORM(true, true);
        m_mediumType = mt_ODA_1_WORM;
        log_DBG_m(dbg_NORM, "WORM medium type forced by environment.\n");
    }
    m_mediumFamily = mf_ODA;
    log_DBG_m(dbg_NORM,
              "Medium family : " << m_mediumFamily << "\nMedium type   : " << m_mediumType << "\n");

    tlx::i_ODAMediumInfo_t_var info;
    try
    {
        tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
        ipc_CALL_m(lif->GetODAMediumInfo(m_devicePath.c_str(), info.out()));
    }
    catch (...)
    {
        throw zyn_Error(ie_FATAL_ERROR, "Not able to get medium Serial No from Device.");
    }
    if (info->capacity == 0)
        throw zyn_Error(ie_FATAL_ERROR, "Medium Not mounted.");
    SetSerialNumber(info->serialNumber.in());
    struct stat st;
    const std::string dir = oda_MountDir(m_serialNum);
    // Without a mount directory the flag stays false, and MountedOnItsDirectory then answers false
    // until the next refresh.
    m_mountKnown = !dir.empty() && ::stat(dir.c_str(), &st) == 0;
    m_mountDev = m_mountKnown ? st.st_dev : 0;
    m_mountIno = m_mountKnown ? st.st_ino : 0;
    // Bytes of one disc times the number of discs, multiplied in 64 bits and shifted to KiB: 3
    // discs of 1048576 bytes give 3072.
    const UInt32_t sizeKB = UInt32_t((UInt64_t(info->capacity) * info->numberOfDiscs) >> 10);
    AddVolume(new bea_ODSVolume(m_devicePath, this, 1, sizeKB));
    SetCurrentVolume(1);
}

bool bea_ODSMedium::MountedOnItsDirectory() const
{
    struct stat st;
    const std::string dir = oda_MountDir(m_serialNum);
    return m_mountKnown && !dir.empty() && ::stat(dir.c_str(), &st) == 0 &&
           st.st_dev == m_mountDev && st.st_ino == m_mountIno;
}

// The requested sizes are ignored. Write-once media are not formatted at all: the call succeeds
// only when the one volume is blank.
void bea_ODSMedium::Format(std::vector<UInt32_t>)
{
    ipc_FRAME_BEGIN_m(bea_ODSMedium, Format)
        log_DBG_m(dbg_NORM, "Med Type: " << (IsWORM() ? 1 : 0));
    if (IsWORM())
    {
        if (GetVolumeCount() > 1)
            throw zyn_Error(ie_BEA_FORMAT, "WORM medium: medium already has volumes.");
        bea_Volume* vol = GetVolume(1);
        log_DBG_m(dbg_NORM, "VolumeType: " << vol->GetVolumeType());
        // The type may stem from an earlier failed read, so the header is read again before the
        // volume is refused.
        if (vol->GetVolumeType() == VOL_OTHER)
            vol->ReadVolInfoFromHeader();
        if (vol->GetVolumeType() != VOL_BLANK)
            throw zyn_Error(ie_BEA_FORMAT, "WORM medium: volume is not blank.");
        return;
    }
    log_DBG_m(dbg_NORM, "Format For Media: " << m_serialNum);
    tlx::i_libsdkinterface_var lif = bea_ResolveLIF(false);
    CORBA::LongLong status = 0;
    // Status 0, 1 or 2 is final; other values are tried again, with three calls at most. Only 0 is
    // success: 5, 5, 0 succeeds on the third call, while 1 fails after the first.
    for (int call = 0; call < 3; ++call)
    {
        status = ipc_CALL_m(lif->FormatMedium_ODA(m_devicePath.c_str(), m_serialNum.c_str()));
        if (status == 0 || status == 1 || status == 2)
            break;
    }
    if (status != 0)
        throw zyn_Error(ie_BEA_FORMAT,
                        "Formatting medium Failed. Error Code: " + std::to_string(status));
    ipc_FRAME_END_m
}
