#pragma once
// The AIT cartridge memory (MIC): detection, the image of its note (one medium record, one
// record per volume) and the load, access, append and overwrite counters.

#include "bea_types.h"

#include "df_records.h"

#include <vector>

class scsi_IO;
class bea_Medium;

class bea_MediumMemory
{
public:
    bea_MediumMemory(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p);
    virtual ~bea_MediumMemory();

    void Refresh();
    bool IsDetected() const { return m_detected; }
    bool IsValid() const;
    UInt16_t GetAvailable();
    // a_paramCode 4 or 24 ... 88.
    UInt16_t GetSize(UInt16_t a_paramCode);
    df_TCMMedium_t GetMediumRec() const;
    void SetMediumRec(const df_TCMMedium_t& a_rec);
    df_TCMMediaVolume_t GetMedVolumeRec(UInt8_t a_medVolNum) const;
    void SetMedVolumeRec(UInt8_t a_medVolNum, const df_TCMMediaVolume_t& a_rec);
    void UpdateAccess(UInt32_t a_medVolNum);
    void UpdateAppend(UInt32_t a_medVolNum);
    void UpdateOvewrite(UInt32_t a_medVolNum);
    void IncLoadCount();

    // The image as last read or written.
    const std::vector<UInt8_t>& GetContents() const { return m_contents; }

    static constexpr UInt32_t s_mediumRecSize = sizeof(df_TCMMedium_t);
    static constexpr UInt32_t s_volumeRecSize = sizeof(df_TCMMediaVolume_t);

private:
    void Detect();
    UInt16_t Read(UInt16_t a_paramCode, char* a_destination, UInt16_t a_requestedSize);
    void Write(UInt16_t a_paramCode, const char* a_source, UInt16_t a_size);
    UInt32_t GetNeededSpace() const;
    void CheckVolumeNumber(UInt32_t a_medVolNum, const char* a_what) const;
    void WriteImage();
    enum Counter_e
    {
        cnt_ACCESS,
        cnt_APPEND,
        cnt_OVERWRITE
    };
    void UpdateVolume(UInt32_t a_medVolNum, Counter_e a_counter);

    static const char* const s_className;

    scsi_IO* m_scsiIO_p;
    bool m_detected = false;
    bea_Medium* m_medium_p;
    std::vector<UInt8_t> m_contents;
};
