#include "rmdb.h"

bool rm_MediumRecord::operator==(const rm_MediumRecord& a_o) const {
    return mediumKey == a_o.mediumKey && mediaPoolKey == a_o.mediaPoolKey && libraryKey == a_o.libraryKey &&
           slotKey == a_o.slotKey && diskSubsysKey == a_o.diskSubsysKey && driveKey == a_o.driveKey &&
           barcode == a_o.barcode && barcode2 == a_o.barcode2 && status == a_o.status &&
           location == a_o.location && mediumType == a_o.mediumType && mediumSerialNo == a_o.mediumSerialNo &&
           blockSize == a_o.blockSize && numOfVolumes == a_o.numOfVolumes && idxOfSysVol == a_o.idxOfSysVol &&
           sizeOfSysVol == a_o.sizeOfSysVol && currentVolume == a_o.currentVolume &&
           lastEntEjcTime == a_o.lastEntEjcTime && initDriveKey == a_o.initDriveKey &&
           mediaSetKey == a_o.mediaSetKey;
}
