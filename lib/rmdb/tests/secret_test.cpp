// Secret columns are sealed at rest and come back in clear.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "rm_secret.h"
#include "rmdb_test_util.h"

namespace {

const char* const c_cloudPw = "Cl0ud-Secret-Pass";
const char* const c_lockPw = "Media-Lock-Pass";
const char* const c_archKey = "Archive-Key-Value";

std::string Slurp(const std::string& a_path) {
    std::ifstream in(a_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Direct access to the database file, beside the database thread.
class RawDB {
public:
    explicit RawDB(const std::string& a_path) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(a_path.c_str(), &m_db));
        sqlite3_busy_timeout(m_db, 30000);
    }
    ~RawDB() { sqlite3_close(m_db); }
    std::string Text(const char* a_sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, a_sql, -1, &st, nullptr));
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    void Set(const char* a_sql, const std::string& a_value) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, a_sql, -1, &st, nullptr));
        sqlite3_bind_text(st, 1, a_value.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
        sqlite3_finalize(st);
    }

private:
    sqlite3* m_db = nullptr;
};

class SecretTest : public rmdb_Fixture {
protected:
    void SetUp() override {
        unsetenv("TLX_RMDB_KEYFILE");
        rmdb_Fixture::SetUp();
    }
    std::string Db() const { return m_dir.File("rm.db"); }
    tlx::i_CloudProvider_t AddCloud(const char* a_pw) {
        tlx::i_CloudProvider_t cp{};
        cp.cloudKey = 1;
        cp.name = "S3";
        cp.UUIDString = "";
        cp.username = "user";
        cp.password = a_pw;
        cp.params = "";
        dbo_InsertCloudProvider(cp, T()).Execute();
        return cp;
    }
    rm_Partition AddPart(const char* a_name, const char* a_pw, const char* a_key) {
        rm_Partition p;
        p.partitionName = a_name;
        p.nemlockPasswd = a_pw;
        p.archiveKey = a_key;
        dbo_InsertPartition(p, T()).Execute();
        return p;
    }
};

TEST_F(SecretTest, StoredBytesHoldNoSecretAndRoundTrip) {
    AddCloud(c_cloudPw);
    AddPart("P1", c_lockPw, c_archKey);
    {
        RawDB raw(Db());
        for (const char* sql : {"SELECT password FROM cloud_provider", "SELECT nemlock_passwd FROM partition",
                                "SELECT archive_key FROM partition"}) {
            std::string stored = raw.Text(sql);
            EXPECT_EQ(0u, stored.rfind("enc1:", 0)) << sql;
            EXPECT_EQ(std::string::npos, stored.find(c_cloudPw));
            EXPECT_EQ(std::string::npos, stored.find(c_lockPw));
            EXPECT_EQ(std::string::npos, stored.find(c_archKey));
        }
    }
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ(c_cloudPw, r.password.in());
    rm_Partition p;
    dbo_SelectPartition("P1", p, T()).Execute();
    EXPECT_EQ(c_lockPw, p.nemlockPasswd);
    EXPECT_EQ(c_archKey, p.archiveKey);
    tlx::i_PartSeq_t all;
    dbo_SelectAllPartition(all, T()).Execute();
    ASSERT_EQ(1u, all.length());
    EXPECT_STREQ(c_lockPw, all[0].nemlockPasswd.in());

    // Same value twice gives different stored texts (a nonce per value).
    AddPart("P2", c_lockPw, "");
    {
        RawDB raw(Db());
        EXPECT_NE(raw.Text("SELECT nemlock_passwd FROM partition WHERE name = 'P1'"),
                  raw.Text("SELECT nemlock_passwd FROM partition WHERE name = 'P2'"));
        EXPECT_EQ("", raw.Text("SELECT archive_key FROM partition WHERE name = 'P2'"));
    }

    // Nothing in the files on disk holds the clear values.
    m_thread->Shutdown();
    std::string bytes = Slurp(Db()) + Slurp(Db() + "-wal");
    EXPECT_FALSE(bytes.empty());
    for (const char* s : {c_cloudPw, c_lockPw, c_archKey}) {
        EXPECT_EQ(std::string::npos, bytes.find(s)) << s;
    }
    m_thread = std::make_unique<rm_DBThread>(Db());
    m_thread->Start();
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ(c_cloudPw, r.password.in());
}

TEST_F(SecretTest, EmptySecretStaysEmpty) {
    AddCloud("");
    RawDB raw(Db());
    EXPECT_EQ("", raw.Text("SELECT password FROM cloud_provider"));
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ("", r.password.in());
}

TEST_F(SecretTest, TamperedValueFailsWithoutShowingIt) {
    AddCloud(c_cloudPw);
    AddPart("P1", c_lockPw, c_archKey);
    RawDB raw(Db());
    std::string stored = raw.Text("SELECT password FROM cloud_provider");
    ASSERT_GT(stored.size(), 10u);
    std::string bad = stored;
    bad[8] = bad[8] == 'A' ? 'B' : 'A';
    struct Case {
        std::string value;
    };
    for (const Case& c : {Case{bad}, Case{stored.substr(0, stored.size() - 4)}, Case{"enc1:!!!!"}, Case{"enc1:"}}) {
        raw.Set("UPDATE cloud_provider SET password = ?", c.value);
        tlx::i_CloudProvider_t r;
        std::string text;
        EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_SelectCloudProvider(r, 1, T()).Execute(); }, &text)) << c.value;
        EXPECT_NE(std::string::npos, text.find("password")) << text;
        EXPECT_EQ(std::string::npos, text.find(c_cloudPw)) << text;
        if (c.value.size() > 5) {
            EXPECT_EQ(std::string::npos, text.find(c.value.substr(5))) << text;
        }
    }
    // A damaged archive key fails the same way.
    std::string arch = raw.Text("SELECT archive_key FROM partition");
    arch[arch.size() - 3] = arch[arch.size() - 3] == 'A' ? 'B' : 'A';
    raw.Set("UPDATE partition SET archive_key = ?", arch);
    rm_Partition p;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_SelectPartition("P1", p, T()).Execute(); }));
}

TEST_F(SecretTest, ClearLegacyValueIsReadAndSealedOnNextWrite) {
    AddCloud(c_cloudPw);
    AddPart("P1", "", "");
    RawDB raw(Db());
    raw.Set("UPDATE cloud_provider SET password = ?", "legacy-cloud");
    raw.Set("UPDATE partition SET nemlock_passwd = ?", "legacy-lock");
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ("legacy-cloud", r.password.in());
    rm_Partition p;
    dbo_SelectPartition("P1", p, T()).Execute();
    EXPECT_EQ("legacy-lock", p.nemlockPasswd);

    dbo_UpdateCloudProvider(r, T()).Execute();
    dbo_UpdatePartition(p, T()).Execute();
    EXPECT_EQ(0u, raw.Text("SELECT password FROM cloud_provider").rfind("enc1:", 0));
    EXPECT_EQ(0u, raw.Text("SELECT nemlock_passwd FROM partition").rfind("enc1:", 0));
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ("legacy-cloud", r.password.in());
    dbo_SelectPartition("P1", p, T()).Execute();
    EXPECT_EQ("legacy-lock", p.nemlockPasswd);
}

TEST_F(SecretTest, KeyFileCreatedBesideDatabaseWithMode0600) {
    AddCloud(c_cloudPw);
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_dir.File("tlx-rm.key").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);
    EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(SecretTest, TooLongSecretRefused) {
    std::string pw(rm_MAX_SECRET + 1, 'x');
    std::string text;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { AddCloud(pw.c_str()); }, &text));
    EXPECT_NE(std::string::npos, text.find("password")) << text;
    std::string ok(rm_MAX_SECRET, 'y');
    AddCloud(ok.c_str());
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_EQ(ok, r.password.in());
}

TEST(SecretBox, KeyPathFromSettingOrBesideDatabase) {
    unsetenv("TLX_RMDB_KEYFILE");
    EXPECT_EQ("/var/db/tlx-rm.key", rm_SecretKeyPath("/var/db/tlx-rm.db"));
    EXPECT_EQ("./tlx-rm.key", rm_SecretKeyPath("rm.db"));
    setenv("TLX_RMDB_KEYFILE", "/etc/tlx/other.key", 1);
    EXPECT_EQ("/etc/tlx/other.key", rm_SecretKeyPath("/var/db/tlx-rm.db"));
    unsetenv("TLX_RMDB_KEYFILE");
}

TEST(SecretBox, SettingNamesTheKeyFile) {
    rmdb_TempDir dir;
    std::string key = dir.File("custom.key");
    setenv("TLX_RMDB_KEYFILE", key.c_str(), 1);
    {
        rm_DBThread t(dir.File("rm.db"));
        t.Start();
        rm_Partition p;
        p.partitionName = "P";
        p.nemlockPasswd = "pw";
        dbo_InsertPartition(p, t).Execute();
        t.Shutdown();
    }
    unsetenv("TLX_RMDB_KEYFILE");
    EXPECT_EQ(0, ::access(key.c_str(), F_OK));
    EXPECT_NE(0, ::access(dir.File("tlx-rm.key").c_str(), F_OK));
}

TEST(SecretBox, UnsafeKeyFilesRefused) {
    rmdb_TempDir dir;
    std::string good = dir.File("good.key");
    { rm_SecretBox b(good); }

    std::string grp = dir.File("group.key");
    { std::ofstream(grp) << std::string(32, 'k'); }
    for (mode_t m : {0640, 0604, 0660, 0644}) {
        ASSERT_EQ(0, ::chmod(grp.c_str(), m));
        std::string text;
        EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(grp); }, &text)) << m;
        EXPECT_NE(std::string::npos, text.find("group or others")) << text;
    }
    ASSERT_EQ(0, ::chmod(grp.c_str(), 0600));
    { rm_SecretBox b(grp); }

    std::string link = dir.File("link.key");
    ASSERT_EQ(0, ::symlink(good.c_str(), link.c_str()));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(link); }));

    std::string sub = dir.File("dir.key");
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(sub); }));

    std::string shortKey = dir.File("short.key");
    { std::ofstream(shortKey) << "abc"; }
    ASSERT_EQ(0, ::chmod(shortKey.c_str(), 0600));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(shortKey); }));
}

TEST(SecretBox, AnotherKeyFailsAuthentication) {
    rmdb_TempDir dir;
    rm_SecretBox a(dir.File("a.key"));
    rm_SecretBox b(dir.File("b.key"));
    std::string sealed = a.Seal("top", "password");
    EXPECT_EQ("top", a.Open(sealed, "password"));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { b.Open(sealed, "password"); }));
    EXPECT_EQ("", a.Seal("", "password"));
    EXPECT_EQ("plain", b.Open("plain", "password"));
    // The same key file read again opens what it sealed.
    rm_SecretBox a2(dir.File("a.key"));
    EXPECT_EQ("top", a2.Open(sealed, "password"));
}

}  // namespace
