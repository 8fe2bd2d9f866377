// The medium-end code sets: which codes each path takes as the medium's end.
#include <gtest/gtest.h>

#include "bea_mediumend.h"

#include <string>

namespace
{

// Columns: blank, end of data, end of medium, file mark, overflow, LBA out of range, spares low.
const zyn_ErrorCode_e s_codes[] = {ie_MEDIUM_BLANK,    ie_MEDIUM_EOD,      ie_MEDIUM_EOM,
                                   ie_MEDIUM_FILEMARK, ie_MEDIUM_OVERFLOW, ie_MEDIUM_LBA_RANGE,
                                   ie_SCSI_LOW_SPARES};

} // namespace

TEST(MediumEnd, EachSetHoldsItsCodes)
{
    struct Case
    {
        const char* name;
        bea_MediumEndSet set;
        const char* members; // one mark a column of s_codes
    };
    const Case cases[] = {
        {"written at end", bea_WrittenAtEnd_c, "..x...x"},
        {"refused write", bea_RefusedWrite_c, "....xx."},
        {"end at close", bea_EndAtClose_c, "..x.xx."},
        {"blank read", bea_BlankRead_c, "xxx...."},
        {"header read end", bea_HeaderReadEnd_c, "xxxx..."},
        {"read again at end", bea_ReadAgainAtEnd_c, "xxxx..."},
        {"ends recorded data", bea_EndsRecordedData_c, "xxxx.x."},
        {"recall volume end", bea_RecallVolumeEnd_c, ".xxx.x."},
    };
    for (const Case& c : cases)
    {
        for (std::size_t i = 0; i < sizeof(s_codes) / sizeof(s_codes[0]); ++i)
            EXPECT_EQ(c.set.Has(s_codes[i]), c.members[i] == 'x')
                << c.name << ", code " << int(s_codes[i]);
        // No other code is the medium's end.
        for (const int other : {int(ie_NO_ERROR), int(ie_DATA_CORRUPTION), int(ie_BEA_TERM_EOM),
                                int(ie_MEDIUM_PROTECTED), -1})
            EXPECT_FALSE(c.set.Has(other)) << c.name << ", code " << other;
    }
}
