/*
 * Exercises the configuration parser, the cfg_ records built on it and the revisioned repository,
 * mostly by writing values out and reading them back. A record test fills one object, calls Revert
 * to put it into a pf_File, sends ToText through ParseText and loads a second object, so a value
 * lost in either direction shows up. Expected failures go through CodeOf, which turns a thrown
 * exception into a code and a text that can be compared. Tests that write to disk work in a
 * TempDir, and the repository tests also point the process-wide g_cmn.dirs at it for the length of
 * one test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cfg_records.h"
#include "cfg_repository.h"
#include "cmn_global.h"
#include "pf_error.h"
#include "pf_file.h"
#include "zyn_exception.h"

namespace
{

// Owns a fresh directory for its lifetime and deletes it with all its content at the end. Keep one
// object per directory, since the destructor of a copy would delete the same path.
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and t
        // holds the real path only after the call.
        std::string t = (std::filesystem::temp_directory_path() / "parser-test-XXXXXX").string();
        if (!mkdtemp(t.data()))
        {
            throw std::runtime_error("mkdtemp");
        }
        m_path = t;
    }
    ~TempDir()
    {
        // The error_code form keeps remove_all from reporting a failed deletion by an exception,
        // which would end the process when thrown from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string Path() const { return m_path; }

private:
    std::string m_path;
};

// Runs a_fn and returns the error code of the zyn_BaseException it throws, or -1 when it returns
// normally. a_text is written only when such an exception arrives. An exception of another type
// passes through and fails the calling test.
int CodeOf(const std::function<void()>& a_fn, std::string* a_text = nullptr)
{
    try
    {
        a_fn();
    }
    catch (const zyn_BaseException& e)
    {
        if (a_text)
        {
            *a_text = e.GetContext();
        }
        return e.GetError();
    }
    return -1;
}

TEST(PfFile, ParsesEntriesListsRangesGroupsAndQuotes)
{
    pf_File f;
    f.ParseText(R"(# a comment
name = Lib 1
list = a, b , "c, d"
range = 3..7
quoted = "say \"hi\"\t\\"
empty =
group {
  inner = x
  nested {
    deep = 1
  }
}
group {
  inner = y
}
)");
    const pf_Group& r = f.Root();
    // ASSERT rather than EXPECT, because the next line dereferences what Find returns and a
    // missing key gives null.
    ASSERT_TRUE(r.Find("name"));
    EXPECT_EQ("Lib 1", r.Find("name")->values.at(0).low);
    // Only commas outside quotes separate values, and blanks around an unquoted value are dropped:
    // a, b , "c, d" gives "a", "b" and "c, d".
    ASSERT_EQ(3u, r.Find("list")->values.size());
    EXPECT_EQ("b", r.Find("list")->values[1].low);
    EXPECT_EQ("c, d", r.Find("list")->values[2].low);
    EXPECT_TRUE(r.Find("range")->values[0].range);
    EXPECT_EQ("3", r.Find("range")->values[0].low);
    EXPECT_EQ("7", r.Find("range")->values[0].high);
    EXPECT_EQ("say \"hi\"\t\\", r.Find("quoted")->values[0].low);
    // A key with nothing after the equals sign is present but has no values, which differs from a
    // missing key (Find gives null) and from one empty string.
    EXPECT_TRUE(r.Find("empty")->values.empty());
    // Both groups named "group" are kept in file order; the pointers refer to groups inside f and
    // are good only while f lives unchanged.
    auto groups = r.Groups("group");
    ASSERT_EQ(2u, groups.size());
    EXPECT_EQ("y", groups[1]->Find("inner")->values[0].low);
    EXPECT_EQ("1", groups[0]->Group("nested")->Find("deep")->values[0].low);
}

TEST(PfFile, WriteBackRoundTrips)
{
    pf_File f;
    f.Root().Set("plain", "v");
    // Holds what would be syntax or get lost if written bare: outer blanks, a comma, quotes, a
    // comment sign, the range dots, a newline and a backslash.
    f.Root().Set("tricky", " a, \"b\" # c..d\n\\ ");
    // Stores one value that is an empty string, so the text has to keep it apart from the "empty
    // =" form, which parses to no values at all.
    f.Root().Set("empty", "");
    pf_Value r;
    r.low = "1";
    r.high = "9";
    r.range = true;
    f.Root().Set("range", std::vector<pf_Value>{r});
    // The two dots here are part of a plain value and must not come back as a range with an empty
    // low end.
    f.Root().AddGroup("g").Set("k", "../etc");
    pf_File g;
    g.ParseText(f.ToText());
    // Equal texts alone would also result if both sides lost the same thing, so the values are
    // checked one by one below.
    EXPECT_EQ(f.ToText(), g.ToText());
    EXPECT_EQ(" a, \"b\" # c..d\n\\ ", g.Root().Find("tricky")->values[0].low);
    EXPECT_EQ("", g.Root().Find("empty")->values[0].low);
    EXPECT_EQ("../etc", g.Root().Group("g")->Find("k")->values[0].low);
}

TEST(PfFile, MalformedInputNamesTheLine)
{
    struct Case
    {
        const char* text;
        int line;
    } cases[] = {
        {"a = 1\nb 2\n", 2},   {"a = \"open\n", 1}, {"a = 1\n}\n", 2}, {"g {\na = 1\n", 1},
        {"a = 1\na = 2\n", 2}, {"a = x\"y\n", 1},   {"a = 1,\n", 1},   {"= 1\n", 1},
    };
    for (const Case& c : cases)
    {
        pf_File f;
        std::string text;
        EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { f.ParseText(c.text, "t.cfg"); }, &text)) << c.text;
        EXPECT_NE(std::string::npos, text.find("t.cfg, line " + std::to_string(c.line))) << text;
    }
}

TEST(PfFile, MissingFileFails)
{
    pf_File f;
    std::string text;
    EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { f.Parse("/nonexistent/dir/latest"); }, &text));
    EXPECT_NE(std::string::npos, text.find("/nonexistent/dir/latest"));
}

TEST(PfFile, WriteIsAtomicAndReadable)
{
    TempDir dir;
    pf_File f;
    f.Root().Set("a", "1");
    f.Write(dir.Path() + "/x.cfg");
    pf_File g;
    g.Parse(dir.Path() + "/x.cfg");
    EXPECT_EQ("1", g.Root().Find("a")->values[0].low);
    // A single directory entry proves that the temporary file was renamed to x.cfg and not left
    // beside it.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path()))
    {
        (void)e;
        ++files;
    }
    EXPECT_EQ(1u, files);
}

TEST(ValElement, KindsAndVal)
{
    // The constructor decides the kind: no argument gives Unknown, one gives Simple, two give
    // Range. Val throws for Unknown and returns the low end of a range, so 2 for 2..8.
    val_Element<int> u;
    EXPECT_EQ(el_Unknown, u.m_type);
    std::string text;
    EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { u.Val(); }, &text));
    EXPECT_EQ("Can not return Val for Unknown Element", text);
    val_Element<int> s(5);
    EXPECT_EQ(el_Simple, s.m_type);
    EXPECT_EQ(5, s.Val());
    val_Element<int> r(2, 8);
    EXPECT_EQ(el_Range, r.m_type);
    EXPECT_EQ(2, r.Val());
    EXPECT_EQ(8, r.m_high);
}

TEST(CfgBase, BaseGroupsRaiseNoSubgroup)
{
    // cfg_Base itself has no nested groups: both group conversions throw, and WriteToStream adds
    // nothing to the stream.
    cfg_Base b;
    pf_Group g;
    EXPECT_EQ(pf_NO_SUBGROUP, CodeOf([&] { b.ConvertGroup(g); }));
    EXPECT_EQ(pf_NO_SUBGROUP, CodeOf([&] { b.RevertGroup(g); }));
    std::ostringstream os;
    b.WriteToStream(os);
    EXPECT_TRUE(os.str().empty());
}

TEST(CfgServer, EveryValueRoundTrips)
{
    // Related fields get different numbers, so two keys swapped between writing and reading fail a
    // check. A new field needs a line here and one in the checks below.
    cfg_Server s;
    s.allocThreshold = 11;
    s.timeStep = 12;
    s.phaseFactor = 13;
    s.maxDrivesRecall = 1;
    s.maxDrivesMigration = 2;
    s.maxDrivesAdmin = 3;
    s.maxDrivesRecovery = 4;
    s.maxDrivesMaint = 5;
    s.resDrivesRecall = 6;
    s.prioAdmin = 21;
    s.prioInit = 22;
    s.prioResync = 23;
    s.prioScan = 24;
    s.prioBackup = 25;
    s.ommRetentionTime = 3600;
    // This and the two rates below are sums of powers of two, exact in binary.
    s.maxDrivePowerRatio = 0.75;
    s.maxMedReadRetryRate = 0.125;
    s.maxMedWriteRelocRate = 0.0625;
    s.criticalDriveTemp = 55;
    s.maxCloudMigrations = 7;
    s.maxCloudRecalls = 8;
    s.maxCloudAdmin = 9;
    s.poolPerLibrary = true;
    s.minScratchPoolSize = 5;
    // The blank, comma and quote survive only if Revert and ToText quote the value.
    s.nemlockPasswd = "p a, s\"s";
    s.nemlockEnable = true;
    pf_File f;
    // The user name given here must come back as m_fileUser, and the file type is recorded by
    // Revert as well.
    s.Revert(f, "tlx-rm@host");
    pf_File g;
    g.ParseText(f.ToText());
    cfg_Server t(g);
    EXPECT_EQ(11, t.allocThreshold);
    EXPECT_EQ(12, t.timeStep);
    EXPECT_EQ(13, t.phaseFactor);
    EXPECT_EQ(1, t.maxDrivesRecall);
    EXPECT_EQ(2, t.maxDrivesMigration);
    EXPECT_EQ(3, t.maxDrivesAdmin);
    // No field of its own is set for reorganisation above; the 3 is the value given to
    // maxDrivesAdmin.
    EXPECT_EQ(3, t.MaxDrivesReorg());
    EXPECT_EQ(4, t.maxDrivesRecovery);
    EXPECT_EQ(5, t.maxDrivesMaint);
    EXPECT_EQ(6, t.resDrivesRecall);
    EXPECT_EQ(21, t.prioAdmin);
    EXPECT_EQ(22, t.prioInit);
    EXPECT_EQ(23, t.prioResync);
    EXPECT_EQ(24, t.prioScan);
    EXPECT_EQ(25, t.prioBackup);
    EXPECT_EQ(3600, t.ommRetentionTime);
    EXPECT_DOUBLE_EQ(0.75, t.maxDrivePowerRatio);
    EXPECT_DOUBLE_EQ(0.125, t.maxMedReadRetryRate);
    EXPECT_DOUBLE_EQ(0.0625, t.maxMedWriteRelocRate);
    EXPECT_EQ(55, t.criticalDriveTemp);
    EXPECT_EQ(7, t.maxCloudMigrations);
    EXPECT_EQ(8, t.maxCloudRecalls);
    EXPECT_EQ(9, t.maxCloudAdmin);
    EXPECT_TRUE(t.poolPerLibrary);
    EXPECT_EQ(5, t.minScratchPoolSize);
    EXPECT_EQ("p a, s\"s", t.nemlockPasswd);
    EXPECT_TRUE(t.nemlockEnable);
    EXPECT_EQ("tlx-rm@host", t.m_fileUser);
    EXPECT_EQ(cft_SYSTEM, t.m_fileType);
}

TEST(CfgServer, MissingEntriesKeepDefaultsAndBadValuesNameTheLine)
{
    pf_File f;
    f.ParseText("drives {\n  max_recall = 3\n}\n");
    cfg_Server s(f);
    EXPECT_EQ(3, s.maxDrivesRecall);
    // Compared with a fresh object, so the test still holds when a default changes.
    EXPECT_EQ(cfg_Server().maxDrivesMigration, s.maxDrivesMigration);
    // Each text is valid syntax with an unusable value: a word for a number, a word for a boolean,
    // a list for a single value, and 99999999999, which exceeds the 32-bit maximum 2147483647.
    struct Case
    {
        const char* text;
    } bad[] = {{"drives {\n  max_recall = many\n}\n"},
               {"pools {\n  pool_per_library = maybe\n}\n"},
               {"drives {\n  max_recall = 1, 2\n}\n"},
               {"drives {\n  max_recall = 99999999999\n}\n"}};
    for (const Case& c : bad)
    {
        pf_File g;
        // Parsing stands outside CodeOf because it must succeed; the error comes from the
        // conversion, which still names the origin and the entry's line, 2 in each text.
        g.ParseText(c.text, "latest");
        std::string text;
        EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { cfg_Server t(g); }, &text)) << c.text;
        EXPECT_NE(std::string::npos, text.find("latest, line 2")) << text;
    }
}

TEST(CfgRMLibrary, RoundTripKeepsOtherEntries)
{
    cfg_RMLibrary l;
    l.name = "Lib";
    l.host = "h1";
    l.controlDevice = "/dev/sg3";
    l.IPAddress = "10.0.0.1";
    l.libType = 1;
    l.mediaFamily = 3;
    l.options = {val_Element<int32_t>(1)};
    l.slots = {val_Element<std::string>("1"), val_Element<std::string>("2")};
    l.mailSlots = {val_Element<std::string>("100")};
    l.auditTime = 7;
    pf_File f;
    // Revert changes the entries it knows in the pf_File it is given and leaves others alone, so
    // this key must survive.
    f.Root().Set("foreign", "kept");
    l.Revert(f, "u");
    pf_File g;
    g.ParseText(f.ToText());
    cfg_RMLibrary m;
    m.Refresh(g);
    EXPECT_EQ("Lib", m.name);
    EXPECT_EQ("/dev/sg3", m.controlDevice);
    EXPECT_EQ("10.0.0.1", m.IPAddress);
    EXPECT_EQ(1, m.libType);
    EXPECT_EQ(3, m.mediaFamily);
    EXPECT_EQ(l.options, m.options);
    EXPECT_EQ(l.slots, m.slots);
    EXPECT_EQ(l.mailSlots, m.mailSlots);
    EXPECT_EQ(7u, m.auditTime);
    EXPECT_EQ("kept", g.Root().Find("foreign")->values[0].low);
}

TEST(CfgRMDrive, HostsAndCapabilitiesRoundTrip)
{
    cfg_RMDrive d;
    d.name = "D1";
    d.library = "Lib";
    d.mediaFamily = 6;
    d.driveIndex = 2;
    d.capabilities = {val_Element<int32_t>(1), val_Element<int32_t>(2)};
    d.hosts = {{"h1", "/dev/sg1"}, {"h2", "/dev/sg9"}};
    pf_File f;
    d.Revert(f, "u");
    d.hosts = {{"h3", "/dev/sg2"}};
    // The second Revert goes into the same file and must replace the host list; if it only added
    // to it, e would come back with h1, h2 and h3.
    d.Revert(f, "u");
    pf_File g;
    g.ParseText(f.ToText());
    cfg_RMDrive e;
    e.Refresh(g);
    EXPECT_EQ("D1", e.name);
    EXPECT_EQ(2, e.driveIndex);
    EXPECT_EQ(d.capabilities, e.capabilities);
    EXPECT_EQ(d.hosts, e.hosts);
}

TEST(CfgPMCfg, EveryValueRoundTrips)
{
    // All the plain numbers differ from each other, so a value stored under a neighbour's key
    // cannot pass unnoticed.
    cfg_PMCfg p;
    p.name = "P1";
    p.maxDrives = 9;
    p.maxDrivesRecall = 8;
    p.maxDrivesMig = 7;
    p.maxDrivesReorg = 6;
    p.maxDrivesRecovery = 5;
    p.maxDrivesMaint = 4;
    p.resDrives = 3;
    p.resDrivesRecall = 2;
    p.resDrivesMig = 1;
    p.resDrivesReorg = 11;
    p.resDrivesRecovery = 12;
    p.resDrivesMaint = 13;
    p.partitionPriority = 21;
    p.migrationPriority = 22;
    p.migCopyPriority = 23;
    p.recallPriority = 24;
    p.reorgPriority = 25;
    p.recoveryPriority = 26;
    p.maintPriority = 27;
    p.maxNumJobs = 31;
    p.nemlockEnable = true;
    p.nemlockPasswd = "secret";
    p.options = {val_Element<int32_t>(1), val_Element<int32_t>(8)};
    p.clients = {{"fsh", "fs-1", 3}};
    pf_File f;
    p.Revert(f, "u");
    pf_File g;
    g.ParseText(f.ToText());
    cfg_PMCfg q;
    q.Refresh(g);
    EXPECT_EQ(p.name, q.name);
    EXPECT_EQ(p.maxDrives, q.maxDrives);
    EXPECT_EQ(p.maxDrivesRecall, q.maxDrivesRecall);
    EXPECT_EQ(p.maxDrivesMig, q.maxDrivesMig);
    EXPECT_EQ(p.maxDrivesReorg, q.maxDrivesReorg);
    EXPECT_EQ(p.maxDrivesRecovery, q.maxDrivesRecovery);
    EXPECT_EQ(p.maxDrivesMaint, q.maxDrivesMaint);
    EXPECT_EQ(p.resDrives, q.resDrives);
    EXPECT_EQ(p.resDrivesRecall, q.resDrivesRecall);
    EXPECT_EQ(p.resDrivesMig, q.resDrivesMig);
    EXPECT_EQ(p.resDrivesReorg, q.resDrivesReorg);
    EXPECT_EQ(p.resDrivesRecovery, q.resDrivesRecovery);
    EXPECT_EQ(p.resDrivesMaint, q.resDrivesMaint);
    EXPECT_EQ(p.partitionPriority, q.partitionPriority);
    EXPECT_EQ(p.migrationPriority, q.migrationPriority);
    EXPECT_EQ(p.migCopyPriority, q.migCopyPriority);
    EXPECT_EQ(p.recallPriority, q.recallPriority);
    EXPECT_EQ(p.reorgPriority, q.reorgPriority);
    EXPECT_EQ(p.recoveryPriority, q.recoveryPriority);
    EXPECT_EQ(p.maintPriority, q.maintPriority);
    EXPECT_EQ(p.maxNumJobs, q.maxNumJobs);
    EXPECT_TRUE(q.nemlockEnable);
    EXPECT_EQ("secret", q.nemlockPasswd);
    EXPECT_EQ(p.options, q.options);
    EXPECT_EQ(p.clients, q.clients);
}

TEST(CfgLibraryFile, ListsInFileOrderAndFailures)
{
    pf_File f;
    // Two host groups and one overflow group; the list order must follow the file, so Quenlar is
    // at index 1.
    f.ParseText("host {\n vendor_id = IDE\n product_id = MULTI\n}\n"
                "host {\n vendor_id = Quenlar\n product_id = \"Ostra Grande\"\n}\n"
                "overflow {\n vendor_id = IDE\n product_id = MULTI\n}\n");
    cfg_LibraryFile l(f);
    ASSERT_EQ(2u, l.hostList.size());
    EXPECT_EQ("Quenlar", l.hostList[1].vendorID);
    EXPECT_EQ("Ostra Grande", l.hostList[1].productID);
    ASSERT_EQ(1u, l.overflowList.size());
    pf_File e;
    // An empty list has to be stated: "host =" and "overflow =" are accepted as lists without
    // members, while leaving a key out is an error.
    e.ParseText("host =\noverflow =\n");
    cfg_LibraryFile empty(e);
    EXPECT_TRUE(empty.hostList.empty());
    EXPECT_TRUE(empty.overflowList.empty());
    // In order: overflow missing altogether, a host group without product_id, a plain value where
    // only groups or nothing may stand, and an empty "host =" contradicted by a host group.
    const char* bad[] = {
        "host {\n vendor_id = A\n product_id = B\n}\n",
        "host {\n vendor_id = A\n}\noverflow {\n vendor_id = A\n product_id = B\n}\n",
        "host = x\noverflow =\n",
        "host =\nhost {\n vendor_id = A\n product_id = B\n}\noverflow =\n"};
    for (const char* b : bad)
    {
        pf_File g;
        g.ParseText(b);
        EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { cfg_LibraryFile x(g); })) << b;
    }
}

// Gives each test an empty configuration tree. The framework builds a new fixture per test, so
// m_dir is new each time, and TearDown restores the global directories before the destructor
// deletes m_dir.
class RepoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = g_cmn.dirs;
        g_cmn.dirs.SetRoot(m_dir.Path());
    }
    void TearDown() override { g_cmn.dirs = m_saved; }
    zyn_Directories m_saved;
    TempDir m_dir;
};

TEST_F(RepoTest, RevisionsCountFromOneAndLatestIsNewest)
{
    cfg_Repository r(cft_LIBRARY, "Lib1", "");
    // 0 means that nothing is stored yet. As an argument of GetCfgFile, 0 asks for the latest
    // revision, which fails while there is none.
    EXPECT_EQ(0u, r.GetLastRevNum());
    EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { r.GetCfgFile(0); }));
    cfg_RMLibrary l;
    l.name = "Lib1";
    pf_File f;
    // host is still empty here, which is how revision 1 is told from revision 2 further down.
    l.Revert(f, "tlx-rm@h");
    EXPECT_EQ(1u, r.UploadCfg(f, "tlx-rm@h"));
    l.host = "h2";
    l.Revert(f, "tlx-rm@h");
    EXPECT_EQ(2u, r.UploadCfg(f, "tlx-rm@h"));
    // A new object sees the same count, so the number comes from the stored files and not from the
    // memory of r.
    EXPECT_EQ(2u, cfg_Repository(cft_LIBRARY, "Lib1", "").GetLastRevNum());
    pf_File latest;
    latest.Parse(r.GetCfgFile(0));
    cfg_RMLibrary m;
    m.Refresh(latest);
    EXPECT_EQ("h2", m.host);
    EXPECT_EQ("tlx-rm@h", m.m_fileUser);
    pf_File first;
    first.Parse(r.GetCfgFile(1));
    cfg_RMLibrary n;
    n.Refresh(first);
    EXPECT_EQ("", n.host);
    r.RemoveCfg();
    EXPECT_EQ(0u, r.GetLastRevNum());
    EXPECT_FALSE(std::filesystem::exists(r.Dir()));
    // After RemoveCfg the numbering starts again at 1, and the upload creates the removed
    // directory anew.
    EXPECT_EQ(1u, r.UploadCfg(f, "u"));
}

TEST_F(RepoTest, KindsLiveInTheirDirectories)
{
    pf_File f;
    cfg_Server().Revert(f, "u");
    // The system configuration is the one kind used here without a name, so its files lie directly
    // in cfgSys, with no level for a name.
    cfg_Repository sys(cft_SYSTEM, "", "");
    EXPECT_EQ(1u, sys.UploadCfg(f, "u"));
    EXPECT_TRUE(std::filesystem::exists((g_cmn.dirs.cfgSys + "latest").Str()));
    cfg_Repository part(cft_PARTITION, "P1", "");
    part.UploadCfg(f, "u");
    EXPECT_TRUE(std::filesystem::exists((g_cmn.dirs.cfgPart + "P1/latest").Str()));
    cfg_Repository drive(cft_DRIVE, "D1", "");
    drive.UploadCfg(f, "u");
    // Drives have a directory beside cfgSys, not inside it, hence the step up to the parent.
    EXPECT_TRUE(std::filesystem::exists((g_cmn.dirs.cfgSys.GetParent() + "drive/D1/latest").Str()));
}

TEST_F(RepoTest, NamesThatAreNotPlainAreRefused)
{
    // A name becomes a directory, so separators, dot names, two dots in a row, control characters
    // and the empty name are refused. 256 characters is one more than the 255 bytes common Linux
    // file systems allow.
    const std::string bad[] = {"",
                               "a/b",
                               "..",
                               "../x",
                               ".",
                               "a..b",
                               std::string("a\nb"),
                               std::string("a\x01"),
                               std::string(256, 'n')};
    for (const std::string& n : bad)
    {
        EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { cfg_Repository r(cft_DRIVE, n, ""); })) << n;
    }
    // -1 means no exception: blanks, parentheses and underscores are allowed.
    EXPECT_EQ(-1, CodeOf([&] { cfg_Repository r(cft_DRIVE, "Drive_1 (left)", ""); }));
    EXPECT_EQ(pf_PARSER_ERROR, CodeOf([&] { cfg_Repository r(cft_UNKNOWN, "x", ""); }));
}

TEST_F(RepoTest, TemplateParsesToDefaults)
{
    cfg_Repository r(cft_PARTITION, "P1", "");
    pf_File f;
    f.Parse(r.GetCfgTemplate());
    cfg_PMCfg p;
    p.Refresh(f);
    EXPECT_EQ(cfg_PMCfg().maxNumJobs, p.maxNumJobs);
    // GetCfgTemplate returns a path, while ParseToFile takes the text itself, so the file is read
    // here first.
    std::ifstream in(r.GetCfgTemplate());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    r.ParseToFile(text, f);
    EXPECT_TRUE(f.Root().Find("max_jobs"));
}

TEST_F(RepoTest, ConcurrentUploadsGetDistinctRevisions)
{
    pf_File f;
    f.Root().Set("a", "1");
    std::vector<std::thread> ts;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<uint32_t> revs(8);
    for (int i = 0; i < 8; ++i)
    {
        ts.emplace_back(
            [&, i]
            {
                // Each thread has its own repository object for the same pool, so a lock held
                // inside one object would not be enough to keep the numbers distinct.
                cfg_Repository r(cft_POOL, "Pool", "");
                revs[static_cast<size_t>(i)] = r.UploadCfg(f, "u");
            });
    }
    for (auto& t : ts)
    {
        t.join();
    }
    // Threads finish in no fixed order; once sorted, the numbers must be exactly 1 to 8, so a
    // duplicate or a gap fails.
    std::sort(revs.begin(), revs.end());
    for (uint32_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ(i + 1, revs[i]);
    }
}

} // namespace
