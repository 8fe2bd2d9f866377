/*
 * Keeps a medium's volumes, type and barcode, and the gate between block operations and the
 * closing of the drive. An operation holds a Use, which is a shared lock; Detach takes the same
 * lock exclusively, so it waits for running operations and makes later ones throw. Volumes are
 * numbered from 1 in the order they were added. A changed barcode is also written to the medium
 * memory when that is valid.
 */
#include "bea_medium.h"

#include "bea_mediummemory.h"
#include "bea_volume.h"

#include "cmn.h"
#include "zyn_rmcodes.h"

#include <algorithm>
#include <cstring>

const char* const bea_Medium::s_className = "bea_Medium";

// Text that fills the field gets no terminating NUL. With a width of 32, a 6-character text is
// followed by 26 zero bytes, and a 40-character text is cut to 32.
void bea_CopyField(char* a_field, std::size_t a_width, const std::string& a_text)
{
    const std::size_t n = std::min(a_width, a_text.size());
    std::memcpy(a_field, a_text.data(), n);
    if (n < a_width)
        std::memset(a_field + n, 0, a_width - n);
}

// The search is bounded by the width, so a completely filled field without a NUL is read in full
// and not beyond.
std::string bea_FieldText(const char* a_field, std::size_t a_width)
{
    const void* nul = std::memchr(a_field, 0, a_width);
    return std::string(a_field, nul ? static_cast<const char*>(nul) - a_field : a_width);
}

bea_Medium::bea_Medium()
{
    m_volumes.reserve(50);
}

bea_Medium::~bea_Medium()
{
    DeleteVolumes();
}

// The calling thread must hold no Use of this medium, or it would wait for itself.
void bea_Medium::Detach()
{
    std::unique_lock<std::shared_mutex> l(m_use_x);
    m_detached = true;
}

bool bea_Medium::IsDetached() const
{
    std::shared_lock<std::shared_mutex> l(m_use_x);
    return m_detached;
}

// The lock is taken before the flag is read, so no Detach can slip in between. When the
// constructor throws, the lock member is destroyed and the lock released.
bea_Medium::Use::Use(const bea_Medium& a_medium) : m_lock(a_medium.m_use_x)
{
    if (a_medium.m_detached)
        throw zyn_Error(ie_PRECONDITION, "The drive was closed while the medium was in use.");
}

void bea_Medium::SetBarcode(const std::string& a_barcode)
{
    log_FUNC_CLS_m(bea_Medium, SetBarcode);
    if (a_barcode == m_barcode)
        return;
    if (!m_barcode.empty())
    {
        log_WriteEvent(evt_WARNING,
                       "Barcode of this medium changed from " + m_barcode + " to " + a_barcode +
                           ".",
                       "", 0, m_barcode);
    }
    // Set before the medium memory is touched, so the new barcode holds even when that memory is
    // not valid or its update fails.
    m_barcode = a_barcode;
    if (!IsMediumMemValid())
        return;
    try
    {
        // Reads the whole record first, so that writing it back changes only the barcode field.
        df_TCMMedium_t rec = m_mediumMem->GetMediumRec();
        // The field holds 32 characters; a shorter barcode ends with a NUL.
        bea_CopyField(rec.barcode, sizeof(rec.barcode), m_barcode);
        m_mediumMem->SetMediumRec(rec);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_WARNING, "Updating barcode in MIC failed (" << m_barcode << ") " << e);
    }
}

bea_Volume* bea_Medium::GetVolume(UInt32_t a_volNum)
{
    if (a_volNum == 0)
        throw zyn_Error(ie_INVALID_ARG, "Volume numbers start with 1!");
    if (m_volumes.empty())
        throw zyn_Error(ie_MEDIUM_MEDERR, "Medium doesn't contain any volumes.");
    if (a_volNum > m_volumes.size())
    {
        throw zyn_Error(ie_INVALID_ARG,
                        "Medium volume index overflow: " + std::to_string(a_volNum) + " > " +
                            std::to_string(m_volumes.size()));
    }
    // Volume 1 is at index 0; the test for 0 above keeps the subtraction from wrapping. The medium
    // still owns the volume, so the pointer dies with DeleteVolumes.
    return m_volumes[a_volNum - 1].get();
}

// The first volume answers for the whole medium; 0 means there are no volumes.
UInt32_t bea_Medium::GetSysVolNumber()
{
    if (m_volumes.empty())
        return 0;
    return m_volumes.front()->GetVolumeInfo().sysVolNum;
}

bool bea_Medium::IsMediumMemDetected() const
{
    return m_mediumMem != nullptr && m_mediumMem->IsDetected();
}

bool bea_Medium::IsMediumMemValid() const
{
    return m_mediumMem != nullptr && m_mediumMem->IsValid();
}

Int32_t bea_Medium::GetRMType()
{
    struct Row
    {
        UInt32_t raw;
        Int32_t rw, worm;
    };
    // Types without a WORM counterpart give mt_UNKNOWN once m_worm is set: bmt_AIT2 becomes
    // mt_AIT_2_WORM, but bmt_DDS3 becomes mt_UNKNOWN.
    static const Row rows[] = {
        {bmt_DDS1, mt_DDS_1, mt_UNKNOWN},    {bmt_DDS2, mt_DDS_2, mt_UNKNOWN},
        {bmt_DDS3, mt_DDS_3, mt_UNKNOWN},    {bmt_DDS4, mt_DDS_4, mt_UNKNOWN},
        {bmt_AIT1, mt_AIT_1, mt_AIT_1_WORM}, {bmt_AIT2, mt_AIT_2, mt_AIT_2_WORM},
        {bmt_AIT3, mt_AIT_3, mt_AIT_3_WORM}, {bmt_LTO, mt_LTO_1, mt_UNKNOWN},
        {bmt_DISK, mt_DISK, mt_UNKNOWN}};
    for (const Row& r : rows)
    {
        if (r.raw == m_mediumType)
            return m_worm ? r.worm : r.rw;
    }
    return mt_UNKNOWN;
}

Int32_t bea_Medium::GetRMFamily()
{
    switch (m_mediumFamily)
    {
    case bmf_DDS:
        return mf_DDS;
    case bmf_AIT:
        return mf_AIT;
    case bmf_LTO:
        return mf_LTO;
    case bmf_DISK:
        return mf_DISK;
    default:
        return mf_UNKNOWN;
    }
}

void bea_Medium::SetWORM(bool a_isWorm, bool a_forced)
{
    m_worm = a_isWorm;
    m_forcedType = a_forced;
}

// Shares m_forcedType with SetWORM, so the later of the two calls decides its value.
void bea_Medium::SetCWO(bool a_isCWO, bool a_forced)
{
    m_cwo = a_isCWO;
    m_forcedType = a_forced;
}

// Only 0 is refused; the upper bound is tested in GetVolume, so a number can be set before its
// volume is added.
void bea_Medium::SetCurrentVolume(UInt32_t a_volNum)
{
    if (a_volNum == 0)
        throw zyn_Error(ie_INVALID_ARG, "Volume numbers start with 1!");
    m_currentVolume = a_volNum;
}

// Takes ownership, and the order of calls fixes the numbers: the first volume added is number 1.
void bea_Medium::AddVolume(bea_Volume* a_volume)
{
    m_volumes.emplace_back(a_volume);
}

void bea_Medium::DeleteVolumes()
{
    m_volumes.clear();
    m_volumes.reserve(50);
}
