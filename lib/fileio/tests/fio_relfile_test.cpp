// Relative files: staged records reach the file only at commit; reads see committed records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fio_relfile.h"
#include "tlx_test_tmp.h"

namespace
{

class FioTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = tlx_TestTempDir("tlx_fio.");
        ASSERT_FALSE(m_dir.empty());
    }
    // The quotes keep the path a single shell word.
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0); }
    std::string m_dir;
};

TEST_F(FioTest, RecordsReachTheFileAtCommitOnly)
{
    fio_RelFileTrans rf(m_dir + "/keys", 8);
    fio_Vector v3(rf, 1, 3, false);
    // Covers records 0 and 1. With v3 on record 3, record 2 is never written and becomes the gap
    // checked below.
    fio_Vector v0(rf, 2, 0, false);
    const char a[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
    const char bc[16] = {'b', 'b', 'b', 'b', 'b', 'b', 'b', 'b',
                         'c', 'c', 'c', 'c', 'c', 'c', 'c', 'c'};
    {
        fio_Transaction t;
        v3.Write2DB(a, t);
        EXPECT_EQ(t.Pending(), 1u);
        // Ends without commit: nothing written.
    }
    // Opening rf created the file, so it exists but is empty.
    EXPECT_EQ(rf.Count(), 0u);
    fio_Transaction t;
    v3.Write2DB(a, t);
    v0.Write2DB(bc, t);
    // Both elements are staged by now, yet the file must not have grown.
    EXPECT_EQ(rf.Count(), 0u);
    t.Commit();
    EXPECT_EQ(t.Pending(), 0u);
    // Record 3 ends at byte 32 and 32 / 8 = 4, so the unwritten record 2 counts too.
    EXPECT_EQ(rf.Count(), 4u);
    char got[32];
    rf.Read(0, got, 4);
    EXPECT_EQ(std::memcmp(got, bc, 16), 0);
    EXPECT_EQ(std::string(got + 16, 8), std::string(8, '\0')); // the gap reads as zeros
    EXPECT_EQ(std::memcmp(got + 24, a, 8), 0);
    // Past the end reads zeros; a second file object sees the committed records.
    fio_RelFileTrans again(m_dir + "/keys", 8);
    char one[8];
    // A read-only element refuses only writes.
    fio_Vector(again, 1, 3, true).Read(one);
    EXPECT_EQ(std::memcmp(one, a, 8), 0);
    // Record 10 starts at byte 80, well past the 32 bytes of the file.
    again.Read(10, one);
    EXPECT_EQ(std::string(one, 8), std::string(8, '\0'));
}

TEST_F(FioTest, RefusalsAreOwnErrors)
{
    // Creates the file the link will point to, so the link is refused for being a link and not for
    // a missing target.
    fio_RelFileTrans rf(m_dir + "/keys", 8);
    fio_Vector ro(rf, 1, 0, true);
    fio_Transaction t;
    const char a[8] = {};
    EXPECT_THROW(ro.Write2DB(a, t), zyn_Error);
    EXPECT_THROW(fio_Vector(rf, 0, 0, false), zyn_Error);
    EXPECT_THROW(fio_RelFileTrans(m_dir + "/keys", 0), zyn_Error);
    ASSERT_EQ(symlink((m_dir + "/keys").c_str(), (m_dir + "/link").c_str()), 0);
    EXPECT_THROW(fio_RelFileTrans(m_dir + "/link", 8), zyn_SysError);
    // Opening creates a missing file but no missing directories.
    EXPECT_THROW(fio_RelFileTrans(m_dir + "/no/such/dir", 8), zyn_SysError);
}

} // namespace
