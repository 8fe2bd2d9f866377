#pragma once
// A Blu-ray drive (SCSI device type 5): the direct-access drive with its own opening (no caching
// or door-close pages, no media lock) and the Blu-ray medium.

#include "bea_dadrive.h"

class bea_BDDrive : public bea_DADrive
{
public:
    bea_BDDrive();
    ~bea_BDDrive() override;

    void Open(const std::string& a_scsiID, bool a_resetMedium, const std::string& a_barcode,
              bool a_force) override;

protected:
    bea_DAMedium* NewMedium() override;

    static const char* const s_className;
};
