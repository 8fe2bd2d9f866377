#pragma once
// A Blu-ray disc: BD-RE (rewritable) or BD-R (write-once), one side, one volume of 2,048-byte
// sectors, recognised from READ DISC INFORMATION and READ FORMAT CAPACITIES.

#include "bea_damedium.h"

class bea_BDMedium : public bea_DAMedium
{
public:
    explicit bea_BDMedium(scsi_IO* a_scsiIO_p);
    ~bea_BDMedium() override;

    void Init() override;

    static constexpr UInt32_t s_sectorSize = 2048;

protected:
    void Refresh() override;

    static const char* const s_className;
};
