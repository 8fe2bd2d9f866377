// Partitions and keys against a tlx-rm process: a partition-manager process registers, asks
// migration ids and unregisters; a client stores and shows an archive key (management-daemon
// stand-in in this process); a key walk reaches the partition's media-lock key; every operation
// of partitions and keys answers.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "cfg_records.h"
#include "cmn.h"
#include "cmn_base64.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_mif.h"
#include "pf_file.h"
#include "sys_process.h"
#include "sys_rm_wait.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

const char* const c_host = "tlxpart";
// Seconds, an upper bound and not a delay: WaitLines, for one, looks every 50 ms and returns as
// soon as it has its lines.
const unsigned c_timeout = 120;

class PartitionProcessTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_part_sys.");
        ASSERT_FALSE(m_root.empty());
        m_dirs.SetRoot(m_root);
        for (const cmn_Path* p :
             {&m_dirs.log, &m_dirs.dbg, &m_dirs.cfgSys, &m_dirs.diskbuf, &m_dirs.cfgPart})
            cmn_CreatePath(*p, 0755);
        // The first test searches the logs for the two passwords set in this method. Whoever
        // changes one here must change it there too, or that search looks for a string that was
        // never in use.
        cfg_Server sys;
        sys.nemlockPasswd = "SysLockPw";
        sys.nemlockEnable = true;
        pf_File f;
        // Revert goes from the record to the file object, whatever its name suggests, so it has to
        // run before Write.
        sys.Revert(f, "test");
        f.Write(m_dirs.cfgSys + "latest");
        cfg_PMCfg part;
        part.name = "arch";
        part.nemlockPasswd = "ArchLockPw";
        part.nemlockEnable = true;
        part.clients = {{"fshost", "fs-1", 1}};
        cmn_CreatePath(m_dirs.cfgPart + "arch", 0755);
        pf_File pfile;
        part.Revert(pfile, "test");
        pfile.Write(m_dirs.cfgPart + "arch" + "latest");
        // The reference from new belongs to the fixture. _this() also activates the servant in its
        // POA, which holds it until TearDown deactivates it.
        m_mif = new peer_MIF_i(m_script);
        // Set before Bind, because from then on another process can find the object and call it.
        m_mif->SetWrapperKey(std::vector<unsigned char>(32, 0x5a));
        CORBA::Object_var ref = m_mif->_this();
        Bind(ipc_Corba::PathMIF(c_host), ref);
    }
    // The order matters: first the client process, then the resource manager, then the servant
    // they may call, and last the directory that holds their files.
    void TearDown() override
    {
        m_pm.reset();
        m_rm.reset();
        // The servant was activated implicitly by _this(), so its id has to be asked from the POA.
        // Deactivation ends the POA's hold on it, and _remove_ref gives back the fixture's own
        // reference.
        PortableServer::ObjectId_var id = RootPoa()->servant_to_id(m_mif);
        RootPoa()->deactivate_object(id);
        m_mif->_remove_ref();
        EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    // The environment of the child processes. The endpoint names the loopback address without a
    // port, so the broker picks a free one and runs side by side do not collide.
    std::map<std::string, std::string> Env() const
    {
        return {{"TLX_ROOT", m_root},
                {"TLX_HOSTNAME", c_host},
                {"TLX_NAMING", Naming().Corbaloc()},
                {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                {"TLX_RESOLVE_WAIT", "5"},
                {"TLX_DEBUG", "4"}};
    }
    // The caller owns the returned reference and puts it into a _var. Nil means that the resource
    // manager did not come up, so a test must check it before the first call.
    tlx::i_ResourceManager_ptr StartRM()
    {
        // --no-daemon keeps the resource manager in the started process, so that m_rm->Wait later
        // yields its own exit status.
        m_rm = std::make_unique<sys_Process>(TLX_RM_PATH, std::vector<std::string>{"--no-daemon"},
                                             Env(), m_root + "/rm.out", m_root + "/rm.err");
        return sys_WaitRM(*m_rm, c_timeout, [&] { return Resolve(ipc_Corba::PathRM()); });
    }
    // Waits until the record file holds a_lines lines.
    std::vector<std::string> WaitLines(const std::string& a_file, size_t a_lines)
    {
        // The steady clock keeps the limit right when the system time is changed during the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < end)
        {
            // The whole file is read again in each round; without this, three lines read twice
            // would count as six.
            lines.clear();
            std::istringstream in(sys_ReadFile(a_file));
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            // An ended partition manager adds no more lines, so there is nothing left to wait for.
            // The result can then be shorter than a_lines, as after the time limit, and the caller
            // has to check it.
            if (lines.size() >= a_lines || !m_pm->IsRunning())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines;
    }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/rm.out") + sys_ReadFile(m_root + "/rm.err");
    }

    std::string m_root;
    zyn_Directories m_dirs;
    std::unique_ptr<sys_Process> m_rm;
    // Started by the first test only. WaitLines dereferences it, so it must be set before that
    // call.
    std::unique_ptr<sys_Process> m_pm;
    peer_Script m_script;
    // Reference counted, so it is released with _remove_ref and not with delete.
    peer_MIF_i* m_mif = nullptr;
};

// Turns the outcome of a call into one number that a test can compare: the error code of the
// resource manager's own exception, -2 for another CORBA exception, -1 when nothing was raised.
int CodeOf(const std::function<void()>& a_call)
{
    // The handler for i_ZynException must come first: it is a CORBA exception too, and the general
    // handler would turn its code into -2.
    try
    {
        a_call();
    }
    catch (const tlx::i_ZynException& e)
    {
        return e.errorCode;
    }
    catch (const CORBA::Exception&)
    {
        return -2; // a broker exception: never expected
    }
    return -1;
}

TEST_F(PartitionProcessTest, PartitionManagerRegistersKeysAndIdsOverTheWire)
{
    tlx::i_ResourceManager_var rm = StartRM();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // The braces zero the numbers. The strings are set one by one because CORBA cannot send a null
    // string.
    tlx::i_Partition_t p{};
    p.partitionName = "arch";
    p.fsHost = "";
    p.fsMountpoint = "";
    p.fsID = "";
    p.nemlockPasswd = "";
    p.archiveKey = "";
    p.partitionUUIDString = "";
    CORBA::String_var uuid = rm->AddPartition(p);

    // Archive key: stored wrapped, shown as given.
    unsigned char key[32];
    // Gives 200, 199 and so on down to 169: 32 different bytes, so a swapped or cut key would show
    // in the comparison.
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(200 - i);
    const std::string keyText = base64_encode(key, 32);
    rm->UpdatePartitionPasswdByUuid(uuid.in(), "", keyText.c_str());
    CORBA::String_var pwd, shown;
    rm->ShowPartitionPasswordByUuid(uuid.in(), pwd.out(), shown.out());
    EXPECT_EQ(std::string(shown.in()), keyText);
    // A stored key is not replaced: even the same text is refused the second time.
    EXPECT_EQ(CodeOf([&] { rm->UpdatePartitionPasswdByUuid(uuid.in(), "", keyText.c_str()); }),
              ie_IMPOSSIBLE);

    // The partition manager registers and asks ids.
    const std::string record = m_root + "/pm.rec";
    std::map<std::string, std::string> env = Env();
    env.erase("TLX_DEBUG");
    m_pm = std::make_unique<sys_Process>(
        TLX_PEER_PM_PATH, std::vector<std::string>{"--ids", "5", "--record", record, "arch"}, env,
        m_root + "/pm.out", m_root + "/pm.err");
    // Six lines: one for the registration and one for each of the five ids.
    std::vector<std::string> lines = WaitLines(record, 6);
    ASSERT_EQ(lines.size(), 6u) << sys_ReadFile(m_root + "/pm.err");
    EXPECT_EQ(lines[0], std::string("registered ") + uuid.in());
    std::set<std::string> ids;
    for (size_t i = 1; i < lines.size(); ++i)
    {
        EXPECT_EQ(lines[i].rfind("migid ", 0), 0u);
        // The whole line goes into the set. As the prefix is the same in each, five different
        // lines mean five different ids.
        ids.insert(lines[i]);
    }
    EXPECT_EQ(ids.size(), 5u);
    CORBA::Object_var pmRef = Resolve(ipc_Corba::PathPM(c_host, "arch"));
    EXPECT_FALSE(CORBA::is_nil(pmRef));

    // A back-end agent's key walk reaches the partition's media-lock key.
    ASSERT_EQ(rm->GetNumNemlockKeys(), 1u);
    tlx::i_nlKeyItem_t item{};
    item.partName = "";
    item.password = "";
    item.partId = "";
    // Keys are numbered from 1, so with a count of 1 this is the one key there is.
    rm->GetNemlockKeyItemNumber(1, item);
    EXPECT_STREQ(item.partName.in(), "arch");
    EXPECT_STREQ(item.partId.in(), uuid.in());
    EXPECT_TRUE(item.keyIsSet);
    EXPECT_EQ(item.nlKey.length(), 16u);

    // The partition manager ends: it unregisters; a second unregistration is 9003.
    ::kill(m_pm->Pid(), SIGTERM);
    // Not a normal exit status, so a status that was never filled in fails the comparison with 0.
    int status = -1;
    ASSERT_TRUE(m_pm->Wait(c_timeout, status));
    EXPECT_EQ(status, 0) << sys_ReadFile(m_root + "/pm.err");
    // One registration, five ids and the line written at the end make seven. The process has been
    // waited for, so its record is complete.
    EXPECT_EQ(WaitLines(record, 7).back(), "unregistered");
    EXPECT_EQ(CodeOf([&] { rm->UnRegisterPartition("arch"); }), ie_PARTSTATNF);
    EXPECT_EQ(CodeOf([&] { rm->GetNewMigId("arch"); }), ie_PARTSTATNF);

    // Every operation of partitions and keys answers with its own result: none is "not
    // implemented" (6), none a broker exception. The template is unknown (100); the checksum 1 is
    // not the stored one (1011).
    tlx::i_MigExclusion_t ex{};
    ex.partitionUUID = uuid.in();
    ex.parent = "/";
    ex.pattern = "*";
    tlx::i_Partition_t tmpl{};
    tmpl.partitionName = "tmpl";
    // Each member takes its own copy of the empty string; the chain shares no memory.
    tmpl.fsHost = tmpl.fsMountpoint = tmpl.fsID = tmpl.nemlockPasswd = tmpl.archiveKey =
        tmpl.partitionUUIDString = "";
    tlx::i_nlKeyItem_t rs{};
    rs.partName = "";
    rs.password = "pw";
    rs.partId = uuid.in();
    CORBA::Boolean ok = false;
    struct Op
    {
        const char* name;
        int code; // c_ok: answered without an exception
        std::function<void()> call;
    };
    // The value CodeOf returns when nothing was raised.
    const int c_ok = -1;
    const int c_notFound = 100;
    // The order is part of the test. RegisterPartition brings back the registration that ended
    // above, which GetNewMigId needs; the exclusion and the resync key are added before the calls
    // that use them; UnRegisterPartition comes after the calls that need the registration.
    const std::vector<Op> ops = {
        {"AddPartitionTemplate", c_ok, [&] { rm->AddPartitionTemplate(tmpl); }},
        {"UpdatePartition", c_ok, [&] { rm->UpdatePartition("arch"); }},
        {"UpdatePartTemplate", c_notFound, [&] { rm->UpdatePartTemplate("none", "arch2"); }},
        {"SelectPartition", c_ok, [&] { tlx::i_Partition_t_var x = rm->SelectPartition("arch"); }},
        {"SelectPartitionByUUID", c_ok,
         [&] { tlx::i_Partition_t_var x = rm->SelectPartitionByUUID(uuid.in()); }},
        {"SelectAllPartition", c_ok, [&] { tlx::i_PartSeq_t_var x = rm->SelectAllPartition(); }},
        {"RMSelectPartitionByMediaSN", c_ok,
         [&] { tlx::i_Partition_t_var x = rm->RMSelectPartitionByMediaSN("SN", ok); }},
        {"RegisterPartition", c_ok, [&] { CORBA::String_var x = rm->RegisterPartition("arch"); }},
        {"PartitionStatusSet", c_ok, [&] { rm->PartitionStatusSet("arch", 1); }},
        {"PartitionStatusClear", c_ok, [&] { rm->PartitionStatusClear("arch", 1); }},
        {"GetNewJobID", c_ok, [&] { rm->GetNewJobID(); }},
        {"GetNewMigId", c_ok, [&] { rm->GetNewMigId("arch"); }},
        {"MaxRecoveredFileIdSet", c_ok, [&] { rm->MaxRecoveredFileIdSet("arch", 7); }},
        {"AddMigExclusion", c_ok, [&] { rm->AddMigExclusion(ex); }},
        {"UpdateMigExclusion", c_ok, [&] { rm->UpdateMigExclusion(ex); }},
        {"SelectMigExclusionByPartitionUuid", c_ok,
         [&]
         { tlx::i_MigExclusionList_t_var x = rm->SelectMigExclusionByPartitionUuid(uuid.in()); }},
        {"RemoveMigExclusion", c_ok, [&] { rm->RemoveMigExclusion(1); }},
        {"GetNemlockKeyItemUUID", c_ok, [&] { rm->GetNemlockKeyItemUUID(uuid.in(), item); }},
        {"SetNemlockResyncKey", c_ok, [&] { rm->SetNemlockResyncKey(rs); }},
        {"GetNemlockResyncKeyByNum", c_ok, [&] { rm->GetNemlockResyncKeyByNum(1, item); }},
        {"GetNumResyncedKeys", c_ok, [&] { rm->GetNumResyncedKeys(); }},
        {"HandleNemlockChecksum", ie_RMDB_NL_CHKSUM_FAIL,
         [&] { rm->HandleNemlockChecksum(1, uuid.in()); }},
        {"CreateResyncPartitionKey", c_ok, [&] { rm->CreateResyncPartitionKey("candidate"); }},
        {"UnRegisterPartition", c_ok, [&] { rm->UnRegisterPartition("arch"); }},
        {"RemovePartition", c_notFound, [&] { rm->RemovePartition("tmpl-none"); }},
    };
    for (const Op& op : ops)
    {
        // EXPECT and not ASSERT, so one wrong answer does not hide those of the later operations.
        EXPECT_EQ(CodeOf(op.call), op.code) << op.name;
    }
    // The count was 1 before the table, so its calls have added one key.
    EXPECT_EQ(rm->GetNumNemlockKeys(), 2u);
    // A wrong checksum against the stored one (the update stored it) is the own 1011 over the wire.
    tlx::i_Partition_t_var now = rm->SelectPartition("arch");
    EXPECT_NE(now->nemlockKeyChecksum, 0u);
    EXPECT_EQ(CodeOf([&] { rm->HandleNemlockChecksum(now->nemlockKeyChecksum + 1, uuid.in()); }),
              ie_RMDB_NL_CHKSUM_FAIL);

    rm->Remove();
    // The logs are read only after the process has ended, when nothing more is written to them.
    ASSERT_TRUE(m_rm->Wait(c_timeout, status));
    EXPECT_EQ(status, 0) << Output();
    // No secret in the trace, the error stream or the events.
    const std::string all = Output() + sys_ReadFile(m_dirs.log + "tlx_events.log") +
                            sys_ReadFile(m_dirs.dbg + "tlx-rm.trc") +
                            sys_ReadFile(m_dirs.log + "tlx-rm.err");
    // Shows that the trace was really written and read; on an empty text the search for secrets
    // would pass without proving anything.
    EXPECT_NE(sys_ReadFile(m_dirs.dbg + "tlx-rm.trc").find("RegisterPartition"), std::string::npos);
    for (const std::string& s :
         {std::string("SysLockPw"), std::string("ArchLockPw"), keyText.substr(0, 16)})
        EXPECT_EQ(all.find(s), std::string::npos) << s;
}

// A medium without serial number in a partition's pool: the empty serial names no medium over
// the wire (not found, an empty record), a real one names its partition.
TEST_F(PartitionProcessTest, EmptySerialNumberNamesNoPartition)
{
    tlx::i_ResourceManager_var rm = StartRM();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    tlx::i_Partition_t p{};
    p.partitionName = "arch";
    p.fsHost = p.fsMountpoint = p.fsID = p.nemlockPasswd = p.archiveKey = p.partitionUUIDString =
        "";
    CORBA::String_var uuid = rm->AddPartition(p);
    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = "archpool";
    pool.mediaPoolType = 1;
    pool.mediaFamily = 3;
    pool.partitionUUIDString = uuid.in();
    // The call fills in pool.poolUUIDString, which the media below refer to.
    rm->AddMediaPool(pool);
    for (const char* sn : {"", "SN-9"})
    {
        tlx::i_Medium_t m{};
        // *sn is the terminating zero for the empty serial number, so that medium gets NOSN01L5
        // and the other SN9001L5.
        m.barcode = *sn ? "SN9001L5" : "NOSN01L5";
        m.poolUUIDString = pool.poolUUIDString;
        m.mediumSerialNo = sn;
        rm->AddMedium(m);
    }
    // Starts as true so that the false expected below can only come from the call; the second
    // lookup then has to turn it back.
    CORBA::Boolean ok = true;
    tlx::i_Partition_t_var none = rm->RMSelectPartitionByMediaSN("", ok);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(none->partitionName.in(), "");
    EXPECT_STREQ(none->partitionUUIDString.in(), "");
    tlx::i_Partition_t_var found = rm->RMSelectPartitionByMediaSN("SN-9", ok);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(found->partitionUUIDString.in(), uuid.in());

    rm->Remove();
    int status = -1;
    ASSERT_TRUE(m_rm->Wait(c_timeout, status));
    EXPECT_EQ(status, 0) << Output();
}

} // namespace
