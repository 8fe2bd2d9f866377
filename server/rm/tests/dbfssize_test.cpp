/*
 * Checks how much space the disk buffer may take on its file system. The capacity formula is
 * tested directly first, over a table of totals and uses. The fixture tests then run SetDBFSSize
 * on a started resource manager whose file system probe is replaced, so the sizes are fixed
 * numbers and not those of the test machine. Each of them sets the probe or fills the directory,
 * calls SetDBFSSize with true for start-up or false for a later call, and reads back the recorded
 * use and total or the captured log lines.
 */
#include <fstream>

#include "i_rm_impl.h"
#include "rm_test_util.h"

// Declared by hand, so a change to the parameter list of the definition shows up when linking, not
// when compiling.
uint64_t rm_DiskBufferCapacity(uint64_t a_bytesTotal, uint64_t a_usedAtStartUp);

namespace
{

struct CapacityCase
{
    uint64_t total;
    uint64_t used;
    uint64_t expected;
};

TEST(DiskBufferCapacity, NinetyFivePercentLessStartUpUse)
{
    // First row: 1000000000 / 100 * 95 is 950000000, less 100000000 in use leaves 850000000.
    const CapacityCase cases[] = {
        {1000000000ULL, 100000000ULL, 850000000ULL},
        {199, 0, 95}, // whole hundredths first: 199 / 100 * 95
        {99, 0, 0},
        {1000, 950, 0},                           // exactly the 95 %
        {1000, 999, 0},                           // more in use than 95 %: no wrap below zero
        {UINT64_MAX, 0, (UINT64_MAX / 100) * 95}, // no overflow
        {UINT64_MAX, UINT64_MAX, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(rm_DiskBufferCapacity(c.total, c.used), c.expected) << c.total << " / " << c.used;
    }
}

class SetDBFSSizeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_rm = new i_ResourceManager_i();
        ASSERT_TRUE(m_rm->IsStarted());
        // 1000000000 total less 900000000 available makes 100000000 in use at start-up.
        SetFS(1000000000ULL, 900000000ULL);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT in SetUp, so the pointer is checked. The
        // threads stop before the reference is given up, because they work on the object.
        if (m_rm != nullptr)
        {
            m_rm->StopThreads();
            m_rm->_remove_ref();
        }
    }
    void SetFS(uint64_t a_total, uint64_t a_avail)
    {
        m_rm->SetFSSizeProbe(
            [a_total, a_avail](const cmn_Path&)
            {
                zyn_FileSystemSize_t s;
                s.bytesTotal = a_total;
                s.bytesAvail = a_avail;
                s.bytesFree = a_avail;
                return s;
            });
    }
    void MakeEntry(const std::string& a_name, bool a_dir = false)
    {
        const std::string p = g_cmn.dirs.diskbuf + a_name;
        if (a_dir)
        {
            cmn_CreatePath(p, 0755);
        }
        else
        {
            // The temporary stream is closed at the end of the statement, so the file is on disk
            // when MakeEntry returns.
            std::ofstream(p) << "x";
        }
    }

    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
};

TEST_F(SetDBFSSizeTest, StartUpRecordsUseAndSizesTheBuffer)
{
    // The capture has to exist before the call whose lines it collects. 850000000 / 1024 is
    // 830078.125, logged as 830078kB.
    log_DebugCapture dbg(dbg_LOW);
    m_rm->SetDBFSSize(true);
    EXPECT_EQ(m_rm->GetDBUsed(), 100000000ULL);
    EXPECT_EQ(m_rm->GetDBTotal(), 850000000ULL);
    EXPECT_TRUE(dbg.Contains("Space for Disk Buffer 830078kB"));
}

TEST_F(SetDBFSSizeTest, LaterCallKeepsStartUpUse)
{
    m_rm->SetDBFSSize(true);
    // Use is now 900000000. Had the later call recorded it, the capacity would drop to 950000000 -
    // 900000000 = 50000000.
    SetFS(1000000000ULL, 100000000ULL); // the file system filled up since
    m_rm->SetDBFSSize(false);
    EXPECT_EQ(m_rm->GetDBUsed(), 100000000ULL);
    EXPECT_EQ(m_rm->GetDBTotal(), 850000000ULL);
    // 95 % of the new total is 1900000000, less the 100000000 from start-up.
    SetFS(2000000000ULL, 100000000ULL); // a bigger file system counts at once
    m_rm->SetDBFSSize(false);
    EXPECT_EQ(m_rm->GetDBTotal(), 1800000000ULL);
}

TEST_F(SetDBFSSizeTest, UseAboveNinetyFivePercentGivesNoCapacity)
{
    SetFS(1000, 10);
    m_rm->SetDBFSSize(true);
    EXPECT_EQ(m_rm->GetDBUsed(), 990u);
    EXPECT_EQ(m_rm->GetDBTotal(), 0u);
}

TEST_F(SetDBFSSizeTest, LostAndFoundIsNotForeign)
{
    MakeEntry("lost+found", true);
    log_ErrorCapture err;
    m_rm->SetDBFSSize(true);
    EXPECT_FALSE(err.Contains("contains some files"));
}

TEST_F(SetDBFSSizeTest, ForeignFilesGiveOneWarningNamingTheDirectory)
{
    MakeEntry("lost+found", true);
    MakeEntry("stray-1");
    MakeEntry("stray-2");
    log_ErrorCapture err;
    m_rm->SetDBFSSize(true);
    // Two stray files must share one warning, and its text names the directory but neither file.
    size_t warnings = 0;
    for (const auto& l : err.Lines())
    {
        if (l.line.find("contains some files") != std::string::npos)
        {
            ++warnings;
            EXPECT_NE(l.line.find("Filesystem: " + g_cmn.dirs.diskbuf.Str() +
                                  " contains some files. "
                                  "This filesystem should be empty on TLX startup"),
                      std::string::npos);
            EXPECT_EQ(l.line.find("stray-"), std::string::npos);
        }
    }
    EXPECT_EQ(warnings, 1u);
}

TEST_F(SetDBFSSizeTest, LaterCallDoesNotListTheDirectory)
{
    MakeEntry("stray");
    log_ErrorCapture err;
    m_rm->SetDBFSSize(false);
    EXPECT_FALSE(err.Contains("contains some files"));
}

TEST_F(SetDBFSSizeTest, MissingDirectoryFailsWithAnError)
{
    // This probe asks the real file system about a path that does not exist, so the failure comes
    // from the system call.
    m_rm->SetFSSizeProbe([](const cmn_Path& a_dir)
                         { return cmn_File(a_dir + "missing").GetFileSystemSize(); });
    log_ErrorCapture err;
    EXPECT_THROW(m_rm->SetDBFSSize(true), zyn_Exception);
    EXPECT_TRUE(err.Contains("GetFileSystemInfo failed: "));
}

} // namespace
