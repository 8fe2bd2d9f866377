#include "oda_paths.h"

#include "oda_test_root.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(OdaPaths, IdentifierRule)
{
    struct Case
    {
        const char* name;
        bool valid;
    } cases[] = {
        {"001 ABCDEFGHIJKLMNO", true},
        {"a-b_c d", true},
        {"X", true},
        {"", false},
        {"   ", false},
        {"--_", false},
        {"a/b", false},
        {"..", false},
        {".", false},
        {"a.b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"ab\n", false},
        {"é", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oda_IsValidName(c.name), c.valid) << '"' << c.name << '"';
}

// The daemon mounts on the first 19 characters and the agent looks in characters 1-3, a blank
// and 5-19: one name serves both.
TEST(OdaPaths, MountDirNameAgreesForBothRules)
{
    struct Case
    {
        const char* serial;
        const char* name;
    } cases[] = {
        {"001 ABCDEFGHIJKLMNOPQRSTU", "001 ABCDEFGHIJKLMNO"}, // longer: first 19
        {"001 ABCDEFGHIJKLMNO", "001 ABCDEFGHIJKLMNO"},       // exactly 19
        {"ABC-DEFGHIJKLMNOPQRST", "ABC DEFGHIJKLMNOPQR"},     // fourth character becomes a blank
        {"001 AB", "001 AB"},                                 // shorter: what there is
        {"001X", "001 "},
        {"001", ""},  // no fourth character
        {"../x", ""}, // a dot never passes
        {"001 a/b", ""},
        {"001 ..", ""},
        {"001 ABCDEFGHIJKLMNO/../../etc", "001 ABCDEFGHIJKLMNO"}, // past 19 it is not used
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(oda_MountDirName(c.serial), c.name) << c.serial;
        std::string s = c.serial;
        if (s.size() >= 19 && s[3] == ' ' && *c.name)
        {
            EXPECT_EQ(oda_MountDirName(s), s.substr(0, 19));
        }
    }
}

TEST(OdaPaths, RootRelocatesFixedPaths)
{
    ::unsetenv("TLX_ROOT");
    EXPECT_EQ(oda_MediaRoot(), "/media/");
    EXPECT_EQ(oda_Path("/etc/mtab"), "/etc/mtab");
    EXPECT_EQ(oda_MountDir("001 ABC"), "/media/001 ABC");
    ::setenv("TLX_ROOT", "/tmp/r", 1);
    EXPECT_EQ(oda_MediaRoot(), "/tmp/r/media/");
    EXPECT_EQ(oda_Path("/var/opt/tlx/tmp/.drive.cache"), "/tmp/r/var/opt/tlx/tmp/.drive.cache");
    EXPECT_EQ(oda_MountDir("001 ABC"), "/tmp/r/media/001 ABC");
    EXPECT_EQ(oda_MountDir("a/b"), "");
    EXPECT_EQ(oda_MountDirOf("/tmp/r/media/001 ABC"), "001 ABC");
    EXPECT_EQ(oda_MountDirOf("/tmp/r/media/../etc"), "");
    EXPECT_EQ(oda_MountDirOf("/media/001 ABC"), "");
    ::unsetenv("TLX_ROOT");
}

TEST(OdaPaths, FilesAreNotOpenedThroughLinks)
{
    oda_TestRoot root;
    std::string target = root.Dir() + "/target", link = root.Dir() + "/link";
    std::ofstream(target) << "secret";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string content;
    EXPECT_FALSE(oda_ReadFile(link, content));
    EXPECT_LT(oda_OpenNoFollow(link, O_RDONLY), 0);
    EXPECT_TRUE(oda_ReadFile(target, content));
    EXPECT_EQ(content, "secret");
    // An atomic write replaces a link by a file and leaves the link's target alone.
    EXPECT_TRUE(oda_WriteFileAtomic(link, "new"));
    EXPECT_TRUE(oda_ReadFile(link, content));
    EXPECT_EQ(content, "new");
    EXPECT_TRUE(oda_ReadFile(target, content));
    EXPECT_EQ(content, "secret");
}
