#include "scsi_sense.h"

namespace {

// Vendor conditions of the direct-access optical drives, checked before the sense key because
// the drives report them under different keys.
struct VendorCondition {
  std::uint8_t asc;
  std::uint8_t ascq;
  int code;
};

const VendorCondition s_vendor[] = {
    {0x80, 0x00, ie_SCSI_NO_NL_KEY_USED},    // medium locked, no key presented
    {0x80, 0x01, ie_SCSI_NO_NL_KEY_NEEDED},  // key presented to an unlocked medium
    {0x80, 0x02, ie_SCSI_NO_NL_WRONG_KEY},   // key does not fit
    {0x80, 0x03, ie_SCSI_SECURITY_FAULT},    // media lock security fault
    {0x32, 0x00, ie_SCSI_NO_SPARES},         // no defect spare location available
    {0x32, 0x80, ie_SCSI_LOW_SPARES},        // spare area running low (data written)
};

}  // namespace

int scsi_MapSense(const data_Sense_t& a_sense, int a_deviceType) {
  const std::uint8_t rc = a_sense.errorCode & 0x7F;
  if (rc != 0x70 && rc != 0x71) {
    return ie_SCSI_HOST;  // check condition without usable sense data
  }
  const std::uint8_t key = a_sense.GetSenseKey();
  for (const VendorCondition& v : s_vendor) {
    if (a_sense.asc == v.asc && a_sense.ascq == v.ascq) {
      return v.code;
    }
  }
  if (key == 0x08) {
    const bool eod = a_deviceType == dt_TAPE || (a_sense.asc == 0x00 && a_sense.ascq == 0x05);
    return eod ? ie_MEDIUM_EOD : ie_MEDIUM_BLANK;
  }
  if (key == 0x0D) {
    return ie_MEDIUM_OVERFLOW;  // past the physical end: the block or mark was not written
  }
  if (a_sense.IsFilemark()) {
    return ie_MEDIUM_FILEMARK;
  }
  if (a_sense.IsEOM() || (a_sense.asc == 0x00 && a_sense.ascq == 0x02)) {
    // Only the early warning (no error key) means the data reached the medium.
    if (key == 0x03) return ie_SCSI_MEDERR;
    if (key == 0x04) return ie_SCSI_HWERR;
    return ie_MEDIUM_EOM;
  }
  if (a_sense.IsILI()) {
    return ie_MEDIUM_ILENGTH;
  }
  switch (key) {
    case 0x00:  // no sense
    case 0x01:  // recovered error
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
      return ie_SCSI_HOST;  // aborted command: transport trouble, retriable
    case 0x0E:
      return ie_DATA_CORRUPTION;
    default:
      return ie_SCSI_HWERR;
  }
}

bool scsi_IsMediumChangeAttention(const data_Sense_t& a_sense) {
  return a_sense.GetSenseKey() == 0x06 && (a_sense.asc == 0x28 || a_sense.asc == 0x29);
}
