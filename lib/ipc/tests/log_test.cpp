/*
 * Fills IDL records, turns them into log text and searches that text for what must and must not
 * appear. Secret fields have to show up as a set or empty mark, while plain fields, enum names and
 * nested sequences appear in readable form. The initialisers are checked along the way, since the
 * records pass through them, and the last test reads a file into a data block and then fails on
 * the same path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <fstream>

#include "ipc.h"
#include "tlx_test_tmp.h"

TEST(IpcLog, SecretsNeverPrinted)
{
    tlx::i_Partition_t p{}; // every field set: the log reads them all
    p.partitionName = CORBA::string_dup("part1");
    // Every planted secret text contains the word "secret", so one search of the output finds a
    // leak from whichever field it comes.
    p.nemlockPasswd = CORBA::string_dup("pw-secret-1");
    p.archiveKey = CORBA::string_dup("key-secret-2");
    p.fsHost = CORBA::string_dup("");
    const std::string part = ipc_Log::LogPartition(p);
    EXPECT_NE(part.find("partitionName: 'part1'"), std::string::npos) << part;
    EXPECT_NE(part.find("nemlockPasswd: <set>"), std::string::npos);
    EXPECT_EQ(part.find("secret"), std::string::npos) << part;

    tlx::i_CloudProvider_t c{};
    c.username = CORBA::string_dup("user");
    c.password = CORBA::string_dup("pw-secret-3");
    // Here the secret is embedded in a larger parameter text, so masking the password field alone
    // would not pass.
    c.params = CORBA::string_dup("accesskey=secret-4");
    const std::string prov = ipc_Log::LogCloudProvider(c);
    EXPECT_EQ(prov.find("secret"), std::string::npos) << prov;
    EXPECT_NE(prov.find("username: 'user'"), std::string::npos);

    tlx::i_nlKeyItem_t k;
    ipc_Init::NlKeyItemInit(k);
    k.password = CORBA::string_dup("pw-secret-5");
    k.nlKey.length(16);
    for (CORBA::ULong i = 0; i < 16; ++i)
        k.nlKey[i] = static_cast<CORBA::Octet>(0xA0 + i);
    const std::string key = ipc_Log::LogNlKeyItem(k);
    EXPECT_EQ(key.find("secret"), std::string::npos) << key;
    EXPECT_NE(key.find("nlKey: <set>"), std::string::npos);
    // Initialising a used record again must drop the 16 key bytes; the log then changes from <set>
    // to <empty>.
    ipc_Init::NlKeyItemInit(k);
    EXPECT_EQ(k.nlKey.length(), 0u);
    EXPECT_NE(ipc_Log::LogNlKeyItem(k).find("nlKey: <empty>"), std::string::npos);
}

TEST(IpcLog, JobRecordsAndNames)
{
    tlx::i_JobParams jp;
    ipc_Init::JobParamsInit(jp);
    EXPECT_EQ(jp.migID, 0u);
    EXPECT_EQ(jp.copies, 0u);
    EXPECT_EQ(jp.status, tlx::job_NOT_STARTED);
    jp.jobID = 77;
    jp.jobType = tlx::job_RECALL;
    const std::string s = ipc_Log::LogJobParams(jp);
    EXPECT_NE(s.find("jobID: 77"), std::string::npos);
    EXPECT_NE(s.find("jobType: RECALL"), std::string::npos);
    EXPECT_EQ(ipc_Log::LogJobType(tlx::job_BCKGRND_RECALL), "BCKGRND_RECALL");
    EXPECT_EQ(ipc_Log::LogCompletionStatus(tlx::i_CLOUD_RECALL_IN_PROGRESS),
              "i_CLOUD_RECALL_IN_PROGRESS");

    tlx::i_ResourceList_t res;
    res.length(2);
    res[0] = tlx::i_Resource_t{}; // the log reads every field
    res[1] = tlx::i_Resource_t{};
    // The second element carries the barcode, so a log that stopped after the first would fail.
    res[1].barcode = CORBA::string_dup("BC0002");
    const std::string r = ipc_Log::LogResources(res);
    EXPECT_NE(r.find("2 resource(s)"), std::string::npos);
    EXPECT_NE(r.find("barcode: 'BC0002'"), std::string::npos);

    tlx::i_CopiesPos_v_t copies;
    copies.length(1);
    copies[0].length(1);
    tlx::i_CloudPos_t cp;
    cp.cloudVolKey = 5;
    cp.blockNumber = 6;
    cp.containerSize = 7;
    // Setting the union through its member also sets the discriminator, which tells a reader that
    // the position is a cloud one.
    copies[0][0].position.cloudPos(cp);
    EXPECT_NE(ipc_Log::LogCopiesPosition(copies).find("cloud volume 5 block 6"), std::string::npos);
}

TEST(IpcLog, ReadFromFile)
{
    std::string name = tlx_TestTempBase() + "/ipc_read_XXXXXX";
    // mkstemp replaces the XXXXXX inside the string's own buffer, so path is valid only while name
    // lives unchanged.
    char* path = name.data();
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    const tlx::i_DataBlock_t b = ipc_ReadFromFile(path);
    ASSERT_EQ(b.length(), 3u);
    EXPECT_EQ(b[2], 'c');
    // With the file gone, the second read of the same path must raise the system error 2, no such
    // file.
    unlink(path);
    try
    {
        ipc_ReadFromFile(path);
        FAIL();
    }
    catch (const zyn_SysError& e)
    {
        EXPECT_EQ(e.GetError(), 2);
    }
}
