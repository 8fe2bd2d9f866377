// The migration thread's split rules and the names it builds.
#include <gtest/gtest.h>

#include "bea_migration.h"
#include "oda_paths.h"

TEST(MigrationRules, SplitRulesInTheirOrder)
{
    struct Case
    {
        bool noSplit, noSetSplit, oda;
        Int32_t setSize, limit;
        bool refused;
    };
    const Case cases[] = {
        {true, false, false, 0, 0, true},   // the job forbids any split
        {true, true, true, 0, 3, true},     // also on ODA
        {false, true, true, 9, 3, false},   // ODA: only NoSplit refuses
        {false, false, false, 9, 3, false}, // no set rule asked for
        {false, true, false, 2, 3, false},  // the set has room
        {false, true, false, 3, 3, true},   // the set is full
        {false, true, false, 0, 3, false},  // set unknown (key 0) or its query failed
        {false, true, false, 5, 0, false},  // no limit configured
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(
            bea_MigrationThread::SplitRefused(c.noSplit, c.noSetSplit, c.oda, c.setSize, c.limit),
            c.refused)
            << c.noSplit << c.noSetSplit << c.oda << " " << c.setSize << "/" << c.limit;
    }
}

TEST(MigrationRules, DiskBufferNameFollowsTheJobType)
{
    EXPECT_EQ(bea_MigrationThread::DiskBufferName(tlx::job_MIGRATION, 12, 34), "34");
    EXPECT_EQ(bea_MigrationThread::DiskBufferName(tlx::job_REPLACE, 12, 34), "12");
    EXPECT_EQ(bea_MigrationThread::DiskBufferName(tlx::job_MIGCOPY, 18446744073709551615ULL, 34),
              "18446744073709551615");
}

TEST(MigrationRules, AnODAMigrationFileLiesInsideTheCartridgesMountDirectory)
{
    const std::string serial = "ABC DEFGHIJKLMNOPQR";
    const std::string dir = oda_MountDir(serial);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(bea_MigrationThread::ODAMigrationFile(serial, 501), dir + "/501");
    // A serial number that names no directory names no file either.
    EXPECT_EQ(bea_MigrationThread::ODAMigrationFile("AB", 501), "");
}
