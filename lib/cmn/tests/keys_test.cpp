/*
 * Tests base64 conversion, the table of keys by partition, and POSIX semaphores and shared memory.
 * The table tests cover numbering, concurrent use and the full table. Semaphores and shared memory
 * have system-wide names, so the tests that create them put the process id into the name, which
 * keeps parallel runs apart. The owned-semaphore test also moves the global root and has to
 * restore it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "cmn.h"
#include "cmn_Nemlock.h"
#include "tlx_test_tmp.h"

TEST(Base64, RoundTripAndStopRules)
{
    unsigned char key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::string text = base64_encode(key, 32);
    // 32 bytes are ten groups of three plus two bytes: 10 * 4 + 4 = 44 characters, the last being
    // one '=' of padding.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    unsigned char back[32] = {0};
    EXPECT_EQ(base64_decode(text, back), 32u);
    EXPECT_EQ(0, memcmp(key, back, 32));

    struct Case
    {
        const char* text;
        const char* bytes;
        // False where decoding stops early at '!' or at a '=' in the middle: encoding "foo" gives
        // "Zm9v", not the longer text.
        bool canonical;
    };
    const Case cases[] = {{"", "", true},
                          {"Zg==", "f", true},
                          {"Zm8=", "fo", true},
                          {"Zm9v", "foo", true},
                          {"Zm9vYmFy", "foobar", true},
                          {"Zm9v!YmFy", "foo", false},
                          {"Zm9v=YmFy", "foo", false}};
    for (const Case& c : cases)
    {
        std::vector<unsigned char> out;
        base64_decode(c.text, out);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
        if (c.canonical)
        {
            EXPECT_EQ(
                base64_encode(reinterpret_cast<const unsigned char*>(c.bytes), strlen(c.bytes)),
                c.text);
        }
    }
    unsigned char small[2];
    EXPECT_EQ(base64_decode("Zm9vYmFy", small), 2u); // never beyond the buffer
}

TEST(NemlockKeys, FiledByPartitionAndNumberedInEntryOrder)
{
    cmn_NemlockKeys t;
    EXPECT_EQ(t.GetNumEntries(), 0u);
    cmn_nlInfo_t a, b;
    a.partName = "a";
    a.partID.Generate();
    a.keyIsSet = true;
    a.nlKey[0] = 0x11;
    b.partName = "b";
    b.partID.Generate();
    t.Update(a);
    t.Update(b);
    a.nlKey[0] = 0x22;
    t.Update(a); // replaces, keeps its number
    // Three updates but two partitions: the second update of a replaced its entry in place, so b
    // still has number 2.
    EXPECT_EQ(t.GetNumEntries(), 2u);
    EXPECT_EQ(t.GetInfoByNumber(1).partName, "a");
    EXPECT_EQ(t.GetInfoByNumber(1).nlKey[0], 0x22);
    EXPECT_EQ(t.GetInfoByNumber(2).partName, "b");
    // Numbers run from 1 to the count; 3 and 0 lie outside and yield an entry with an empty name.
    EXPECT_EQ(t.GetInfoByNumber(3).partName, "");
    EXPECT_EQ(t.GetInfoByNumber(0).partName, "");
    EXPECT_EQ(t.GetInfo(b.partID).partName, "b");
    const cmn_UUID_t other = cmn_UUID_t::New();
    EXPECT_FALSE(t.GetInfo(other).keyIsSet);
    EXPECT_FALSE(t.Has(other));
}

TEST(NemlockKeys, ConcurrentUpdatesAndReads)
{
    cmn_NemlockKeys t;
    std::vector<std::thread> th;
    for (int i = 0; i < 4; ++i)
        th.emplace_back(
            [&t]
            {
                for (int j = 0; j < 200; ++j)
                {
                    cmn_nlInfo_t e;
                    e.partID.Generate();
                    t.Update(e);
                    // Reads by number while other threads add; the result is not checked, as the
                    // entry it names depends on timing.
                    t.GetInfoByNumber(t.GetNumEntries());
                }
            });
    for (auto& x : th)
        x.join();
    // Four threads with 200 fresh partitions each; a lost update would give less than 800.
    EXPECT_EQ(t.GetNumEntries(), 800u);
}

TEST(NemlockKeys, FullTableRefusesNewEntriesCountNeverWraps)
{
    cmn_NemlockKeys t;
    cmn_nlInfo_t first;
    for (size_t i = 0; i < cmn_NemlockKeys::s_maxEntries; ++i)
    {
        cmn_nlInfo_t e;
        e.partID.Generate();
        // Kept to have a partition that is surely in the table once it is full.
        if (i == 0)
            first = e;
        ASSERT_TRUE(t.Update(e));
    }
    // 65535 is the largest 16-bit count; one entry more would wrap such a counter to 0.
    EXPECT_EQ(t.GetNumEntries(), 65535u);
    cmn_nlInfo_t extra;
    extra.partID.Generate();
    EXPECT_FALSE(t.Update(extra));
    EXPECT_FALSE(t.Has(extra.partID));
    EXPECT_EQ(t.GetNumEntries(), 65535u);
    first.partName = "again";
    EXPECT_TRUE(t.Update(first)); // a known partition is still replaced
    EXPECT_EQ(t.GetInfoByNumber(1).partName, "again");
}

TEST(PosixIpc, SemaphoreAndSharedMemory)
{
    const std::string id = "test." + std::to_string(getpid()) + "/x";
    EXPECT_EQ(cmn_SemaphorePSX::NameFor("a/b c"), "/tlx_a_b_c");
    {
        cmn_SemaphorePSX s(id, O_CREAT, 0600, 0, true);
        EXPECT_FALSE(s.TryWait());
        s.Post();
        EXPECT_EQ(s.GetValue(), 1);
        EXPECT_TRUE(s.TimedWait(5));
        // The wait above took the only count, so with no time to wait this one fails.
        EXPECT_FALSE(s.TimedWait(0));
    }
    // Destroyed on exit: opening without O_CREAT fails now.
    EXPECT_THROW(cmn_SemaphorePSX(id, 0, 0600, 0, false), zyn_Error);

    const std::string shm = "/tlx_test_shm_" + std::to_string(getpid());
    char b = 0;
    EXPECT_FALSE(cmn_ReadSharedMemory(shm, &b, 1));
    const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Writing gives the new, empty object its length of one byte.
    ASSERT_EQ(write(fd, "Z", 1), 1);
    close(fd);
    EXPECT_TRUE(cmn_ReadSharedMemory(shm, &b, 1));
    EXPECT_EQ(b, 'Z');
    char two[2];
    // Asking for two bytes of a one-byte object fails instead of returning a part.
    EXPECT_FALSE(cmn_ReadSharedMemory(shm, two, 2));
    shm_unlink(shm.c_str());
}

TEST(PosixIpc, NamesUnderARelocatedRootDifferFromTheSystemsOwn)
{
    EXPECT_EQ(cmn_SemaphorePSX::NameFor("TLX:BEA:3", "/"), "/tlx_TLX_BEA_3");
    EXPECT_EQ(cmn_SemaphorePSX::NameFor("TLX:BEA:3", ""), "/tlx_TLX_BEA_3");
    const std::string a = cmn_SemaphorePSX::NameFor("TLX:BEA:3", "/tmp/run.a");
    const std::string b = cmn_SemaphorePSX::NameFor("TLX:BEA:3", "/tmp/run.b");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, cmn_SemaphorePSX::NameFor("TLX:BEA:3", "/tmp/run.a/"));
    // The part that depends on the root comes first and the readable id stays at the end, whose
    // ten characters are compared next.
    EXPECT_EQ(a.compare(0, 6, "/tlx_r"), 0) << a;
    EXPECT_EQ(a.substr(a.size() - 10), "_TLX_BEA_3") << a;
}

TEST(PosixIpc, AnOwnedSemaphoreReplacesALeftoverAndIsNeverTakenWhileItsOwnerLives)
{
    const std::string saved = g_cmn.dirs.root.Str();
    const std::string dir = tlx_TestTempDir("tlx_cmn_sem.");
    ASSERT_FALSE(dir.empty());
    g_cmn.dirs.SetRoot(dir);
    const std::string id = "TLX:BEA:" + std::to_string(getpid());
    const std::string name = cmn_SemaphorePSX::NameFor(id);
    // The lock file is named after the semaphore without its leading slash.
    const std::string lockFile = (g_cmn.dirs.lock + (name.substr(1) + ".lock")).Str();
    {
        // What a killed owner leaves: the semaphore with a count, no lock held.
        cmn_SemaphorePSX leftover(id, O_CREAT, 0600, 0, false);
        // Leaves a count of 1, so the 0 read from the owned semaphore below shows that the
        // leftover was replaced.
        leftover.Post();
    }
    {
        std::unique_ptr<cmn_SemaphorePSX> owned = cmn_SemaphorePSX::CreateOwned(id, 0600);
        EXPECT_EQ(owned->GetName(), name);
        EXPECT_EQ(owned->GetValue(), 0);
        EXPECT_EQ(access(lockFile.c_str(), F_OK), 0);
        try
        {
            cmn_SemaphorePSX::CreateOwned(id, 0600);
            ADD_FAILURE() << "a living owner's semaphore was taken";
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), ie_IPC_SEMAPHORE);
        }
        // The owner's semaphore survived the refused attempt.
        cmn_SemaphorePSX opened(id, 0, 0600, 0, false);
        // Posting through a second handle and reading the owner's count shows that both still
        // refer to the same semaphore.
        opened.Post();
        EXPECT_EQ(owned->GetValue(), 1);
    }
    // Gone with its owner: semaphore and lock file.
    EXPECT_THROW(cmn_SemaphorePSX(id, 0, 0600, 0, false), zyn_Error);
    EXPECT_NE(access(lockFile.c_str(), F_OK), 0);
    // Back to the saved root before the directory goes, since later tests share g_cmn.
    g_cmn.dirs.SetRoot(saved);
    EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}
