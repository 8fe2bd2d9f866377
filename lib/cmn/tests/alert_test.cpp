/*
 * Checks the alert name table, then follows alerts from construction through Notify into a
 * capture, and through Push into the log file under a temporary root.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "cmn.h"
#include "test_root.h"
#include "tlx_alert.h"

using namespace tlx_Alert;

TEST(Alert, NameTable)
{
    EXPECT_STREQ(enum_strings[4], "UNKNOWN_TLX_VOLUME");
    EXPECT_STREQ(enum_strings[97], "HSM_CRASH_WARNING");
    EXPECT_STREQ(enum_strings[MEDIUM_TO_SPAREPOOL], "MEDIUM_TO_SPAREPOOL");
    // A number without a name has an empty entry, which keeps later names at their own index.
    EXPECT_STREQ(enum_strings[65], "");
    EXPECT_EQ(static_cast<int>(IE_STATION_UNLOCKED), 96);
    EXPECT_EQ(static_cast<int>(BACKGROUND_RECALL_WAITING_FOR_MEDIA), 69);
}

TEST(Alert, ParametersCopiedInOrderAndDelivered)
{
    AlertCapture cap;
    {
        CAlert a(MEDIUM_STATUS_SET);
        char buf[16];
        std::strcpy(buf, "BC0001");
        a.mf_AddParameter("BARCODE", buf);
        // Overwriting the buffer shows that the parameter took a copy and not the pointer.
        std::strcpy(buf, "changed");
        a.mf_AddParameter("STATUS", "NOT_IN_POOL_LIBRARY");
        EXPECT_EQ(a.mf_nParameters(), 2u);
        EXPECT_EQ(Notify(a), 0);
    }
    {
        CAlert none(NO_ACTION);
        Notify(none);
    }
    // Both alerts are destroyed by now, so the records must own their data.
    const auto al = cap.Alerts();
    ASSERT_EQ(al.size(), 2u);
    EXPECT_EQ(al[0].type, MEDIUM_STATUS_SET);
    ASSERT_EQ(al[0].parameters.size(), 2u);
    EXPECT_EQ(al[0].parameters[0].first, "BARCODE");
    EXPECT_EQ(al[0].Get("BARCODE"), "BC0001");
    EXPECT_EQ(al[0].text,
              "MEDIUM_STATUS_SET(17) BARCODE=\"BC0001\" STATUS=\"NOT_IN_POOL_LIBRARY\"");
    EXPECT_EQ(al[1].type, NO_ACTION);
    EXPECT_TRUE(al[1].parameters.empty());
}

TEST(Alert, XmlEscapesAndFileDelivery)
{
    cmn_TestRoot root;
    CAlert a(LIBRARY_DISABLED);
    a.mf_AddParameter(std::string("LIBRARY"), std::string("lib<1>&"));
    EXPECT_EQ(a.mf_sXMLFormatAlert(), "<alert type=\"51\" name=\"LIBRARY_DISABLED\"><parameter "
                                      "name=\"LIBRARY\">lib&lt;1&gt;&amp;</parameter></alert>");
    EXPECT_EQ(Push(a), 0);
    std::ifstream in((g_cmn.dirs.log + "tlx_alerts.log").Str());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The timestamp in front varies, so the search starts at the separator; the text form leaves <
    // and & unescaped.
    EXPECT_NE(line.find("|LIBRARY_DISABLED(51) LIBRARY=\"lib<1>&\""), std::string::npos) << line;
}
