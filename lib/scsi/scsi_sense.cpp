#include "scsi_sense.h"

namespace
{

// Vendor conditions of the direct-access optical drives, checked before the sense key because
// the drives report them under different keys. ASC 0x80 is vendor-specific: only the optical
// drives give it this meaning.
struct VendorCondition
{
    std::uint8_t asc;
    std::uint8_t ascq;
    int code;
    bool opticalOnly;
};

const VendorCondition s_vendor[] = {
    {0x80, 0x00, ie_SCSI_NO_NL_KEY_USED, true},   // medium locked, no key presented
    {0x80, 0x01, ie_SCSI_NO_NL_KEY_NEEDED, true}, // key presented to an unlocked medium
    {0x80, 0x02, ie_SCSI_NO_NL_WRONG_KEY, true},  // key does not fit
    {0x80, 0x03, ie_SCSI_SECURITY_FAULT, true},   // media lock security fault
    {0x32, 0x00, ie_SCSI_NO_SPARES, false},       // no defect spare location available
    {0x32, 0x80, ie_SCSI_LOW_SPARES, false},      // spare area running low (data written)
};

bool IsOptical(int a_deviceType)
{
    return a_deviceType == dt_DISK || a_deviceType == dt_MOD || a_deviceType == dt_ROM;
}

} // namespace

int scsi_MapSense(const data_Sense_t& a_sense, int a_deviceType)
{
    const std::uint8_t rc = a_sense.errorCode & 0x7F;
    if (rc != 0x70 && rc != 0x71)
    {
        return ie_SCSI_HOST; // check condition without usable sense data
    }
    const std::uint8_t key = a_sense.GetSenseKey();
    for (const VendorCondition& v : s_vendor)
    {
        if (a_sense.asc == v.asc && a_sense.ascq == v.ascq &&
            (!v.opticalOnly || IsOptical(a_deviceType)))
        {
            return v.code;
        }
    }
    if (key == 0x08)
    {
        const bool eod = a_deviceType == dt_TAPE || (a_sense.asc == 0x00 && a_sense.ascq == 0x05);
        return eod ? ie_MEDIUM_EOD : ie_MEDIUM_BLANK;
    }
    if (key == 0x0D)
    {
        return ie_MEDIUM_OVERFLOW; // past the physical end: the block or mark was not written
    }
    // The FILEMARK, EOM and ILI bits tell what happened only when the key reports no error: under
    // an error key the command failed (on a write: the block was not written), whatever they say.
    if (key == 0x00 || key == 0x01)
    {
        if (a_sense.IsFilemark())
        {
            return ie_MEDIUM_FILEMARK;
        }
        if (a_sense.IsEOM() || (a_sense.asc == 0x00 && a_sense.ascq == 0x02))
        {
            return ie_MEDIUM_EOM; // early warning: the data reached the medium
        }
        if (a_sense.IsILI())
        {
            return ie_MEDIUM_ILENGTH;
        }
    }
    switch (key)
    {
    case 0x00: // no sense
    case 0x01: // recovered error
        return 0;
    case 0x02:
        return a_sense.asc == 0x3A ? ie_SCSI_NO_MEDIUM : ie_SCSI_NOT_READY;
    case 0x03:
        return ie_SCSI_MEDERR;
    case 0x04:
        return ie_SCSI_HWERR;
    case 0x05:
        return a_sense.asc == 0x21 ? ie_MEDIUM_LBA_RANGE : ie_NOT_SUPPORTED;
    case 0x06:
        return ie_SCSI_UNIT_ATT;
    case 0x07:
        return ie_SCSI_PROTECTED;
    case 0x0B:
        return ie_SCSI_HOST; // aborted command: transport trouble, retriable
    case 0x0E:
        return ie_DATA_CORRUPTION;
    default:
        return ie_SCSI_HWERR;
    }
}

bool scsi_IsMediumChangeAttention(const data_Sense_t& a_sense)
{
    return a_sense.GetSenseKey() == 0x06 && (a_sense.asc == 0x28 || a_sense.asc == 0x29);
}
