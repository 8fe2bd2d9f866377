/*
 * Works out what disc sits in a direct-access optical drive and builds a volume object for each
 * side in use. Init goes straight to Refresh, which clears the old state, asks the drive for
 * write-once properties, capacity and medium identification, and derives family, type, serial
 * number, volumes and current side from the answers. The order matters: the type depends on the
 * WORM and CWO flags, and the volumes need the capacity and identification read before them.
 * Formatting and appending volumes end in an exception, since the sides of a disc are fixed.
 */
#include "bea_damedium.h"

#include "bea_davolume.h"
#include "bea_settings.h"
#include "bea_volume.h"

#include "cmn.h"
#include "scsi_io.h"
#include "zyn_rmcodes.h"

const char* const bea_DAMedium::s_className = "bea_DAMedium";

// Reads bytes 4 to 11 of the page, so the caller must have made sure of at least 12 bytes. Two
// bytes give 4 digits and six give 12; Refresh takes the side from the last one.
std::string bea_UDOIDOf(const std::uint8_t* a_page)
{
    return cmn_HexToString(a_page + 4, 2) + cmn_HexToString(a_page + 6, 6);
}

bea_DAMedium::bea_DAMedium(scsi_IO* a_scsiIO_p)
    : m_scsiIO_p(a_scsiIO_p), m_mediumChanged(a_scsiIO_p->GetPossibleMediumChange()), m_eodPos(0),
      m_gotDirtyBlk(false)
{
}

bea_DAMedium::~bea_DAMedium() = default;

void bea_DAMedium::Init()
{
    log_FUNC_CLS_m(bea_DAMedium, Init);
    Refresh();
}

// For a bea_DAVolume the seek only stores the sector number, so a bad position shows up at the
// next read or write and not here.
void bea_DAMedium::ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos)
{
    static const log_FunctionID s_fnID_("ChangeVolume", "bea_DAMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "volume: " + std::to_string(a_volNum) +
                                            " pos: " + std::to_string(a_pos));
    SetCurrentVolume(a_volNum);
    GetVolume(a_volNum)->SeekPosition(UInt64_t(a_pos));
}

// Answers with the remembered number; the drive is not asked which side it holds.
UInt32_t bea_DAMedium::ReadCurrentVolume()
{
    log_FUNC_CLS_m(bea_DAMedium, ReadCurrentVolume);
    log_DBG_m(dbg_NORM, "ReadCurrentVolume() not supported for Direct Access media!");
    return GetCurVolNumber();
}

void bea_DAMedium::Format(std::vector<UInt32_t> a_volSizes)
{
    static const log_FunctionID s_fnID_("Format", "bea_DAMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "# volumes:" + std::to_string(a_volSizes.size()));
    throw zyn_Error(ie_NOT_SUPPORTED, "There is no formatting of Direct Access medium.");
}

void bea_DAMedium::AppendVolume(UInt32_t a_volSize)
{
    static const log_FunctionID s_fnID_("AppendVolume", "bea_DAMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "size: " + std::to_string(a_volSize));
    throw zyn_Error(ie_BEA_FORMAT, "Appending volumes on direct access medium not possible.");
}

void bea_DAMedium::SetSerialNumber(const std::string& a_medSerNo)
{
    static const log_FunctionID s_fnID_("SetSerialNumber", "bea_DAMedium", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "a_medSerNo: " + a_medSerNo);
    m_serialNum = a_medSerNo;
}

// A failed capacity read or identification inquiry leaves by exception, with the old volumes
// already deleted and no new ones added.
void bea_DAMedium::Refresh()
{
    log_FUNC_CLS_m(bea_DAMedium, Refresh);
    m_mediumChanged = false;
    m_barcode.clear();
    m_serialNum.clear();
    m_mediumFamily = 0;
    m_mediumType = 0;
    SetWORM(false, false);
    SetCWO(false, false);
    DeleteVolumes();

    try
    {
        data_Mode page(pg_MEDIUM_TYPES, m_scsiIO_p->GetDeviceFamily());
        cdb_ModeSense sense(page);
        m_scsiIO_p->Execute(sense, bea_SCSI_TIMEOUT_c);
        switch (page.GetMediumType())
        {
        case mt_RDWR:
            SetWORM(false, false);
            log_DBG_m(dbg_NORM, "RW medium detected.");
            break;
        case mt_CWO:
            SetCWO(true, false);
            log_DBG_m(dbg_NORM, "CWO (Compliant) medium detected.");
            break;
        case mt_WORM:
            SetWORM(true, false);
            log_DBG_m(dbg_NORM, "WORM medium detected.");
            break;
        // An unknown type ends in the handler below like a failed query: the disc then counts as
        // rewritable, because both flags were cleared beforehand.
        default:
            throw zyn_Error(ie_SCSI_NOT_READY, "");
        }
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "Failed to check for WORM medium property!"
                                   << "Assuming RW medium!");
    }
    // Applied after the detection, so the environment wins over what the drive reported.
    if (bea_Settings::ForceWORM())
    {
        SetWORM(true, true);
        log_DBG_m(dbg_NORM, "WORM medium type forced by environment.");
    }
    if (bea_Settings::ForceCWO())
    {
        SetCWO(true, true);
        log_DBG_m(dbg_NORM, "CWO (Compliant) medium type forced by environment.");
    }
    // The type choices below test CWO first; with both flags left on they would pick a CWO type
    // for a medium that is treated as WORM.
    if (IsWORM() && IsCWO())
    {
        log_ERR_m(log_WARNING, "Compliant *and* WORM medium property set!"
                                   << "-> Assuming WORW medium. "
                                   << "(Check/update 'force' environment varaibles)");
        SetCWO(false, false);
    }

    cdb_ReadCapacity cap;
    m_scsiIO_p->Execute(cap, bea_SCSI_TIMEOUT_c);
    const UInt32_t mb = cap.GetCapacity();
    log_DBG_m(dbg_NORM, "** Medium capacity of the loaded medium:"
                            << "\nCapacity (MB)   : " << mb
                            << "\nBytes/Sector    : " << cap.GetBlockLenght()
                            << "\nMax sector Addr : " << cap.GetMaxLogBlkAddr());

    // Integer division: 5048 MB gives 16 and counts as MO, 5049 MB gives 17. Only above that limit
    // is the drive asked for the identification page, and without that page the disc is MO as
    // well.
    const UInt32_t g = mb / 297;
    const bool udo = g > 16 && m_scsiIO_p->IsPageSupported(pg_MEDID);
    if (!udo)
    {
        m_mediumFamily = mf_MO;
        m_mediumType = IsCWO() ? mt_MO_1_CWO : IsWORM() ? mt_MO_1_WORM : mt_MO_1;
    }
    else
    {
        m_mediumFamily = mf_UDO;
        int density = 0;
        try
        {
            data_Mode page(pg_MEDIUM_TYPES, m_scsiIO_p->GetDeviceFamily());
            cdb_ModeSense sense(page);
            m_scsiIO_p->Execute(sense, bea_SCSI_TIMEOUT_c);
            density = page.GetDensityCode();
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Caught exception on a UDO2 specific"
                                    << " ioctl. Assuming UDO1 medium.");
            density = 0;
        }
        // Density code 1 alone selects the second generation; other codes, and the 0 set after a
        // failed query, end as the first.
        if (density == 1)
            m_mediumType = IsCWO() ? mt_UDO_2_CWO : IsWORM() ? mt_UDO_2_WORM : mt_UDO_2;
        else
            m_mediumType = IsCWO() ? mt_UDO_1_CWO : IsWORM() ? mt_UDO_1_WORM : mt_UDO_1;
    }
    log_DBG_m(dbg_NORM,
              "Medium family : " << m_mediumFamily << "\nMedium type   : " << m_mediumType);

    std::string udoID;
    if (udo)
    {
        cdb_Inquiry inq(inq_MEDID);
        m_scsiIO_p->Execute(inq, bea_SCSI_TIMEOUT_c);
        // bea_UDOIDOf reads up to byte 11, so a shorter page would be read past its end.
        if (inq.GetInquiry().GetLength() < 12)
            throw zyn_Error(ie_SCSI_HOST, "Medium identification page is too short.");
        udoID = bea_UDOIDOf(inq.GetInquiry().GetInquiryData());
        log_DBG_m(dbg_NORM, "Medium UDOID: '" << udoID << "'");
        // The last digit tells the side. Cut off here, it leaves a serial number that is the same
        // from both sides, while the volumes below get the full identification.
        SetSerialNumber(udoID.substr(0, udoID.size() - 1));
    }

    // The volume takes 32 bits of KB; a larger capacity is held at the maximum instead of wrapping
    // round to a small one.
    const UInt32_t sizeKB = UInt32_t(std::min<UInt64_t>(cap.GetCapacityKB(), UINT32_MAX));
    AddVolume(new bea_DAVolume(m_scsiIO_p, this, 1, sizeKB, cap.GetBlockLenght(),
                               cap.GetMaxLogBlkAddr(), udoID));
    // Emulated media have a single side: volume 2 is not created and the size is not doubled.
    if (bea_Settings::EmulateBDMedia() != 0)
    {
        SetCurrentVolume(1);
        SetSize(mb);
        return;
    }
    AddVolume(new bea_DAVolume(m_scsiIO_p, this, 2, sizeKB, cap.GetBlockLenght(),
                               cap.GetMaxLogBlkAddr(), udoID));
    // A final 'B' means that side 2 faces the drive. MO media leave the identification empty and
    // so start at volume 1.
    SetCurrentVolume(!udoID.empty() && udoID.back() == 'B' ? 2 : 1);
    SetSize(2 * mb);
}
