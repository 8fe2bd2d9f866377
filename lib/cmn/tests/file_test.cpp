/*
 * Exercises path joining, the directory layout, file access, lock files, listings and creation
 * modes. Tests that create files work below a temporary root from cmn_TestRoot. The program also
 * defines its own write(), which passes calls on to the C library except for one chosen
 * descriptor, so that a write taking no bytes can be staged.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "cmn.h"
#include "cmn_ownfile.h"
#include "test_root.h"
#include "tlx_test_umask.h"

TEST(Path, PlusAppendsOneName)
{
    EXPECT_EQ((cmn_Path("/a") + "b").Str(), "/a/b");
    EXPECT_EQ((cmn_Path("/a/") + "/b").Str(), "/a/b");
    // An empty left side adds no slash, so the name stays relative.
    EXPECT_EQ((cmn_Path("") + "b").Str(), "b");
    EXPECT_EQ(cmn_Path("/a/b/c").GetName(), "c");
    EXPECT_EQ(cmn_Path("/a/b/c").GetParent().Str(), "/a/b");
}

TEST(Directories, AllUnderOneRoot)
{
    zyn_Directories d;
    d.SetRoot("/r/");
    EXPECT_EQ(d.lock.Str(), "/r/var/opt/tlx/lock");
    EXPECT_EQ(d.etc.Str(), "/r/etc/opt/tlx");
    // A second SetRoot replaces the first root instead of adding to it; an empty one gives the
    // paths without a prefix.
    d.SetRoot("");
    EXPECT_EQ(d.lock.Str(), "/var/opt/tlx/lock");
    EXPECT_EQ((d.tmp + "fri").Str(), "/var/opt/tlx/tmp/fri");
}

TEST(File, OpenModesOfTheCallers)
{
    cmn_TestRoot root;
    cmn_File f(g_cmn.dirs.tmp + "x");
    try
    {
        f.OpenF(cmn_FOM_READ_c);
        FAIL();
    }
    catch (const zyn_SysError& e)
    {
        EXPECT_EQ(e.GetError(), 2);
    }
    f.OpenF(cmn_FOM_RW_CREATE_c);
    EXPECT_EQ(f.WriteF("hello", 5), 5u);
    f.CloseF();
    f.OpenF(cmn_FOM_READ_c);
    f.SeekF(1);
    char buf[16] = {0};
    // Five bytes less the one skipped leaves four; the zeroed buffer supplies the terminator for
    // the string compare.
    EXPECT_EQ(f.ReadF(buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "ello");
    zyn_FileInfo_t info;
    f.StatF(info);
    EXPECT_EQ(info.size, 5u);
    f.CloseF();
    f.OpenF(cmn_FOM_NEW_c); // 35 recreates an existing marker
    f.StatF(info);
    EXPECT_EQ(info.size, 0u);
    EXPECT_GT(f.GetFileSystemSize().bytesTotal, 0u);
    f.DeleteF();
    EXPECT_FALSE(f.Exists());
    EXPECT_EQ(cmn_FOM_RW_CREATE_c, 66);
    EXPECT_EQ(cmn_FOM_NEW_c, 35);
}

namespace
{
// write() of this process: for the descriptor set here it takes nothing and returns 0, as a
// file system or device that accepts no byte does; every other call goes to the C library.
// After 1000 such calls it fails with ENOSPC, so that a caller that keeps retrying ends.
std::atomic<int> s_zeroWriteFd{-1};
std::atomic<int> s_zeroWrites{0};
} // namespace

extern "C" ssize_t write(int a_fd, const void* a_buf, size_t a_len)
{
    using Write_f = ssize_t (*)(int, const void*, size_t);
    // RTLD_NEXT finds the definition after this one, the C library's; the static keeps the lookup
    // to the first call.
    static const Write_f real = reinterpret_cast<Write_f>(dlsym(RTLD_NEXT, "write"));
    if (a_fd >= 0 && a_fd == s_zeroWriteFd.load())
    {
        if (++s_zeroWrites > 1000)
        {
            errno = ENOSPC;
            return -1;
        }
        return 0;
    }
    return real(a_fd, a_buf, a_len);
}

TEST(File, AWriteThatTakesNothingIsAnErrorNotALoop)
{
    cmn_TestRoot root;
    cmn_File f(g_cmn.dirs.tmp + "zero");
    f.OpenF(cmn_FOM_RW_CREATE_c);
    // Set only after the open, when the descriptor is known. Both outcomes below set it back to
    // -1, since the number may be reused by another file whose writes must go through.
    s_zeroWriteFd = f.GetFD();
    try
    {
        f.WriteF("hello", 5);
        s_zeroWriteFd = -1;
        FAIL() << "WriteF returned";
    }
    catch (const zyn_SysError& e)
    {
        s_zeroWriteFd = -1;
        EXPECT_EQ(e.GetError(), EIO);
        // Exactly one call shows that WriteF gave up at the first zero instead of retrying until
        // ENOSPC.
        EXPECT_EQ(s_zeroWrites.load(), 1);
    }
    EXPECT_EQ(f.WriteF("hello", 5), 5u);
    f.CloseF();
    f.DeleteF();
}

TEST(LockFile, DeletesOnlyWhatItCreated)
{
    cmn_TestRoot root;
    const cmn_Path p = g_cmn.dirs.lock + "ie.lock";
    {
        lock_File a(p);
        EXPECT_TRUE(a.IsCreated());
        {
            // The second lock finds the file present and does not own it, so leaving this block
            // must not delete it. With true the same situation throws.
            lock_File b(p);
            EXPECT_FALSE(b.IsCreated());
            EXPECT_THROW(lock_File c(p, true), zyn_SysError);
        }
        EXPECT_TRUE(cmn_File(p).Exists());
    }
    EXPECT_FALSE(cmn_File(p).Exists());
}

TEST(DirList, FastListerAndFilters)
{
    cmn_TestRoot root;
    const cmn_Path d = g_cmn.dirs.tmp + "list";
    cmn_CreatePath(d + "sub/deeper");
    for (const char* n : {"vol-AAA.1", "vol-AAA.2", "vol-BBB.1"})
    {
        cmn_File f(d + n);
        f.OpenF(cmn_FOM_RW_CREATE_c);
    }
    std::set<std::string> all;
    // Lists one level only and includes the dot entries: "deeper" inside "sub" must not appear. An
    // empty name ends the list.
    cmn_FastDirLst fl(d, 4096);
    for (std::string n = fl.GetNextName(); !n.empty(); n = fl.GetNextName())
        all.insert(n);
    EXPECT_EQ(all,
              (std::set<std::string>{".", "..", "sub", "vol-AAA.1", "vol-AAA.2", "vol-BBB.1"}));

    std::set<std::string> some;
    cmn_DirLst dl(d, "", "AAA");
    for (std::string n = dl.GetNextName(); !n.empty(); n = dl.GetNextName())
        some.insert(n);
    EXPECT_EQ(some, (std::set<std::string>{"vol-AAA.1", "vol-AAA.2"}));

    EXPECT_THROW(cmn_DirLst(d + "missing"), zyn_SysError);
}

TEST(File, OwnFilesAndDirectoriesHaveTheirModeWhateverTheUmask)
{
    for (const mode_t mask : tlx_c_testUmasks)
    {
        // Prints the mask in decimal, so octal 077 reads 63.
        SCOPED_TRACE("umask " + std::to_string(mask));
        cmn_TestRoot root;
        const std::string dir = (g_cmn.dirs.tmp + "a/b").Str();
        {
            // Ends before the modes are checked, so the umask applies to the three creating calls
            // but not to the temporary root or the chmod below.
            tlx_UmaskScope um(mask);
            cmn_CreatePath(dir, 0700);
            cmn_CreateDir(dir + "/c", 0700);
            const int fd = cmn_OpenOwnFile(dir + "/new", O_WRONLY | O_CREAT | O_EXCL);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        EXPECT_EQ(0700, tlx_ModeOf((g_cmn.dirs.tmp + "a").Str()));
        EXPECT_EQ(0700, tlx_ModeOf(dir));
        EXPECT_EQ(0700, tlx_ModeOf(dir + "/c"));
        EXPECT_EQ(0600, tlx_ModeOf(dir + "/new"));
        // A file of this user opened to be created gets the mode too; a plain open keeps it.
        ASSERT_EQ(0, ::chmod((dir + "/new").c_str(), 0644));
        // Without O_CREAT the 0644 set above survives; with it, the next open brings the file back
        // to 0600.
        int fd = cmn_OpenOwnFile(dir + "/new", O_RDONLY);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(0644, tlx_ModeOf(dir + "/new"));
        fd = cmn_OpenOwnFile(dir + "/new", O_WRONLY | O_CREAT | O_APPEND);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(0600, tlx_ModeOf(dir + "/new"));
    }
    // Cleared so that an ENOENT left by an earlier call cannot pass the check.
    errno = 0;
    EXPECT_EQ(-1, cmn_OpenOwnFile("/nonexistent-dir/x", O_WRONLY | O_CREAT));
    EXPECT_EQ(ENOENT, errno);
}
