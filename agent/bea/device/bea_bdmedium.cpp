/*
 * Identifies the loaded disc and builds its single volume. Init hands over to Refresh, which drops
 * what was known of the previous disc, asks the drive whether the disc is erasable and how large
 * it is, and makes volume 1 current.
 */
#include "bea_bdmedium.h"

#include "bea_bdvolume.h"

#include "cmn.h"
#include "scsi_io.h"
#include "zyn_rmcodes.h"

const char* const bea_BDMedium::s_className = "bea_BDMedium";

bea_BDMedium::bea_BDMedium(scsi_IO* a_scsiIO_p) : bea_DAMedium(a_scsiIO_p) {}

bea_BDMedium::~bea_BDMedium() = default;

void bea_BDMedium::Init()
{
    log_FUNC_CLS_m(bea_BDMedium, Init);
    Refresh();
}

void bea_BDMedium::Refresh()
{
    log_FUNC_CLS_m(bea_BDMedium, Refresh);
    // The old state goes first, so a command that throws below leaves no type or volumes of an
    // earlier disc behind.
    m_mediumChanged = false;
    m_barcode.clear();
    m_mediumFamily = 0;
    m_mediumType = 0;
    SetWORM(false, false);
    DeleteVolumes();

    cdb_ReadDiskInfo disc(0);
    m_scsiIO_p->Execute(disc, bea_SCSI_TIMEOUT_c);
    if (disc.Erasable())
    {
        log_DBG_m(dbg_NORM, "Is erasable media");
        SetWORM(false, false);
        m_mediumType = mt_BD_1;
    }
    else
    {
        log_DBG_m(dbg_NORM, "Is non-erasable media");
        SetWORM(true, false);
        m_mediumType = mt_BD_1_WORM;
    }
    m_mediumFamily = mf_BD;

    cdb_ReadFormatCapacities caps;
    m_scsiIO_p->Execute(caps, bea_SCSI_TIMEOUT_c);
    const data_ReadFormatCapacities& list = caps.GetFormatCapacities();
    const UInt64_t capacityKB = list.GetCapacityKB();
    const UInt32_t blocks = list.NumberOfBlocks();
    // The volume takes the highest block address: the last block, not the count.
    const UInt32_t maxPos = blocks > 0 ? blocks - 1 : 0;
    log_DBG_m(dbg_NORM, "** Medium capacity of the loaded medium:"
                            << "\nCapacity (KB)   : " << capacityKB
                            << "\nMax sector Addr : " << maxPos);

    // Sizes are clamped to 32 bits instead of wrapping. The volume takes KB and the medium KB >>
    // 10, so 24438784 KB gives a medium size of 23866.
    const UInt32_t sizeKB = UInt32_t(std::min<UInt64_t>(capacityKB, UINT32_MAX));
    std::string hwID;
    AddVolume(new bea_BDVolume(m_scsiIO_p, this, 1, sizeKB, s_sectorSize, maxPos, hwID));
    SetSize(UInt32_t(std::min<UInt64_t>(capacityKB >> 10, UINT32_MAX)));
    SetCurrentVolume(1);
}
