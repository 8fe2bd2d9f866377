// Partitions and keys on the servant in this process: records, templates, registration and
// status bits, names, lookup by serial number, archive keys with a management-daemon stand-in,
// media-lock key derivation and the key tables, identifiers under load.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog_test_util.h"
#include "cfg_records.h"
#include "cmn_base64.h"
#include "peer_mif.h"
#include "pf_file.h"
#include "rm_test_registry.h"

namespace
{

// Drives the partition operations of an in-process servant through its CORBA reference and checks
// the outcome in three places: the stored record, the registered copy in memory and the key
// tables. Configuration files written by the fixture feed updates and registrations, and the
// running servant picks up a changed file, so tests rewrite them between calls. A partition has to
// be added before it can be registered, and registered before it hands out migration ids. The
// expected keys and checksums hold with this constant as the system password.
const char* const c_sysPwd = "SYSPASS1";

// Yields a_len equal bytes. A different fill gives a different wrapper key, and a length of 31
// gives one that is too short to be accepted.
std::vector<unsigned char> WrapperKey(unsigned char a_fill, size_t a_len = 32)
{
    return std::vector<unsigned char>(a_len, a_fill);
}

// Builds a repeatable 32-byte key and returns its base64 text. Byte i is a_seed + 7i modulo 256,
// so seed 3 starts 3, 10, 17, and two different seeds differ in every byte. The text has 44
// characters: 32 bytes make 11 groups of four, the last one padded with a single '='.
std::string KeyText(unsigned char a_seed)
{
    unsigned char k[32];
    for (int i = 0; i < 32; ++i)
        k[i] = static_cast<unsigned char>(a_seed + i * 7);
    return base64_encode(k, 32);
}

class PartitionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        cmn_CreatePath(g_cmn.dirs.cfgPart, 0755);
        // The registry is a process-wide pointer and m_registry dies with the fixture, so the
        // previous one is kept and put back in TearDown.
        m_prevRegistry = ipc_Corba::SetRegistry(&m_registry);
        WriteServerCfg(c_sysPwd);
        // CORBA servants are reference counted. The reference from this new belongs to the fixture
        // and is given up with _remove_ref in TearDown, so the object must not be deleted
        // directly.
        m_rm = new cat_CountingRM();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        m_mif = new peer_MIF_i(m_script);
        // Default wrapper key of 32 bytes. A test that replaces it has to set the same fill again
        // before it reads back keys stored earlier.
        m_mif->SetWrapperKey(WrapperKey(0x42));
        CORBA::Object_var mif = m_mif->_this();
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
    }
    void TearDown() override
    {
        m_ref = tlx::i_ResourceManager::_nil();
        // LookupByMediumSerialNumber has already stopped the threads when it gets here, so
        // StopThreads has to bear a second call.
        m_rm->StopThreads();
        m_rm->_remove_ref();
        PortableServer::POA_var poa = m_mif->_default_POA();
        PortableServer::ObjectId_var id = poa->servant_to_id(m_mif);
        poa->deactivate_object(id);
        m_mif->_remove_ref();
        ipc_Corba::SetRegistry(m_prevRegistry);
    }

    // Writes the server configuration as "latest". It may be called in the middle of a test: later
    // key derivations use the new content without a restart of the servant. An empty a_mix or
    // a_scrambler leaves the default of cfg_Server in place, so an empty setting cannot be written
    // this way.
    static void WriteServerCfg(const std::string& a_pwd, const std::string& a_mix = "",
                               const std::string& a_scrambler = "")
    {
        cfg_Server cfg;
        cfg.nemlockPasswd = a_pwd;
        cfg.nemlockEnable = true;
        if (!a_mix.empty())
            cfg.nemlockMixTable = a_mix;
        if (!a_scrambler.empty())
            cfg.nemlockScramblerKey = a_scrambler;
        pf_File f;
        // Revert fills the file object from the record; nothing is on disk until Write.
        cfg.Revert(f, "test");
        f.Write(g_cmn.dirs.cfgSys + "latest");
    }
    // Input for one partition configuration. Unless a test changes them, there is one client of
    // type 1, no password, the media lock off and a limit of 10 jobs, which is the number the
    // update test later finds in the registered partition.
    struct PartCfg
    {
        std::string name;
        std::vector<int32_t> options;
        std::vector<cfg_PMClient> clients{{"fshost1", "fsid-1", 1}};
        std::string pwd;
        bool enable = false;
        int32_t maxDrives = 4;
        int32_t maxJobs = 10;
    };
    // Stores the configuration as "latest" in the partition's directory. a_dir separates the
    // directory from the name inside the file, so that a file found under one name can claim
    // another, as NamesAreOnePathComponent needs.
    static void WritePartCfg(const PartCfg& a_c, const std::string& a_dir = "")
    {
        cfg_PMCfg cfg;
        cfg.name = a_c.name;
        for (int32_t o : a_c.options)
            cfg.options.emplace_back(o);
        cfg.clients = a_c.clients;
        cfg.nemlockPasswd = a_c.pwd;
        cfg.nemlockEnable = a_c.enable;
        cfg.maxDrives = a_c.maxDrives;
        cfg.maxNumJobs = a_c.maxJobs;
        const cmn_Path dir = g_cmn.dirs.cfgPart + (a_dir.empty() ? a_c.name : a_dir);
        cmn_CreatePath(dir, 0755);
        pf_File f;
        cfg.Revert(f, "test");
        f.Write(dir + "latest");
    }
    // Adds a record that starts from the defaults of rm_Partition and returns the UUID the servant
    // assigned. Host and file system id get recognisable values that differ from those in PartCfg,
    // so it shows whether an update has replaced them.
    std::string Add(const std::string& a_name, uint32_t a_status = 0, uint32_t a_options = 0,
                    const std::string& a_pwd = "")
    {
        tlx::i_Partition_t p = rm_Partition().Convert2Corba();
        p.partitionName = a_name.c_str();
        p.status = a_status;
        p.options = a_options;
        p.fsHost = "storedhost";
        p.fsID = "storedfs";
        p.nemlockPasswd = a_pwd.c_str();
        CORBA::String_var uuid = m_ref->AddPartition(p);
        // The String_var frees the CORBA string on return; the conversion to std::string copies
        // the text before that.
        return uuid.in();
    }
    // Reads the database record, not the registered copy, and returns it by value because the _var
    // releases the original. An unknown name raises rmdb_NOT_FOUND.
    tlx::i_Partition_t Get(const std::string& a_name)
    {
        tlx::i_Partition_t_var p = m_ref->SelectPartition(a_name.c_str());
        return p.in();
    }
    // Returns the in-memory status of a registered partition, bypassing CORBA. For a name that is
    // not registered it throws, which the tests see as -2 from cat_CodeOf.
    rm_PartitionStatus Registered(const std::string& a_name)
    {
        return m_rm->Queue().m_SysState.GetPartStatus(a_name);
    }

    // Members are constructed in this order and destroyed in reverse, so m_root exists before the
    // registry, references and script and outlives them.
    rm_TestRoot m_root;
    rm_TestRegistry m_registry;
    ipc_NameRegistry* m_prevRegistry = nullptr;
    cat_CountingRM* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
    peer_Script m_script;
    peer_MIF_i* m_mif = nullptr;
};

// Follows one record through its life. The add ignores the caller's UUID, migration id pair and
// checksum and sets its own, but keeps options and the recovered file id. The later steps show
// which fields an update takes from the file and which stay as stored.
TEST_F(PartitionTest, AddSelectUpdateFromFileRemove)
{
    tlx::i_Partition_t in = rm_Partition().Convert2Corba();
    in.partitionName = "arch1";
    in.partitionUUIDString = "00000000-0000-0000-0000-000000000001";
    in.migIdTime = 5;
    in.migIdCount = 77;
    in.nemlockKeyChecksum = 99;
    in.status = 0x1;
    in.options = 0x4;
    in.fsHost = "h";
    in.maxRecoveredFileID = 12;
    in.nemlockPasswd = "oldpwd";
    in.nemlockArchEnable = true;
    // Taken before the add, so that the servant's own timestamp must lie between this value and
    // the time of the check.
    const time_t before = time(nullptr);
    CORBA::String_var uuid = m_ref->AddPartition(in);
    EXPECT_STRNE(uuid.in(), "00000000-0000-0000-0000-000000000001");
    tlx::i_Partition_t got = Get("arch1");
    EXPECT_STREQ(got.partitionUUIDString.in(), uuid.in());
    EXPECT_EQ(got.migIdCount, 0u);
    EXPECT_GE(got.migIdTime, before);
    EXPECT_LE(got.migIdTime, time(nullptr));
    EXPECT_EQ(got.nemlockKeyChecksum, 0u);
    EXPECT_EQ(got.options, 4u);
    EXPECT_EQ(got.maxRecoveredFileID, 12u);
    tlx::i_Partition_t_var byUuid = m_ref->SelectPartitionByUUID(uuid.in());
    EXPECT_STREQ(byUuid->partitionName.in(), "arch1");
    tlx::i_PartSeq_t_var all = m_ref->SelectAllPartition();
    EXPECT_EQ(all->length(), 1u);

    // Options from the file (1, 8; a first client of type 3 adds 2), an empty configured
    // password keeps the stored password and flag, the mount point is "NYI".
    struct Case
    {
        std::vector<int32_t> options;
        int32_t clientType;
        // Expected options after the update. They replace the stored ones: the 4 from the add is
        // gone in each row. With 1 and 8 in the file the result is 9, and a first client of type 3
        // makes it 9 + 2 = 11.
        uint32_t stored;
    } cases[] = {{{1, 8}, 1, 9}, {{1, 8}, 3, 11}, {{}, 1, 0}, {{}, 3, 2}};
    for (const Case& c : cases)
    {
        PartCfg pc;
        pc.name = "arch1";
        pc.options = c.options;
        // The second client has type 3 in every case. If it counted, the first row would give 11
        // instead of 9, so this shows that the first client alone decides the bit and also
        // supplies host and identifier.
        pc.clients = {{"fshost9", "fsid-9", c.clientType}, {"other", "x", 3}};
        pc.enable = false;
        WritePartCfg(pc);
        m_ref->UpdatePartition("arch1");
        got = Get("arch1");
        EXPECT_EQ(got.options, c.stored) << c.clientType;
        EXPECT_STREQ(got.fsHost.in(), "fshost9");
        EXPECT_STREQ(got.fsID.in(), "fsid-9");
        EXPECT_STREQ(got.fsMountpoint.in(), "NYI");
        EXPECT_STREQ(got.nemlockPasswd.in(), "oldpwd");
        EXPECT_TRUE(got.nemlockArchEnable);
        EXPECT_EQ(got.status, 1u);
        EXPECT_NE(got.nemlockKeyChecksum, 0u); // both passwords set: a key was derived
    }
    // Not registered before: the update registered it.
    EXPECT_EQ(Registered("arch1").GetMaxNumJobs(), 10u);
    // An empty client list keeps the stored host and identifier and adds no CWO bit.
    PartCfg empty;
    empty.name = "arch1";
    empty.clients.clear();
    empty.options = {1};
    WritePartCfg(empty);
    {
        // The capture is confined to this block, so it holds the messages of this one update.
        log_ErrorCapture err;
        m_ref->UpdatePartition("arch1");
        EXPECT_TRUE(err.Contains("lists no client"));
    }
    got = Get("arch1");
    EXPECT_STREQ(got.fsHost.in(), "fshost9");
    EXPECT_EQ(got.options, 1u);
    // A configured password replaces the stored one and its flag.
    PartCfg withPwd;
    withPwd.name = "arch1";
    withPwd.pwd = "newpwd";
    withPwd.enable = false;
    WritePartCfg(withPwd);
    // The earlier updates left the partition registered. Removing it first makes the later check
    // meaningful: a failed update must not register it again.
    m_rm->Queue().m_SysState.UnRegisterPM("arch1");
    // The stored checksum belongs to the old password: the new key does not match it.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartition("arch1"); }), ie_RMDB_NL_CHKSUM_FAIL);
    // The checksum is tested before the record is written, so a mismatch leaves the old password
    // in the database.
    EXPECT_STREQ(Get("arch1").nemlockPasswd.in(), "oldpwd");
    EXPECT_EQ(cat_CodeOf([&] { m_rm->Queue().m_SysState.GetPartStatus("arch1"); }), -2);

    m_ref->RemovePartition("arch1");
    EXPECT_EQ(cat_CodeOf([&] { Get("arch1"); }), rmdb_NOT_FOUND);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->SelectPartitionByUUID(uuid.in()); }), rmdb_NOT_FOUND);
    // A missing configuration file ends the update before the database is touched.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartition("nofile"); }), ie_PARSER_ERROR);
}

// A template added as such becomes the partition: renamed, 0x10 cleared, 0x1 set, then updated
// from the partition's configuration.
TEST_F(PartitionTest, TemplatesBecomePartitions)
{
    struct Case
    {
        // Worked through for 0x14: clearing 0x10 leaves 0x4 and setting 0x1 gives 0x5. Bit 0x2
        // survives here (0x12 becomes 0x3), whereas PartitionStatusSet with 0x1 replaces it. A
        // record without 0x10 is accepted too and stays 0x1.
        uint32_t status, expected;
    } cases[] = {{0x10, 0x1}, {0x14, 0x5}, {0x12, 0x3}, {0x1, 0x1}};
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string tmpl = "tmpl" + std::to_string(n);
        const std::string part = "made" + std::to_string(n++);
        tlx::i_Partition_t t = rm_Partition().Convert2Corba();
        t.partitionUUIDString = "";
        t.partitionName = tmpl.c_str();
        t.status = c.status;
        // The record is passed in and out: the UUID string is empty before the call and holds the
        // new 36-character id afterwards.
        m_ref->AddPartitionTemplate(t);
        const std::string uuid = t.partitionUUIDString.in();
        EXPECT_EQ(uuid.size(), 36u);
        PartCfg pc;
        pc.name = part;
        WritePartCfg(pc);
        m_ref->UpdatePartTemplate(tmpl.c_str(), part.c_str());
        const tlx::i_Partition_t made = Get(part);
        EXPECT_EQ(made.status, c.expected) << std::hex << c.status;
        // The same UUID under the new name, together with the template name no longer being found,
        // shows that the record was renamed and not copied.
        EXPECT_EQ(std::string(made.partitionUUIDString.in()), uuid);
        EXPECT_STREQ(made.fsMountpoint.in(), "NYI");
        EXPECT_EQ(cat_CodeOf([&] { Get(tmpl); }), rmdb_NOT_FOUND);
        EXPECT_NO_THROW(Registered(part));
    }
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartTemplate("no-template", "made9"); }),
              rmdb_NOT_FOUND);
    tlx::i_Partition_t t = rm_Partition().Convert2Corba();
    t.partitionName = "template-record";
    // A marker text in both sensitive fields. The record is traced at detail level, and the marker
    // must not show up in that trace.
    t.nemlockPasswd = "not traced";
    t.archiveKey = "not traced";
    log_DebugCapture dbg(dbg_DETAIL);
    m_ref->AddPartitionTemplate(t);
    EXPECT_TRUE(dbg.Contains("Adding Partition template:"));
    EXPECT_FALSE(dbg.Contains("not traced"));
    // One character over the limit of 64. Assigning a const char* to a CORBA string member copies
    // it, so the temporary may end with this statement.
    t.nemlockPasswd = std::string(65, 'p').c_str();
    t.partitionName = "template-long-password";
    EXPECT_EQ(cat_CodeOf([&] { m_ref->AddPartitionTemplate(t); }), ie_INVALID_ARG);
}

// Registration combines the stored options with those of the file, unlike an update, which
// replaces them. The stored 4 with 1 and 8 gives 13, and a first client of type 3 adds 2 for 15.
// Cases run on the same partition without unregistering, so repeated registration is allowed.
TEST_F(PartitionTest, RegistrationMergesOptionsAndUnregisters)
{
    const std::string uuid = Add("reg1", 0, 0x4);
    struct Case
    {
        std::vector<cfg_PMClient> clients;
        uint32_t expected;
    } cases[] = {{{{"h", "f", 1}}, 13},
                 {{{"h", "f", 3}}, 15},
                 {{{"h", "f", 1}, {"h2", "f2", 3}}, 13},
                 {{}, 13}};
    for (const Case& c : cases)
    {
        PartCfg pc;
        pc.name = "reg1";
        pc.options = {1, 8};
        pc.clients = c.clients;
        pc.maxJobs = 20;
        WritePartCfg(pc);
        CORBA::String_var got = m_ref->RegisterPartition("reg1");
        EXPECT_EQ(std::string(got.in()), uuid);
        // The third case expects 13 right after a 15, so the merge starts from the stored record
        // each time and does not pile up on the registered copy.
        EXPECT_EQ(static_cast<uint32_t>(Registered("reg1").GetPartition().options), c.expected);
    }
    EXPECT_EQ(Get("reg1").options, 4u); // merged in memory only
    m_ref->UnRegisterPartition("reg1");
    std::string text;
    // A second unregistration is an error and not a silent success.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UnRegisterPartition("reg1"); }, &text), ie_PARTSTATNF);
    EXPECT_NE(text.find("Can not Un-Register non-existing partition"), std::string::npos);
    // Auto-created: no file needed; limits are the defaults, media lock from the record.
    Add("auto1", 0x10, 0, "recpwd");
    CORBA::String_var a = m_ref->RegisterPartition("auto1");
    // Compared with a default-constructed configuration, so the test follows if that default
    // changes.
    EXPECT_EQ(Registered("auto1").GetMaxNumJobs(), cfg_PMCfg().maxNumJobs);
    EXPECT_EQ(Registered("auto1").GetNemLockPwd(), "recpwd");
    // Unknown name: not found, nothing registered.
    EXPECT_EQ(cat_CodeOf([&] { m_ref->RegisterPartition("nosuch"); }), rmdb_NOT_FOUND);
    // No readable configuration: the partition registers under its own name with defaults.
    Add("nocfg", 0);
    CORBA::String_var nc = m_ref->RegisterPartition("nocfg");
    EXPECT_EQ(Registered("nocfg").GetPartName(), "nocfg");
}

// Bits 0x1 and 0x2 affect each other. Setting one drops the other unless both are given; clearing
// 0x1 leaves 0x2 set; clearing 0x2 gives 0x1 when 0x10 is present (0x12 becomes 0x11) and nothing
// otherwise. Zero bits change nothing, and other bits stay as they are.
TEST_F(PartitionTest, StatusBits)
{
    struct Case
    {
        bool set;
        uint32_t bits, before, after;
        // Expected in the two rows that set 0x1 on a record with status 0. Going from 0x2 to 0x1,
        // or setting 0x1 where it is already set, wakes nothing.
        bool wake;
    } cases[] = {
        {true, 0x1, 0x0, 0x1, true},     {true, 0x1, 0x2, 0x1, false},
        {true, 0x2, 0x1, 0x2, false},    {true, 0x3, 0x0, 0x3, true},
        {true, 0x1, 0x11, 0x11, false},  {true, 0x0, 0x5, 0x5, false},
        {false, 0x2, 0x12, 0x11, false}, {false, 0x2, 0x2, 0x0, false},
        {false, 0x1, 0x1, 0x2, false},   {false, 0x3, 0x3, 0x2, false},
        {false, 0x1, 0x2, 0x2, false},   {false, 0x0, 0x5, 0x5, false},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string name = "st" + std::to_string(n++);
        Add(name, c.before);
        // The counter runs on through the whole test, so each case compares the difference across
        // its own call.
        const int wakes = m_rm->m_wakes;
        if (c.set)
            m_ref->PartitionStatusSet(name.c_str(), c.bits);
        else
            m_ref->PartitionStatusClear(name.c_str(), c.bits);
        EXPECT_EQ(Get(name).status, c.after) << name;
        EXPECT_EQ(m_rm->m_wakes - wakes, c.wake ? 1 : 0) << name;
    }
    EXPECT_EQ(cat_CodeOf([&] { m_ref->PartitionStatusSet("nosuch", 1); }), rmdb_NOT_FOUND);
}

// A partition name becomes a directory below the partition configuration path. Empty names, dot
// names, separators and control characters, including 0x7f, are therefore refused by every
// operation here that takes a name, before anything is stored.
TEST_F(PartitionTest, NamesAreOnePathComponent)
{
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\nb", "x\x7f"})
    {
        tlx::i_Partition_t p = rm_Partition().Convert2Corba();
        p.partitionName = bad.c_str();
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AddPartition(p); }), ie_INVALID_ARG) << bad;
        EXPECT_EQ(cat_CodeOf([&] { m_ref->AddPartitionTemplate(p); }), ie_INVALID_ARG) << bad;
        EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartition(bad.c_str()); }), ie_INVALID_ARG) << bad;
        EXPECT_EQ(cat_CodeOf([&] { m_ref->RegisterPartition(bad.c_str()); }), ie_INVALID_ARG)
            << bad;
        EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartTemplate("t", bad.c_str()); }), ie_INVALID_ARG)
            << bad;
    }
    tlx::i_PartSeq_t_var all = m_ref->SelectAllPartition();
    EXPECT_EQ(all->length(), 0u);
    // A configuration naming a partition that is no path component is refused before the update.
    Add("good");
    PartCfg pc;
    pc.name = "../good";
    WritePartCfg(pc, "good");
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartition("good"); }), ie_INVALID_ARG);
    // A completed update stores "NYI" as mount point, so any other value shows that the refused
    // one did not reach the record.
    EXPECT_STRNE(Get("good").fsMountpoint.in(), "NYI");
}

// The lookup goes from serial number to medium, from the medium to its pool and from the pool to
// the partition, so the test has to build that chain through the two UUID fields first.
TEST_F(PartitionTest, LookupByMediumSerialNumber)
{
    const std::string uuid = Add("sn1");
    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = "pool1";
    pool.mediaPoolType = 1;
    pool.mediaFamily = 3;
    pool.partitionUUIDString = uuid.c_str();
    m_ref->AddMediaPool(pool);
    tlx::i_Medium_t m{};
    m.barcode = "BC0001L5";
    // AddMediaPool has filled in the pool's UUID by now; the medium must be linked after that
    // call, not before.
    m.poolUUIDString = pool.poolUUIDString;
    m.mediumSerialNo = "SERIAL-1";
    m_ref->AddMedium(m);
    CORBA::Boolean ok = false;
    tlx::i_Partition_t_var p = m_ref->RMSelectPartitionByMediaSN("SERIAL-1", ok);
    EXPECT_TRUE(ok);
    tlx::i_Partition_t_var byUuid = m_ref->SelectPartitionByUUID(uuid.c_str());
    EXPECT_STREQ(p->partitionName.in(), byUuid->partitionName.in());
    EXPECT_STREQ(p->partitionUUIDString.in(), byUuid->partitionUUIDString.in());
    // Set to the opposite of the expected answer, so a flag that the call failed to write would be
    // noticed. A miss is reported by this flag and an empty record, not by an exception.
    ok = true;
    tlx::i_Partition_t_var none = m_ref->RMSelectPartitionByMediaSN("SERIAL-X", ok);
    EXPECT_FALSE(ok);
    EXPECT_STREQ(none->partitionName.in(), "");
    EXPECT_STREQ(none->partitionUUIDString.in(), "");
    // Another database failure reaches the caller (the database thread is gone).
    m_rm->StopThreads();
    EXPECT_EQ(
        cat_CodeOf(
            [&] { tlx::i_Partition_t_var x = m_ref->RMSelectPartitionByMediaSN("SERIAL-1", ok); }),
        rmdb_DB_ERROR);
}

// These operations report a missing target through their return value: updating or removing an
// index that is gone, or adding to an unknown partition, gives false and raises nothing.
TEST_F(PartitionTest, Exclusions)
{
    const std::string uuid = Add("ex1");
    tlx::i_MigExclusion_t e{};
    e.partitionUUID = uuid.c_str();
    e.parent = "/data";
    e.pattern = "*.tmp";
    e.isFile = true;
    e.isRecursive = false;
    EXPECT_TRUE(m_ref->AddMigExclusion(e));
    tlx::i_MigExclusionList_t_var l = m_ref->SelectMigExclusionByPartitionUuid(uuid.c_str());
    ASSERT_EQ(l->length(), 1u);
    EXPECT_STREQ(l[0].parent.in(), "/data");
    EXPECT_STREQ(l[0].pattern.in(), "*.tmp");
    EXPECT_TRUE(l[0].isFile);
    EXPECT_FALSE(l[0].isRecursive);
    // A deep copy that carries the index given by the servant. It has to be a copy because l is
    // assigned again below, which frees the list it came from.
    tlx::i_MigExclusion_t u = l[0];
    u.pattern = "*.bak";
    u.isRecursive = true;
    EXPECT_TRUE(m_ref->UpdateMigExclusion(u));
    l = m_ref->SelectMigExclusionByPartitionUuid(uuid.c_str());
    EXPECT_STREQ(l[0].pattern.in(), "*.bak");
    EXPECT_TRUE(l[0].isRecursive);
    EXPECT_TRUE(m_ref->RemoveMigExclusion(u.idx));
    EXPECT_FALSE(m_ref->RemoveMigExclusion(u.idx));
    EXPECT_FALSE(m_ref->UpdateMigExclusion(u));
    l = m_ref->SelectMigExclusionByPartitionUuid(uuid.c_str());
    EXPECT_EQ(l->length(), 0u);
    e.partitionUUID = "00000000-0000-0000-0000-00000000abcd";
    EXPECT_FALSE(m_ref->AddMigExclusion(e));
}

TEST(PartitionStatusKey, ScramblerPacksFourBytesEach)
{
    // Each key letter shifts by its distance from 'a': n is 13, q 16, y 24, t 19 and f 5. Four
    // shifted bytes are added modulo 256 into one output byte, and a remainder of fewer than four
    // forms a last one, so five input bytes fill two.
    const unsigned char in[] = {'a', 'b', 'c', 'd', 'e'};
    // The fill value marks untouched bytes. The third must keep it, which proves that nothing is
    // written past the second.
    unsigned char out[3] = {0xEE, 0xEE, 0xEE};
    rm_PartitionStatus::decryptAndPackPassword(in, out, "nqytf", 5);
    // a-13, b-16, c-24, d-19: 84+82+75+81 = 322 = 0x42; e-5 = 0x60; nothing beyond.
    EXPECT_EQ(out[0], 0x42);
    EXPECT_EQ(out[1], 0x60);
    EXPECT_EQ(out[2], 0xEE);
    // Upper-case key letters shift the same; 8-bit wrap-around.
    const unsigned char low[] = {0x01};
    // 'Z' shifts by 25, so 1 - 25 = -24, which is 232 as an unsigned byte.
    rm_PartitionStatus::decryptAndPackPassword(low, out, "Z", 1);
    EXPECT_EQ(out[0], static_cast<unsigned char>(0x01 - 25));
}

// Checks the derivation against fixed results, then the ways it can fail: a stored checksum that
// no longer fits, malformed settings and too long passwords. After a failure the partition must
// stay unregistered and the key table unchanged.
TEST_F(PartitionTest, KeyDerivationGoldenAlignmentAndFailures)
{
    struct Case
    {
        std::string pwd;
        unsigned char key[16];
        // Equals the sum of the sixteen key bytes: the first row adds up to 2049, the second to
        // 2232. The two keys differ in the bytes at index 8, 9 and 12.
        uint32_t checksum;
    } cases[] = {
        {"PartPwd7",
         {0xd7, 0xcd, 0x4c, 0x34, 0x8d, 0x7a, 0x0f, 0xf2, 0x26, 0x26, 0xd5, 0x6c, 0x1e, 0x93, 0xd5,
          0xc2},
         2049},
        // 4 characters: 12 spaces, one packed byte, three spaces before mixing.
        {"abcd",
         {0xd7, 0xcd, 0x4c, 0x34, 0x8d, 0x7a, 0x0f, 0xf2, 0x47, 0x1e, 0xd5, 0x6c, 0xbc, 0x93, 0xd5,
          0xc2},
         2232},
    };
    for (const Case& c : cases)
    {
        const std::string name = "nl" + c.pwd;
        Add(name, 0, 0, c.pwd);
        // Built directly and not through registration, so the derivation is tested alone. The
        // record added just before gives it a partition UUID, under which genNemlockKey also files
        // the key in the servant's table.
        rm_PartitionStatus st(name, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 8,
                              true, c.pwd, m_rm->Queue().Host());
        EXPECT_EQ(st.genNemlockKey(), c.checksum) << c.pwd;
        EXPECT_TRUE(st.IsNemLockKeySet());
        EXPECT_EQ(std::vector<unsigned char>(st.GetNemLockPartitionKey(),
                                             st.GetNemLockPartitionKey() + 16),
                  std::vector<unsigned char>(c.key, c.key + 16));
        const cmn_nlInfo_t e = m_rm->NemlockKeys().GetInfo(st.GetPartUUID());
        EXPECT_TRUE(e.keyIsSet);
        EXPECT_EQ(std::vector<unsigned char>(e.nlKey, e.nlKey + 16),
                  std::vector<unsigned char>(c.key, c.key + 16));
        EXPECT_EQ(e.partName, name);
        EXPECT_TRUE(e.archEnable);
        EXPECT_TRUE(e.systEnable);
        EXPECT_EQ(st.genNemlockKey(), c.checksum); // the same on every derivation
    }
    // An empty password: checksum 0, no key, a zero key in the entry.
    Add("nopwd");
    rm_PartitionStatus none("nopwd", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 8,
                            false, "", m_rm->Queue().Host());
    EXPECT_EQ(none.genNemlockKey(), 0u);
    const cmn_nlInfo_t ne = m_rm->NemlockKeys().GetInfo(none.GetPartUUID());
    EXPECT_FALSE(ne.keyIsSet);
    EXPECT_EQ(std::vector<unsigned char>(ne.nlKey, ne.nlKey + 16),
              std::vector<unsigned char>(16, 0));
    // Resync: a new partition id each time, never a checksum test.
    rm_PartitionStatus r1("dummyName", 255, 255, "PartPwd7", m_rm->Queue().Host());
    rm_PartitionStatus r2("dummyName", 255, 255, "PartPwd7", m_rm->Queue().Host());
    // Both objects share name and password but count as different partitions, so two entries are
    // expected. CreateResyncPartitionKey, in contrast, reuses an entry with the same password.
    const unsigned before = m_rm->NemlockKeys().GetNumEntries();
    EXPECT_EQ(r1.genNemlockKey(), 2049u);
    EXPECT_EQ(r2.genNemlockKey(), 2049u);
    EXPECT_EQ(m_rm->NemlockKeys().GetNumEntries(), before + 2);

    // Registration after an update stored the checksum; a changed mixing table fails it with
    // 1011 and changes nothing.
    PartCfg pc;
    // The record that the first golden case added. Its key is already in the table, which lets the
    // end of this part check that a failed derivation did not overwrite it.
    pc.name = "nlPartPwd7";
    pc.pwd = "PartPwd7";
    pc.enable = true;
    WritePartCfg(pc);
    m_ref->UpdatePartition("nlPartPwd7");
    EXPECT_EQ(Get("nlPartPwd7").nemlockKeyChecksum, 2049u);
    // The update registered the partition. It is taken out so that the failing registration below
    // starts from an unregistered state.
    m_ref->UnRegisterPartition("nlPartPwd7");
    // Another mixing table leads to another key for the same passwords, so the new checksum no
    // longer equals the stored 2049.
    WriteServerCfg(c_sysPwd, "0713b5c0dda42bfecf4825af1cc342d667209774b0d624347896f0fdc29053ec");
    const unsigned entries = m_rm->NemlockKeys().GetNumEntries();
    EXPECT_EQ(cat_CodeOf([&] { m_ref->RegisterPartition("nlPartPwd7"); }), ie_RMDB_NL_CHKSUM_FAIL);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->UpdatePartition("nlPartPwd7"); }), ie_RMDB_NL_CHKSUM_FAIL);
    EXPECT_EQ(cat_CodeOf([&] { Registered("nlPartPwd7"); }), -2);
    EXPECT_EQ(m_rm->NemlockKeys().GetNumEntries(), entries);
    const cmn_nlInfo_t kept = m_rm->NemlockKeys().GetInfo(
        cmn_UUID_t(std::string(Get("nlPartPwd7").partitionUUIDString.in())));
    EXPECT_EQ(kept.nlKey[0], 0xd7);
    // Malformed settings fail the derivation.
    for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
             {"0f", ""}, {std::string(64, 'g'), ""}, {"", "abcd"}, {"", "abcdE"}, {"", "abc1e"}})
    {
        // In turn: a mixing table of two digits, one of 64 characters that are not hexadecimal,
        // then scrambler keys with four letters, with an upper-case letter and with a digit. The
        // empty half of each pair leaves the default, so one setting is wrong at a time.
        WriteServerCfg(c_sysPwd, bad.first, bad.second);
        rm_PartitionStatus st("nopwd", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 8,
                              false, "PartPwd7", m_rm->Queue().Host());
        // The call is local and throws zyn_Error directly; catching it here gives access to the
        // user-visible text.
        try
        {
            st.genNemlockKey();
            ADD_FAILURE() << bad.first << bad.second;
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), ie_PARSER_ERROR);
            // The settings feed the key derivation, so the error text may say that one is
            // malformed but must not quote its value.
            EXPECT_EQ(std::string(e.GetFriendly()).find(bad.first.empty() ? bad.second : bad.first),
                      std::string::npos);
        }
    }
    // Passwords over 64 characters: refused where they enter and by the derivation.
    WriteServerCfg(c_sysPwd);
    const std::string longPwd(65, 'x');
    rm_PartitionStatus lp("nopwd", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 8,
                          false, longPwd, m_rm->Queue().Host());
    EXPECT_THROW(lp.genNemlockKey(), zyn_Error);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->CreateResyncPartitionKey(longPwd.c_str()); }),
              ie_INVALID_ARG);
    const std::string nopwdUuid = Get("nopwd").partitionUUIDString.in();
    EXPECT_EQ(
        cat_CodeOf([&]
                   { m_ref->UpdatePartitionPasswdByUuid(nopwdUuid.c_str(), longPwd.c_str(), ""); }),
        ie_INVALID_ARG);
    tlx::i_Partition_t p = rm_Partition().Convert2Corba();
    p.partitionName = "longpwd";
    p.nemlockPasswd = longPwd.c_str();
    EXPECT_EQ(cat_CodeOf([&] { m_ref->AddPartition(p); }), ie_INVALID_ARG);
    // The boundary from the other side: 64 characters are still accepted.
    rm_PartitionStatus max("nopwd", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 8,
                           false, std::string(64, 'x'), m_rm->Queue().Host());
    EXPECT_NO_THROW(max.genNemlockKey());
}

// An archive key is stored wrapped with the management daemon's wrapper key and unwrapped to show
// it. It can be stored once per partition. Password and key of one call are written together or
// not at all, so each refusal is followed by a check that both kept their old values.
TEST_F(PartitionTest, ArchiveKeys)
{
    const std::string uuid = Add("ak1", 0, 0, "pw1");
    const std::string key = KeyText(3);
    ASSERT_EQ(key.size(), 44u);
    // An empty argument means "leave this field": here the password stays, further down an empty
    // key text leaves the stored key.
    m_ref->UpdatePartitionPasswdByUuid(uuid.c_str(), "", key.c_str());
    CORBA::String_var pwd, shown;
    m_ref->ShowPartitionPasswordByUuid(uuid.c_str(), pwd.out(), shown.out());
    EXPECT_STREQ(pwd.in(), "pw1");
    EXPECT_EQ(std::string(shown.in()), key);
    const std::string stored = Get("ak1").archiveKey.in();
    // The record holds the wrapped form, never the text the caller passed in.
    EXPECT_NE(stored, key);
    EXPECT_LE(stored.size(), 76u);
    // A second store, even of the same key, is refused and changes nothing.
    std::string text;
    EXPECT_EQ(cat_CodeOf([&]
                         { m_ref->UpdatePartitionPasswdByUuid(uuid.c_str(), "pw2", key.c_str()); },
                         &text),
              ie_IMPOSSIBLE);
    EXPECT_NE(text.find("Key already exists."), std::string::npos);
    EXPECT_STREQ(Get("ak1").nemlockPasswd.in(), "pw1");
    EXPECT_EQ(std::string(Get("ak1").archiveKey.in()), stored);
    // Only the password.
    m_ref->UpdatePartitionPasswdByUuid(uuid.c_str(), "pw3", "");
    EXPECT_STREQ(Get("ak1").nemlockPasswd.in(), "pw3");
    EXPECT_EQ(std::string(Get("ak1").archiveKey.in()), stored);

    // Texts that are not a 32-byte key.
    const std::string other = Add("ak2", 0, 0, "pw");
    // The first three texts have the wrong length: 31, 43 and 45 characters. The last two keep the
    // length of 44 but contain a space or an asterisk, so they fail on the base64 alphabet and
    // show that length alone is not enough.
    for (const std::string& bad :
         {key.substr(0, 31), key.substr(0, 43), key + "A", key.substr(0, 10) + " " + key.substr(11),
          key.substr(0, 42) + "*="})
    {
        EXPECT_EQ(
            cat_CodeOf([&] { m_ref->UpdatePartitionPasswdByUuid(other.c_str(), "x", bad.c_str()); },
                       &text),
            ie_IMPOSSIBLE)
            << bad;
        EXPECT_NE(text.find("Invalid archive key."), std::string::npos);
    }
    EXPECT_STREQ(Get("ak2").archiveKey.in(), "");
    EXPECT_STREQ(Get("ak2").nemlockPasswd.in(), "pw");
    // The same key on another partition: another salt, the same key back.
    m_ref->UpdatePartitionPasswdByUuid(other.c_str(), "", key.c_str());
    const std::string stored2 = Get("ak2").archiveKey.in();
    // The wrapped text begins with the salt, so a different start for the same key shows that a
    // new one was drawn.
    EXPECT_NE(stored2.substr(0, 10), stored.substr(0, 10));
    m_ref->ShowPartitionPasswordByUuid(other.c_str(), pwd.out(), shown.out());
    EXPECT_EQ(std::string(shown.in()), key);
    // Showing without a key: the password and an empty key.
    const std::string none = Add("ak3", 0, 0, "pw");
    m_ref->ShowPartitionPasswordByUuid(none.c_str(), pwd.out(), shown.out());
    EXPECT_STREQ(shown.in(), "");

    // A wrapper key that is not delivered or too short: "Masterkey is missing.", nothing written.
    for (const peer_MIF_i::KeyAnswer& answer :
         {peer_MIF_i::KeyAnswer(), peer_MIF_i::KeyAnswer(WrapperKey(1, 31))})
    {
        m_mif->SetWrapperKey(answer);
        EXPECT_EQ(cat_CodeOf(
                      [&] { m_ref->UpdatePartitionPasswdByUuid(none.c_str(), "new", key.c_str()); },
                      &text),
                  ie_IMPOSSIBLE);
        EXPECT_NE(text.find("Masterkey is missing."), std::string::npos);
        EXPECT_STREQ(Get("ak3").nemlockPasswd.in(), "pw");
    }
    // A failing management daemon: the error reaches the caller, nothing written.
    m_mif->SetWrapperKey(WrapperKey(0x42));
    // The scripted exception answers one request. The calls after it expect the wrapper key to be
    // delivered again.
    m_script.Throw("GetWrapperKey", zyn_Error(ie_TIMEOUT, "daemon busy"));
    {
        log_ErrorCapture err;
        EXPECT_EQ(
            cat_CodeOf([&]
                       { m_ref->UpdatePartitionPasswdByUuid(none.c_str(), "new", key.c_str()); }),
            ie_TIMEOUT);
        EXPECT_TRUE(err.Contains("Failed to get wrapper key."));
    }
    EXPECT_STREQ(Get("ak3").archiveKey.in(), "");
    // A stored key that cannot be unwrapped (the wrapper key changed) is an error, not "no key".
    m_mif->SetWrapperKey(WrapperKey(0x43));
    EXPECT_EQ(cat_CodeOf(
                  [&] { m_ref->ShowPartitionPasswordByUuid(uuid.c_str(), pwd.out(), shown.out()); },
                  &text),
              ie_IMPOSSIBLE);
    EXPECT_NE(text.find("cannot be unwrapped"), std::string::npos);
    // Back to the original key, so that the daemon answers the stores below as it did at the
    // start.
    m_mif->SetWrapperKey(WrapperKey(0x42));

    // Two concurrent first stores: exactly one wins.
    for (int round = 0; round < 5; ++round)
    {
        // A new partition for each round, because a stored key would make both threads lose.
        const std::string u = Add("race" + std::to_string(round));
        std::atomic<int> ok{0}, exists{0};
        std::vector<std::thread> th;
        for (int t = 0; t < 2; ++t)
            th.emplace_back(
                [&, t]
                {
                    const int code = cat_CodeOf(
                        [&]
                        {
                            // The threads bring different keys. The temporary text lives until the
                            // call returns, so passing its c_str() is enough.
                            m_ref->UpdatePartitionPasswdByUuid(
                                u.c_str(), "", KeyText(static_cast<unsigned char>(t)).c_str());
                        });
                    // cat_CodeOf gives -1 when nothing was thrown. Any code other than the two
                    // tested here is counted nowhere and makes the totals below fail.
                    if (code == -1)
                        ++ok;
                    else if (code == ie_IMPOSSIBLE)
                        ++exists;
                });
        for (auto& x : th)
            x.join();
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(exists, 1);
    }
}

// Walks the partition keys and the separate resync list, then searches every captured stream for
// the passwords and keys used. The captures open first so that they cover all calls of the test.
TEST_F(PartitionTest, KeyWalkResyncKeysAndNoSecretInAnyStream)
{
    log_DebugCapture dbg(dbg_DETAIL);
    log_ErrorCapture err;
    log_EventCapture events;
    tlx::i_nlKeyItem_t item{};
    // A marker in a record passed in and out: a lookup that finds nothing leaves it as it was,
    // without raising an error.
    item.partName = "sent";
    EXPECT_EQ(m_ref->GetNumNemlockKeys(), 0u);
    m_ref->GetNemlockKeyItemUUID("00000000-0000-0000-0000-000000000001", item);
    EXPECT_STREQ(item.partName.in(), "sent");
    std::vector<std::string> uuids;
    for (int i = 1; i <= 3; ++i)
    {
        const std::string name = "walk" + std::to_string(i);
        PartCfg pc;
        pc.name = name;
        pc.pwd = "Secret" + std::to_string(i) + "Pwd";
        pc.enable = true;
        WritePartCfg(pc);
        // Added without a password, so the one seen in the walk below must come from the
        // configuration file.
        Add(name);
        CORBA::String_var u = m_ref->RegisterPartition(name.c_str());
        uuids.push_back(u.in());
    }
    ASSERT_EQ(m_ref->GetNumNemlockKeys(), 3u);
    // Entries are numbered from 1 in the order of registration, hence the n - 1 for the vector of
    // UUIDs.
    for (tlx::i_Count_t n = 1; n <= 3; ++n)
    {
        tlx::i_nlKeyItem_t it{};
        m_ref->GetNemlockKeyItemNumber(n, it);
        EXPECT_EQ(std::string(it.partName.in()), "walk" + std::to_string(n));
        EXPECT_EQ(std::string(it.partId.in()), uuids[n - 1]);
        EXPECT_EQ(std::string(it.password.in()), "Secret" + std::to_string(n) + "Pwd");
        EXPECT_TRUE(it.keyIsSet);
        EXPECT_EQ(it.nlKey.length(), 16u);
        tlx::i_nlKeyItem_t byUuid{};
        m_ref->GetNemlockKeyItemUUID(uuids[n - 1].c_str(), byUuid);
        EXPECT_STREQ(byUuid.partName.in(), it.partName.in());
    }
    // The two numbers just outside the valid range 1 to 3.
    for (tlx::i_Count_t n : {0u, 4u})
    {
        m_ref->GetNemlockKeyItemNumber(n, item);
        EXPECT_STREQ(item.partName.in(), "sent");
        EXPECT_EQ(item.nlKey.length(), 0u);
    }
    for (const char* u : {"00000000-0000-0000-0000-000000000001", "not-a-uuid", ""})
    {
        m_ref->GetNemlockKeyItemUUID(u, item);
        EXPECT_STREQ(item.partName.in(), "sent") << u;
    }
    // Resync keys: only password and partition id cross.
    tlx::i_nlKeyItem_t rs{};
    rs.password = "ResyncPw";
    rs.partId = uuids[1].c_str();
    m_ref->SetNemlockResyncKey(rs);
    EXPECT_EQ(m_ref->GetNumResyncedKeys(), 1u);
    // Resync keys live in a list of their own, so the count of partition keys stays at 3.
    EXPECT_EQ(m_ref->GetNumNemlockKeys(), 3u);
    tlx::i_nlKeyItem_t back{};
    // Set by the caller to show that the read fills in password and partition id and leaves the
    // other fields alone.
    back.partName = "mine";
    back.keyIsSet = true;
    m_ref->GetNemlockResyncKeyByNum(1, back);
    EXPECT_STREQ(back.password.in(), "ResyncPw");
    EXPECT_EQ(std::string(back.partId.in()), uuids[1]);
    EXPECT_STREQ(back.partName.in(), "mine");
    EXPECT_TRUE(back.keyIsSet);
    EXPECT_EQ(back.nlKey.length(), 0u);
    // One past the end: the record keeps what the previous call put there.
    m_ref->GetNemlockResyncKeyByNum(2, back);
    EXPECT_STREQ(back.password.in(), "ResyncPw");
    // Storing under a malformed id is an error, while looking one up in the walk above finds
    // nothing and stays quiet.
    rs.partId = "bad uuid";
    EXPECT_EQ(cat_CodeOf([&] { m_ref->SetNemlockResyncKey(rs); }), ie_INVALID_ARG);
    // Resync partition keys: a new entry per password, none for a repeated one; a walk reaches it.
    m_ref->CreateResyncPartitionKey("Candidate1");
    m_ref->CreateResyncPartitionKey("Candidate1");
    ASSERT_EQ(m_ref->GetNumNemlockKeys(), 4u);
    tlx::i_nlKeyItem_t cand{};
    // The new entry comes after the three registered partitions, so its number is 4.
    m_ref->GetNemlockKeyItemNumber(4, cand);
    EXPECT_STREQ(cand.partName.in(), "dummyName");
    EXPECT_STREQ(cand.password.in(), "Candidate1");
    EXPECT_FALSE(cand.archEnable);
    EXPECT_TRUE(cand.keyIsSet);
    for (const std::string& u : uuids)
        EXPECT_NE(std::string(cand.partId.in()), u);
    // The checksum operation answers remote callers with the own code; registration stores no
    // checksum, so any is accepted until an update stores one.
    m_ref->HandleNemlockChecksum(0, "no such uuid");
    // The record still has checksum 0, so there is nothing to compare and an arbitrary value
    // passes.
    m_ref->HandleNemlockChecksum(1234, uuids[0].c_str());
    PartCfg pc;
    pc.name = "walk1";
    pc.pwd = "Secret1Pwd";
    WritePartCfg(pc);
    m_ref->UpdatePartition("walk1");
    const uint32_t sum = Get("walk1").nemlockKeyChecksum;
    m_ref->HandleNemlockChecksum(sum, uuids[0].c_str());
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->HandleNemlockChecksum(sum + 1, uuids[0].c_str()); }, &text),
              ie_RMDB_NL_CHKSUM_FAIL);
    EXPECT_NE(text.find("NL Key Checksum Mismatch."), std::string::npos);
    EXPECT_EQ(cat_CodeOf(
                  [&] { m_ref->HandleNemlockChecksum(5, "00000000-0000-0000-0000-000000000009"); }),
              rmdb_NOT_FOUND);
    // An archive key and its show, too.
    const std::string key = KeyText(9);
    m_ref->UpdatePartitionPasswdByUuid(uuids[2].c_str(), "Secret9Pwd", key.c_str());
    CORBA::String_var pwd, shown;
    m_ref->ShowPartitionPasswordByUuid(uuids[2].c_str(), pwd.out(), shown.out());
    tlx::i_PartSeq_t_var all = m_ref->SelectAllPartition();

    // The long key is searched by its first 12 characters, so a shortened trace would be found
    // too. The wrapped form counts as sensitive as well.
    std::vector<std::string> secrets = {
        c_sysPwd,     "Secret1Pwd",      "Secret2Pwd",
        "Secret3Pwd", "ResyncPw",        "Candidate1",
        "Secret9Pwd", key.substr(0, 12), Get("walk3").archiveKey.in()};
    tlx::i_nlKeyItem_t k1{};
    m_ref->GetNemlockKeyItemNumber(1, k1);
    // Binary key bytes would appear in a trace as hexadecimal text, so the first eight are
    // searched in that form.
    secrets.push_back(cmn_HexToString(k1.nlKey.get_buffer(), 8));
    for (const std::string& s : secrets)
    {
        // An empty text is contained in every string. Stopping here reports the broken test data
        // and not a false find.
        ASSERT_FALSE(s.empty());
        EXPECT_FALSE(dbg.Contains(s)) << s;
        EXPECT_FALSE(err.Contains(s)) << s;
        for (const auto& ev : events.Events())
            EXPECT_EQ(ev.text.find(s), std::string::npos) << s;
    }
    // Shows that the capture received output; without this, the searches above would also pass on
    // an empty stream.
    EXPECT_TRUE(dbg.Contains("Number of keys in the list is"));
}

// Identifiers under concurrent partition changes: every id distinct. TLX_ID_STRESS sets the ids
// per thread (each migration id is one durable commit under the partition lock).
// A resync key asked while the system has no password is an entry without a key; asked again
// once "latest" has one, the key is derived in that entry's place.
TEST_F(PartitionTest, ResyncKeyDerivedOnceTheSystemHasAPassword)
{
    WriteServerCfg("");
    const unsigned before = m_ref->GetNumNemlockKeys();
    m_ref->CreateResyncPartitionKey("Candidate2");
    // Asked twice on purpose: an entry without a key is still found by its password, so no second
    // one is added.
    m_ref->CreateResyncPartitionKey("Candidate2");
    ASSERT_EQ(m_ref->GetNumNemlockKeys(), before + 1);
    tlx::i_nlKeyItem_t item{};
    m_ref->GetNemlockKeyItemNumber(before + 1, item);
    EXPECT_FALSE(item.keyIsSet);
    // Kept to prove below that the key was filled into this same entry and that its partition id
    // did not change.
    const std::string id = item.partId.in();

    WriteServerCfg(c_sysPwd);
    m_ref->CreateResyncPartitionKey("Candidate2");
    ASSERT_EQ(m_ref->GetNumNemlockKeys(), before + 1);
    m_ref->GetNemlockKeyItemNumber(before + 1, item);
    EXPECT_STREQ(item.partName.in(), "dummyName");
    EXPECT_STREQ(item.password.in(), "Candidate2");
    EXPECT_EQ(std::string(item.partId.in()), id);
    EXPECT_TRUE(item.keyIsSet);
    EXPECT_EQ(item.nlKey.length(), 16u);
    m_ref->CreateResyncPartitionKey("Candidate2");
    EXPECT_EQ(m_ref->GetNumNemlockKeys(), before + 1);
}

// While 32 threads draw ids, another keeps updating and re-registering the same partition. Each of
// those rounds reads and writes the record that also holds the last migration id, so a lost update
// would show as a repeated id or a stored value behind the last one given out.
TEST_F(PartitionTest, IdentifiersStayDistinctUnderLoad)
{
    const char* env = std::getenv("TLX_ID_STRESS");
    // The default gives 32 * 100 = 3200 ids of each kind. A value from the environment must be at
    // least 1, since the last id of every thread is read further down.
    const int perThread = env ? std::atoi(env) : 100;
    const int threads = 32;
    Add("ids1");
    PartCfg pc;
    pc.name = "ids1";
    WritePartCfg(pc);
    CORBA::String_var u = m_ref->RegisterPartition("ids1");
    std::atomic<bool> stop{false};
    std::thread changer(
        [&]
        {
            CORBA::Long f = 0;
            while (!stop)
            {
                m_ref->UpdatePartition("ids1");
                CORBA::String_var again = m_ref->RegisterPartition("ids1");
                m_ref->MaxRecoveredFileIdSet("ids1", ++f);
            }
        });
    // One inner vector per thread, all created before the threads start. No thread touches
    // another's vector, so no lock is needed.
    std::vector<std::vector<uint64_t>> mig(threads), job(threads);
    std::vector<std::thread> th;
    for (int t = 0; t < threads; ++t)
        th.emplace_back(
            [&, t]
            {
                for (int i = 0; i < perThread; ++i)
                {
                    mig[t].push_back(m_ref->GetNewMigId("ids1"));
                    job[t].push_back(m_ref->GetNewJobID());
                }
            });
    for (auto& x : th)
        x.join();
    // Set after the id threads have ended, so the changes run alongside all their requests. The
    // join comes before the locals captured by reference go out of scope.
    stop = true;
    changer.join();
    for (auto* ids : {&mig, &job})
    {
        std::set<uint64_t> all;
        for (const auto& v : *ids)
        {
            for (size_t i = 1; i < v.size(); ++i)
                EXPECT_LT(v[i - 1], v[i]); // growing per caller
            all.insert(v.begin(), v.end());
        }
        // A set drops duplicates, so its size matches the number of requests just when no id was
        // given out twice, within a thread or between threads.
        EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
    }
    // The stored pair is the last id handed out: an update with an older record rolled nothing
    // back.
    uint64_t last = 0;
    for (const auto& v : mig)
        last = std::max(last, v.back());
    const tlx::i_Partition_t p = Get("ids1");
    // A migration id carries the time in the upper 32 bits and the counter in the lower. Time 5
    // and count 77 would make 5 * 4294967296 + 77 = 21474836557.
    EXPECT_EQ((static_cast<uint64_t>(static_cast<uint32_t>(p.migIdTime)) << 32) | p.migIdCount,
              last);
    // Letter case counts; an unregistered partition has no generator.
    std::string text;
    EXPECT_EQ(cat_CodeOf([&] { m_ref->GetNewMigId("IDS1"); }, &text), ie_PARTSTATNF);
    EXPECT_NE(text.find("Did not found partition in active partition listIDS1"), std::string::npos);
    m_ref->UnRegisterPartition("ids1");
    EXPECT_EQ(cat_CodeOf([&] { m_ref->GetNewMigId("ids1"); }), ie_PARTSTATNF);
    // A lower recovered file id replaces a higher one; an unknown name stores nothing.
    m_ref->MaxRecoveredFileIdSet("ids1", 3);
    EXPECT_EQ(Get("ids1").maxRecoveredFileID, 3u);
    EXPECT_EQ(cat_CodeOf([&] { m_ref->MaxRecoveredFileIdSet("nosuch", 3); }), rmdb_NOT_FOUND);
}

// Concurrent read-change-write of one record loses nothing.
TEST_F(PartitionTest, ConcurrentRecordChangesLoseNothing)
{
    const std::string uuid = Add("rcw", 0x0);
    std::vector<std::thread> th;
    th.emplace_back(
        [&]
        {
            for (int i = 0; i < 40; ++i)
            {
                // Each of the two status threads works on a bit of its own and ends by setting it.
                // Neither bit belongs to the pair 0x1 and 0x2 that influence each other, so one
                // missing at the end was overwritten with an older record.
                m_ref->PartitionStatusSet("rcw", 0x100);
                m_ref->PartitionStatusClear("rcw", 0x100);
            }
            m_ref->PartitionStatusSet("rcw", 0x100);
        });
    th.emplace_back(
        [&]
        {
            for (int i = 0; i < 40; ++i)
            {
                m_ref->PartitionStatusSet("rcw", 0x200);
                m_ref->PartitionStatusClear("rcw", 0x200);
            }
            m_ref->PartitionStatusSet("rcw", 0x200);
        });
    th.emplace_back(
        [&]
        {
            // One thread writes the values in rising order, so 40 is the last stored unless
            // another thread's write brings back an older record.
            for (int i = 1; i <= 40; ++i)
                m_ref->MaxRecoveredFileIdSet("rcw", i);
        });
    th.emplace_back(
        [&]
        {
            for (int i = 0; i < 40; ++i)
                m_ref->UpdatePartitionPasswdByUuid(uuid.c_str(), ("p" + std::to_string(i)).c_str(),
                                                   "");
        });
    for (auto& x : th)
        x.join();
    const tlx::i_Partition_t p = Get("rcw");
    // The record started at 0, so the two bits together give 0x100 + 0x200 = 0x300. With the last
    // file id and the last password, all four writers are accounted for.
    EXPECT_EQ(p.status, 0x300u);
    EXPECT_EQ(p.maxRecoveredFileID, 40u);
    EXPECT_STREQ(p.nemlockPasswd.in(), "p39");
}

} // namespace
