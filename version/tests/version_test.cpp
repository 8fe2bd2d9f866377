/*
 * Checks that one static version record yields the expected keyword strings and readable text.
 */
#include <gtest/gtest.h>

#include "zyn_verinfo.h"

// 2 and "02" must agree: the keyword text uses only the latter.
zyn_MODULE_VERSION_m(s_moduleVersion, "tlx-test", 6, 2, 0, "02", "UNKNOWN BUILD");

TEST(ModVersion, RecordAndKeywordTexts)
{
    EXPECT_EQ(zyn_ModVersion::Current(), &s_moduleVersion);
    EXPECT_STREQ(s_moduleVersion.m_verStr, "$TLXVersion: tlx-test 6.02.0 UNKNOWN BUILD $");
    EXPECT_EQ(std::string(s_moduleVersion.m_compileTimeStr),
              "$TLXBuildTime: " + s_moduleVersion.m_buildTime + " $");
    EXPECT_EQ(s_moduleVersion.m_buildTime.size(), 19u);
    // rfind at position 0 tests the prefix only, since the build time varies.
    EXPECT_EQ(s_moduleVersion.ToString().rfind("tlx-test 6.02.0 UNKNOWN BUILD (built ", 0), 0u);
}
