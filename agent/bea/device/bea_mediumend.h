#pragma once
// The conditions a medium reports at the end of its recorded data or of its space, and the sets
// of them that the read, write and close paths decide on. Each path asks its named set; where
// two paths differ, the difference is a set of its own here.

#include "zyn_errorcode.h"

#include <initializer_list>

// A set of medium-end codes (blank, end of data, end of medium, file mark, overflow, LBA out of
// range, spare area running low). Any other code is in no set; a set is built only of these.
class bea_MediumEndSet
{
public:
    constexpr bea_MediumEndSet(std::initializer_list<zyn_ErrorCode_e> a_codes)
    {
        for (const zyn_ErrorCode_e code : a_codes)
        {
            const unsigned bit = Bit(code);
            if (bit == 0)
                throw "not a medium-end code"; // fails the constant a set is built as
            m_bits |= bit;
        }
    }

    constexpr bool Has(int a_code) const { return (m_bits & Bit(a_code)) != 0; }

    constexpr bea_MediumEndSet operator|(bea_MediumEndSet a_other) const
    {
        return bea_MediumEndSet(m_bits | a_other.m_bits);
    }

    constexpr bea_MediumEndSet Without(zyn_ErrorCode_e a_code) const
    {
        return bea_MediumEndSet(m_bits & ~Bit(a_code));
    }

private:
    constexpr explicit bea_MediumEndSet(unsigned a_bits) : m_bits(a_bits) {}

    static constexpr zyn_ErrorCode_e s_codes[] = {
        ie_MEDIUM_BLANK,    ie_MEDIUM_EOD,       ie_MEDIUM_EOM,     ie_MEDIUM_FILEMARK,
        ie_MEDIUM_OVERFLOW, ie_MEDIUM_LBA_RANGE, ie_SCSI_LOW_SPARES};

    static constexpr unsigned Bit(int a_code)
    {
        for (unsigned i = 0; i < sizeof(s_codes) / sizeof(s_codes[0]); ++i)
        {
            if (s_codes[i] == a_code)
                return 1u << i;
        }
        return 0;
    }

    unsigned m_bits = 0;
};

// A write into the early warning, or with the spare area running low: the block is on the
// medium, and the medium is at its end.
inline constexpr bea_MediumEndSet bea_WrittenAtEnd_c{ie_MEDIUM_EOM, ie_SCSI_LOW_SPARES};

// A block write the medium refused (overflow, an address beyond the medium): the block is not
// on it.
inline constexpr bea_MediumEndSet bea_RefusedWrite_c{ie_MEDIUM_OVERFLOW, ie_MEDIUM_LBA_RANGE};

// The closing writes of a volume (file mark, close-time record, FRI) that met the medium's end,
// written or refused: the close goes on without them. The spare area running low is not among
// them: it fails the close.
inline constexpr bea_MediumEndSet bea_EndAtClose_c =
    bea_MediumEndSet{ie_MEDIUM_EOM} | bea_RefusedWrite_c;

// A read or a positioning past the recorded data (blank medium, end of data, end of medium).
inline constexpr bea_MediumEndSet bea_BlankRead_c{ie_MEDIUM_BLANK, ie_MEDIUM_EOD, ie_MEDIUM_EOM};

// A volume header read that may end the scan of a direct-access medium's volumes: a blank read
// or a file mark (the caller says whether a file mark is tolerated).
inline constexpr bea_MediumEndSet bea_HeaderReadEnd_c =
    bea_BlankRead_c | bea_MediumEndSet{ie_MEDIUM_FILEMARK};

// A read pass's ending answers that count only when a second read of the same block gives them
// again (a drive's transient answer must not end the data, nor cut a block, where data stands).
inline constexpr bea_MediumEndSet bea_ReadAgainAtEnd_c =
    bea_BlankRead_c | bea_MediumEndSet{ie_MEDIUM_FILEMARK};

// The end of a volume's recorded data for a search (file mark, end of data or medium, the last
// blank sector, an address beyond the medium).
inline constexpr bea_MediumEndSet bea_EndsRecordedData_c =
    bea_BlankRead_c | bea_MediumEndSet{ie_MEDIUM_FILEMARK, ie_MEDIUM_LBA_RANGE};

// The end of a volume for a recall, which reads where data was written: a blank there is no
// end, it fails the recall.
inline constexpr bea_MediumEndSet bea_RecallVolumeEnd_c =
    bea_EndsRecordedData_c.Without(ie_MEDIUM_BLANK);

inline bool bea_EndsRecordedData(int a_code)
{
    return bea_EndsRecordedData_c.Has(a_code);
}
