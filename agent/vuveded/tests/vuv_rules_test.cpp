// Name rules, services.cfg, naming entries and move classes.
#include "vuv_corba.h"
#include "vuv_fixture.h"
#include "vuv_rules.h"

#include "tlx_test_tmp.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace
{
using vuv_test::Root;

// An unmount target is accepted in two forms: a path under /dev, or one name directly under
// /media. One trailing slash is dropped, and a /media path is rebased onto the configured media
// root, so "/media/001 CART/" gives media + "001 CART". An empty result means refusal, and it
// covers dot names, a deeper path, a relative path, other directories and a line break in the
// name.
TEST(VuvRules, UnmountTargets)
{
    Root root;
    // Read after the fixture is constructed and used to build the expected strings, so the cases
    // hold wherever the media root lies.
    const std::string media = oda_MediaRoot();
    struct Case
    {
        const char* in;
        std::string out;
    } cases[] = {
        {"/dev/sdb", "/dev/sdb"},
        {"/dev/sdb/", "/dev/sdb"},
        {"/media/001 CART", media + "001 CART"},
        {"/media/001 CART/", media + "001 CART"},
        {"/media/../home", ""},
        {"/media/..", ""},
        {"/media/.", ""},
        {"/media/", ""},
        {"/media/a/b", ""},
        {"/dev/../etc", ""},
        {"/dev/a/../../etc", ""},
        {"/etc/passwd", ""},
        {"media/x", ""},
        {"", ""},
        {"/media/a\nb", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vuv_UnmountTarget(c.in), c.out) << c.in;
}

// An identifier becomes a directory in steps the cases separate: trailing hyphens and blanks go,
// and the rest is cut to 19 characters. An identifier with nothing left, or with a dot or slash in
// it, gives an empty string instead of a path.
TEST(VuvRules, UnmountDirectoryOfAnIdentifier)
{
    Root root;
    const std::string media = oda_MediaRoot();
    // 25 characters: the mount made the first 19
    EXPECT_EQ(vuv_UnmountDirOfId("001 ABCDEFGHIJKLMNOPQRSTU"), media + "001 ABCDEFGHIJKLMNO");
    // a hyphen and two blanks at the end are not part of the directory
    EXPECT_EQ(vuv_UnmountDirOfId("001 CART0001-  "), media + "001 CART0001");
    // Exactly 19 characters, the boundary case: nothing is cut.
    EXPECT_EQ(vuv_UnmountDirOfId("001 CARTRIDGE0001AB"), media + "001 CARTRIDGE0001AB");
    for (const char* bad : {"", "---", "   ", "001/../x", "../../etc", "001 A.B"})
        EXPECT_EQ(vuv_UnmountDirOfId(bad), "") << bad;
}

TEST(VuvRules, LogOutputNames)
{
    Root root;
    EXPECT_EQ(vuv_LogOutputPath("drive.log"), oda_Path("/var/opt/tlx/log/drive.log"));
    // A log name must be a single file name, so separators, dot names and line breaks are refused.
    // The 256-character name shows that length is limited too. The elements are all spelled as
    // std::string because a braced list in a range-for needs one common type.
    for (const std::string& bad :
         {std::string(), std::string("."), std::string(".."), std::string("../x"),
          std::string("/tmp/x"), std::string("a/b"), std::string("a\nb"), std::string(256, 'x')})
        EXPECT_EQ(vuv_LogOutputPath(bad), "") << bad;
}

TEST(VuvRules, ServicesConfiguration)
{
    struct Case
    {
        const char* text;
        const char* host;
        const char* master;
        const char* server;
        std::vector<std::string> warned; // the start of each warning after the file name
    } cases[] = {
        {"hostname = Vuv.Example.COM\nserver = srv\nmasterserver = master\n",
         "Vuv.Example.COM",
         "master",
         "srv",
         {}},
        // no masterserver: the host name is the naming-service host
        {"hostname = vuvhost\n", "vuvhost", "vuvhost", "", {}},
        // comments, blank lines, a comment after the value, the value directly after "=",
        // CR LF line ends; later entries win
        {"# master host\n\nhostname =a\r\n   # indented\n\t\nhostname = b # drive host\n"
         "masterserver =m\n",
         "b",
         "m",
         "",
         {}},
        // one line holding several entries is not read
        {"hostname = a hostname = b\nserver = s\n", "", "", "s", {" line 1: cannot read"}},
        // "hostname=" with no blank sets nothing and says so
        {"hostname=vuvhost\n", "", "", "", {" line 1: cannot read \"hostname=vuvhost\" (write"}},
        {"\n\nHOSTNAME = x\nhostname = \n",
         "",
         "",
         "",
         {" line 3: unknown key \"HOSTNAME\"", " line 4: cannot read"}},
        {"", "", "", "", {}},
    };
    for (const Case& c : cases)
    {
        // A new object for each case, so a value set by one text cannot satisfy the expectations
        // of the next.
        corba k;
        k.ParseServicesText(c.text);
        EXPECT_EQ(k.HostName(), c.host) << c.text;
        EXPECT_EQ(k.MasterHost(), c.master) << c.text;
        EXPECT_EQ(k.ServerHost(), c.server) << c.text;
        // The counts must match before the loop below indexes the warnings, and a surplus warning
        // fails here as well.
        ASSERT_EQ(k.ServicesWarnings().size(), c.warned.size()) << c.text;
        // rfind with position 0 matches only at the start, so this is a prefix test: file path,
        // then line number and reason. The wording after the prefix may change freely.
        for (size_t i = 0; i < c.warned.size(); ++i)
            EXPECT_EQ(k.ServicesWarnings()[i].rfind(corba::ServicesPath() + c.warned[i], 0), 0u)
                << k.ServicesWarnings()[i];
    }
    // An overlong value is dropped, not truncated: after 300 characters the host name is still
    // empty and one warning is recorded.
    corba longValue;
    longValue.ParseServicesText("hostname = " + std::string(300, 'h'));
    EXPECT_EQ(longValue.HostName(), "");
    ASSERT_EQ(longValue.ServicesWarnings().size(), 1u);
    EXPECT_NE(longValue.ServicesWarnings()[0].find("line 1: the value of \"hostname\" is longer"),
              std::string::npos);
}

TEST(VuvRules, NamingEntryAndBrokerOptions)
{
    // The host is lower-cased and its dots become "@"; in the entry below, the second argument
    // keeps its case.
    EXPECT_EQ(corba::MangledHostName("Vuv.Example.COM"), "vuv@example@com");
    corba k;
    EXPECT_EQ(k.GetLIF_NSEntry("Vuv.Example.COM", "Korvoline"),
              "TLX/mgr/vuv@example@com/lif_Korvoline");

    ::unsetenv("TLX_NAMING");
    ::unsetenv("TLX_ORB_ENDPOINT");
    // Both environment variables are cleared first because they take precedence over services.cfg.
    // With no masterserver given, the host name also supplies the naming-service address.
    k.ParseServicesText("hostname = vuvhost\n");
    auto o = k.OrbOptions();
    // The entries are read by position from here on, so both their number and their order matter,
    // with the endpoint last.
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(o[0].first, "InitRef");
    EXPECT_EQ(o[0].second, "NameService=corbaname:iiop:vuvhost:2809");
    EXPECT_EQ(o[1].second, "corbaloc:iiop:vuvhost:2809");
    EXPECT_EQ(o[2].first, "maxGIOPConnectionPerServer");
    EXPECT_EQ(o[2].second, "64");
    // Nothing configured: loopback only.
    EXPECT_EQ(o[3].first, "endPoint");
    EXPECT_EQ(o[3].second, "giop:tcp:127.0.0.1:");
    corba configured;
    configured.ParseServicesText("hostname = vuvhost\nendpoint = giop:tcp:192.0.2.7:4711\n");
    EXPECT_EQ(configured.OrbOptions()[3].second, "giop:tcp:192.0.2.7:4711");
    // The daemon's own port replaces the endpoint's port or range, on its address.
    corba ownPort;
    ownPort.ParseServicesText("endpoint = giop:tcp:192.0.2.7:31000-31009\nvuveded_port = 31001\n");
    EXPECT_EQ(ownPort.OrbOptions()[3].second, "giop:tcp:192.0.2.7:31001");
    corba noPort;
    noPort.ParseServicesText("endpoint = giop:tcp:192.0.2.7:\nvuveded_port = 70000\n");
    // 70000 is above 65535, the highest TCP port. Parsing accepts the line; the exception comes
    // only when the options are built.
    EXPECT_THROW(noPort.OrbOptions(), std::runtime_error);

    ::setenv("TLX_NAMING", "corbaloc:iiop:127.0.0.1:1234/NameService", 1);
    ::setenv("TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:", 1);
    o = k.OrbOptions();
    ::setenv("TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:9999", 1);
    // This object was parsed before the variables were set and has its own endpoint, so the result
    // shows that the environment is consulted when the options are built and wins over the file.
    o = configured.OrbOptions();
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(o[0].second, "NameService=corbaloc:iiop:127.0.0.1:1234/NameService");
    EXPECT_EQ(o[3].first, "endPoint");
    EXPECT_EQ(o[3].second, "giop:tcp:127.0.0.1:9999") << "the environment overrides services.cfg";
    ::unsetenv("TLX_NAMING");
    ::unsetenv("TLX_ORB_ENDPOINT");
}

// The host's TLS settings: SSL only, the naming service on ssliop, the daemon's own key file
// before the host's; one file alone or a file that cannot be read ends the start.
TEST(VuvRules, TLSBrokerOptions)
{
    ::unsetenv("TLX_NAMING");
    ::unsetenv("TLX_ORB_ENDPOINT");
    const std::string dir = tlx_TestTempDir("tlx-vuvtls-");
    // One character per file is enough here: building the options needs readable files, not valid
    // certificates.
    for (const char* f : {"/ca.pem", "/host.pem", "/vuv.pem"})
        std::ofstream(dir + f) << "x";
    corba k;
    // The daemon's own key entry stands before the host's on purpose: if the later line simply
    // won, host.pem would be chosen. The endpoint is written as giop:tcp to show that TLS turns it
    // into giop:ssl.
    k.ParseServicesText("hostname = vuvhost\nendpoint = giop:tcp:192.0.2.7:31000\ntls_ca_file = " +
                        dir + "/ca.pem\nvuveded_tls_key_file = " + dir +
                        "/vuv.pem\ntls_key_file = " + dir + "/host.pem\n");
    EXPECT_TRUE(k.TLS());
    // Options are looked up by name here, so their order does not matter.
    std::map<std::string, std::string> o;
    for (const auto& p : k.OrbOptions())
        o[p.first] = p.second;
    EXPECT_EQ(o["InitRef"], "NameService=corbaname:ssliop:vuvhost:2809");
    EXPECT_EQ(o["endPoint"], "giop:ssl:192.0.2.7:31000");
    EXPECT_EQ(o["sslCAFile"], dir + "/ca.pem");
    EXPECT_EQ(o["sslKeyFile"], dir + "/vuv.pem");
    // No tls_verify was given, so this is the default; the second object below replaces it with
    // "peer".
    EXPECT_EQ(o["sslVerifyMode"], "peer,fail");
    EXPECT_EQ(o["serverTransportRule"], "* ssl");
    EXPECT_EQ(o["clientTransportRule"], "* ssl");
    corba host;
    host.ParseServicesText("tls_ca_file = " + dir + "/ca.pem\ntls_key_file = " + dir +
                           "/host.pem\ntls_verify = peer\n");
    // The map still holds the first object's entries. The two checks below expect different values
    // from before, so a missing option would show up as a stale one.
    for (const auto& p : host.OrbOptions())
        o[p.first] = p.second;
    EXPECT_EQ(o["sslKeyFile"], dir + "/host.pem");
    EXPECT_EQ(o["sslVerifyMode"], "peer");
    // In turn: a CA file without a key, a key without a CA file, and a CA path that does not exist
    // beside a good key.
    for (const std::string& text :
         {"tls_ca_file = " + dir + "/ca.pem\n", "tls_key_file = " + dir + "/host.pem\n",
          "tls_ca_file = " + dir + "/none.pem\ntls_key_file = " + dir + "/host.pem\n"})
    {
        corba bad;
        bad.ParseServicesText(text);
        EXPECT_THROW(bad.OrbOptions(), std::exception) << text;
    }
    std::filesystem::remove_all(dir);
}

TEST(VuvRules, MoveClasses)
{
    using C = vuv_MoveClass;
    // The codes are unsigned because values such as 0x80000001 do not fit a signed 32-bit integer
    // and would be rejected as narrowing in the braces. They are cast when passed on, so the
    // classifier receives them as negative numbers.
    struct Case
    {
        std::uint32_t code;
        C cls;
    } cases[] = {
        {0, C::SUCCESS},
        {0x58306, C::TO_EJECT_DRV},
        {0x58307, C::INVALID_DEV},
        {0x58308, C::DRIVE_FULL},
        {0x5830D, C::SOURCE_FULL_ON_MOVE},
        {0x58313, C::SOURCE_FULL_ON_MOVE},
        {0x5830F, C::DRIVE_NOT_RESPONSIVE},
        {0x58312, C::DRIVE_NOT_RESPONSIVE},
        {0x58315, C::DRIVE_NOT_RESPONSIVE},
        {0x58314, C::SEG_FAULT_MOUNT},
        {0x80000001, C::MOUNT_ERROR},
        {0x80000004, C::MOUNT_ERROR},
        {0x80000400, C::MOUNT_ERROR},
        {0x80000005, C::DEFAULT},
        {0x40800, C::DEFAULT},
        {0x48300, C::DEFAULT},
    };
    // The high bit alone does not make a mount error: 0x80000004 is one, but 0x80000005 falls to
    // DEFAULT, as do unlisted codes such as 0x40800.
    for (const Case& c : cases)
        EXPECT_EQ(vuv_ClassifyMove(std::int32_t(c.code)), c.cls) << std::hex << c.code;
    // The text is compared in full, so any change of wording fails here; a status without a text
    // gives "unknown".
    EXPECT_EQ(vuv_MountStatusText(0x80000300), "inconsisted volume unrecoverable version error");
    EXPECT_EQ(vuv_MountStatusText(7), "unknown");
}
} // namespace
