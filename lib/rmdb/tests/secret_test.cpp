// Secret columns are sealed at rest and come back in clear.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "rm_schema.h"
#include "rm_secret.h"
#include "rmdb_test_util.h"

namespace
{

// The three texts differ from each other and from the other field values, so finding one in stored
// bytes or in a message points to a leak of that value.
const char* const c_cloudPw = "Cl0ud-Secret-Pass";
const char* const c_lockPw = "Media-Lock-Pass";
const char* const c_archKey = "Archive-Key-Value";

// Reads in binary so that key bytes arrive unchanged. A file that cannot be opened gives an empty
// string, which lets callers add a -wal file that may not exist.
std::string Slurp(const std::string& a_path)
{
    std::ifstream in(a_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Direct access to the database file, beside the database thread.
class RawDB
{
public:
    explicit RawDB(const std::string& a_path)
    {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(a_path.c_str(), &m_db));
        // The database thread may hold a lock on the same file, so a statement here waits up to 30
        // seconds before it fails as busy.
        sqlite3_busy_timeout(m_db, 30000);
    }
    ~RawDB() { sqlite3_close(m_db); }
    // Returns the first column of the first row. No row, NULL and empty text all give an empty
    // string, so a test that expects "" cannot tell them apart.
    std::string Text(const char* a_sql)
    {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, a_sql, -1, &st, nullptr));
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        {
            // The text must be copied before the statement is finalized, since SQLite frees the
            // column's memory then.
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    // Runs a statement with one text parameter. It returns void because ASSERT_EQ can only leave
    // such a function, and a statement without WHERE changes every row of its table.
    void Set(const char* a_sql, const std::string& a_value)
    {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db, a_sql, -1, &st, nullptr));
        sqlite3_bind_text(st, 1, a_value.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
        sqlite3_finalize(st);
    }

private:
    sqlite3* m_db = nullptr;
};

// Adds to the fixture the helpers for rows with secret columns, plus the file path that RawDB
// needs to look at the same database from outside the thread.
class SecretTest : public rmdb_Fixture
{
protected:
    void SetUp() override
    {
        // The variable would move the key file elsewhere. It has to be cleared before the base
        // class starts the thread, because tests here expect tlx-rm.key beside the database.
        unsetenv("TLX_RMDB_KEYFILE");
        rmdb_Fixture::SetUp();
    }
    // Has to name the same file as the base fixture, or RawDB would open a different, empty
    // database.
    std::string Db() const { return m_dir.File("rm.db"); }
    // The key is fixed at 1, so one test can store only one provider this way. The struct is
    // returned so that a caller can change the key and insert another.
    tlx::i_CloudProvider_t AddCloud(const char* a_pw)
    {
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
    rm_Partition AddPart(const char* a_name, const char* a_pw, const char* a_key)
    {
        rm_Partition p;
        p.partitionName = a_name;
        p.nemlockPasswd = a_pw;
        p.archiveKey = a_key;
        dbo_InsertPartition(p, T()).Execute();
        return p;
    }
};

TEST_F(SecretTest, StoredBytesHoldNoSecretAndRoundTrip)
{
    AddCloud(c_cloudPw);
    AddPart("P1", c_lockPw, c_archKey);
    {
        RawDB raw(Db());
        for (const char* sql :
             {"SELECT password FROM cloud_provider", "SELECT nemlock_passwd FROM partition",
              "SELECT archive_key FROM partition"})
        {
            std::string stored = raw.Text(sql);
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix "enc2:" of a sealed value.
            EXPECT_EQ(0u, stored.rfind("enc2:", 0)) << sql;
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
    // The list query takes another path than the select by name, so it is checked separately that
    // it opens the values too.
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
        // An empty value is stored as empty text with no prefix, so an unset secret stays
        // recognisable in the table.
        EXPECT_EQ("", raw.Text("SELECT archive_key FROM partition WHERE name = 'P2'"));
    }

    // Nothing in the files on disk holds the clear values.
    m_thread->Shutdown();
    // Read after the shutdown, when the thread no longer writes. The write-ahead log is included
    // because recent pages may be there and not yet in the main file.
    std::string bytes = Slurp(Db()) + Slurp(Db() + "-wal");
    // Without this check, a wrong path would give no bytes and the searches below would pass for
    // nothing.
    EXPECT_FALSE(bytes.empty());
    for (const char* s : {c_cloudPw, c_lockPw, c_archKey})
    {
        EXPECT_EQ(std::string::npos, bytes.find(s)) << s;
    }
    // A new thread on the same file has to load the key from disk again, which shows that sealed
    // values outlive the process state that wrote them. TearDown shuts this thread down.
    m_thread = std::make_unique<rm_DBThread>(Db());
    m_thread->Start();
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ(c_cloudPw, r.password.in());
}

TEST_F(SecretTest, EmptySecretStaysEmpty)
{
    AddCloud("");
    RawDB raw(Db());
    EXPECT_EQ("", raw.Text("SELECT password FROM cloud_provider"));
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ("", r.password.in());
}

TEST_F(SecretTest, TamperedValueFailsWithoutShowingIt)
{
    AddCloud(c_cloudPw);
    AddPart("P1", c_lockPw, c_archKey);
    RawDB raw(Db());
    std::string stored = raw.Text("SELECT password FROM cloud_provider");
    // Guards the edits below, which use index 8 and cut four characters from the end.
    ASSERT_GT(stored.size(), 10u);
    std::string bad = stored;
    // Index 8 lies behind the five characters of the prefix, so the payload is damaged and not the
    // form marker. Choosing between A and B ensures that the character really changes.
    bad[8] = bad[8] == 'A' ? 'B' : 'A';
    struct Case
    {
        std::string value;
    };
    // The cases are one changed character, a shortened value, an older prefix with text that is
    // not base64, and an older prefix with nothing behind it.
    for (const Case& c :
         {Case{bad}, Case{stored.substr(0, stored.size() - 4)}, Case{"enc1:!!!!"}, Case{"enc1:"}})
    {
        raw.Set("UPDATE cloud_provider SET password = ?", c.value);
        tlx::i_CloudProvider_t r;
        std::string text;
        EXPECT_EQ(rmdb_DB_ERROR,
                  rmdb_CodeOf([&] { dbo_SelectCloudProvider(r, 1, T()).Execute(); }, &text))
            << c.value;
        // The message must name the column so that the fault can be found, but may show neither
        // the clear value nor the stored payload.
        EXPECT_NE(std::string::npos, text.find("password")) << text;
        EXPECT_EQ(std::string::npos, text.find(c_cloudPw)) << text;
        // For "enc1:" the part after the prefix is empty, and searching for an empty string
        // succeeds at position 0, so the check would fail wrongly.
        if (c.value.size() > 5)
        {
            EXPECT_EQ(std::string::npos, text.find(c.value.substr(5))) << text;
        }
    }
    // A damaged archive key fails the same way.
    std::string arch = raw.Text("SELECT archive_key FROM partition");
    // This time the change is near the end of the value, so damage is noticed there as well as
    // near the start.
    arch[arch.size() - 3] = arch[arch.size() - 3] == 'A' ? 'B' : 'A';
    raw.Set("UPDATE partition SET archive_key = ?", arch);
    rm_Partition p;
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { dbo_SelectPartition("P1", p, T()).Execute(); }));
}

// A sealed value opens only where it was sealed: copied to another row or another column it
// fails; clear text and the older form written by hand are refused; nothing shows the value.
TEST_F(SecretTest, ValueOfAnotherPlaceAndClearTextRefused)
{
    AddPart("P1", c_lockPw, c_archKey);
    AddPart("P2", "other-lock", "other-key");
    tlx::i_CloudProvider_t cp = AddCloud(c_cloudPw);
    cp.cloudKey = 2;
    cp.password = "second";
    dbo_InsertCloudProvider(cp, T()).Execute();
    RawDB raw(Db());
    // These are taken before the loop overwrites any row. They are properly sealed values, so a
    // failure after moving them comes from the new place and not from damage.
    const std::string p1Lock = raw.Text("SELECT nemlock_passwd FROM partition WHERE name = 'P1'");
    const std::string p1Key = raw.Text("SELECT archive_key FROM partition WHERE name = 'P1'");
    const std::string cloud1 = raw.Text("SELECT password FROM cloud_provider WHERE cloud_key = 1");
    // Each case pairs the statement that plants a value with the read that must then fail, since
    // the affected row and table differ from case to case.
    struct Case
    {
        const char* what;
        const char* sql;
        std::string value;
        std::function<void()> read;
    };
    rm_Partition p;
    tlx::i_CloudProvider_t r;
    const Case cases[] = {
        {"another row", "UPDATE partition SET nemlock_passwd = ? WHERE name = 'P2'", p1Lock,
         [&] { dbo_SelectPartition("P2", p, T()).Execute(); }},
        {"another column", "UPDATE partition SET nemlock_passwd = ? WHERE name = 'P1'", p1Key,
         [&] { dbo_SelectPartition("P1", p, T()).Execute(); }},
        {"another table", "UPDATE cloud_provider SET password = ? WHERE cloud_key = 2", p1Lock,
         [&] { dbo_SelectCloudProvider(r, 2, T()).Execute(); }},
        {"another provider", "UPDATE cloud_provider SET password = ? WHERE cloud_key = 2", cloud1,
         [&] { dbo_SelectCloudProvider(r, 2, T()).Execute(); }},
        {"clear text", "UPDATE cloud_provider SET password = ? WHERE cloud_key = 2",
         "typed-in-clear", [&] { dbo_SelectCloudProvider(r, 2, T()).Execute(); }},
        {"older form", "UPDATE partition SET archive_key = ? WHERE name = 'P2'",
         "enc1:" + p1Key.substr(5), [&] { dbo_SelectPartition("P2", p, T()).Execute(); }},
    };
    for (const Case& c : cases)
    {
        raw.Set(c.sql, c.value);
        std::string text;
        EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf(c.read, &text)) << c.what;
        // All four clear texts are searched for in every message, so a value moved from another
        // row or table may not show up either.
        for (const char* secret : {c_lockPw, c_archKey, c_cloudPw, "typed-in-clear"})
        {
            EXPECT_EQ(std::string::npos, text.find(secret)) << c.what << ": " << text;
        }
    }
    // Where they belong they open, and a record written again is sealed for its place.
    raw.Set("UPDATE partition SET nemlock_passwd = ? WHERE name = 'P1'", p1Lock);
    // The same sealed text that failed in P2 opens again in P1, so the earlier refusals depended
    // on the place alone.
    dbo_SelectPartition("P1", p, T()).Execute();
    EXPECT_EQ(c_lockPw, p.nemlockPasswd);
    EXPECT_EQ(c_archKey, p.archiveKey);
    p.partitionUUIDString.clear(); // found by its UUID object; sealed for the stored UUID
    dbo_UpdatePartition(p, T()).Execute();
    // Had the update sealed the values for the empty UUID string, this read would fail, because
    // opening uses the UUID stored in the row.
    dbo_SelectPartition("P1", p, T()).Execute();
    EXPECT_EQ(c_archKey, p.archiveKey);
}

// A value sealed without its place, as schema versions up to 3 stored it (AES-256-GCM, no
// associated data).
std::string SealEarlier(const std::string& a_keyFile, const std::string& a_plain)
{
    // The key file holds the raw key with no encoding, and AES-256 needs exactly these 32 bytes.
    const std::string key = Slurp(a_keyFile);
    EXPECT_EQ(32u, key.size());
    // The layout is a 12-byte nonce, the ciphertext and a 16-byte tag. The first 12 bytes keep the
    // fill value 0x11 and serve as the nonce; the rest is overwritten.
    std::vector<unsigned char> buf(12 + a_plain.size() + 16, 0x11);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(1,
              EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), buf.data()));
    // GCM output is as long as its input, so the ciphertext fills exactly the gap between nonce
    // and tag.
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx, buf.data() + 12, &len,
                                   reinterpret_cast<const unsigned char*>(a_plain.data()),
                                   static_cast<int>(a_plain.size())));
    // In GCM this writes no more bytes but completes the tag, so it has to come before the tag is
    // fetched.
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, buf.data() + 12 + a_plain.size(), &len));
    EXPECT_EQ(1,
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + 12 + a_plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    // Base64 turns each started group of 3 bytes into 4 characters. For "hp" the buffer has 12 + 2
    // + 16 = 30 bytes, which gives 4 * (32 / 3) = 40 characters. EVP_EncodeBlock also writes a
    // closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((buf.size() + 2) / 3), '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   buf.data(), static_cast<int>(buf.size()))));
    return "enc1:" + out;
}

// A catalogue of schema version 3 keeps what it stored: its "enc1:" values and clear values are
// sealed for their place by the upgrade and read as before.
TEST_F(SecretTest, UpgradeSealsEarlierFormsForTheirPlace)
{
    AddCloud(c_cloudPw);
    tlx::i_CloudProvider_t high{};
    high.cloudKey = 4000000000u; // beyond 31 bits
    // The empty name makes this row easy to pick in the raw statements below, as the other
    // provider is called S3.
    high.name = high.UUIDString = high.username = high.params = "";
    high.password = "high-key-pass";
    dbo_InsertCloudProvider(high, T()).Execute();
    AddPart("P1", c_lockPw, c_archKey);
    m_thread->Shutdown();
    {
        RawDB raw(Db());
        // Each table gets both old forms: clear text in one place and an "enc1:" value in another.
        // They are written while the thread is stopped, so the next start meets them as an old
        // catalogue.
        raw.Set("UPDATE cloud_provider SET password = ? WHERE cloud_key = 1", "legacy-cloud");
        raw.Set("UPDATE cloud_provider SET password = ? WHERE name = ''",
                SealEarlier(m_dir.File("tlx-rm.key"), "hp"));
        raw.Set("UPDATE partition SET nemlock_passwd = ?", "legacy-lock");
        raw.Set("UPDATE partition SET archive_key = ?",
                SealEarlier(m_dir.File("tlx-rm.key"), "legacy-key"));
        // Setting the version back makes the next start run the upgrade. The statement has no
        // parameter, so the bind in Set has no effect, and its result is not checked.
        raw.Set("PRAGMA user_version = 3", "");
    }
    m_thread = std::make_unique<rm_DBThread>(Db());
    m_thread->Start();
    {
        RawDB raw(Db());
        // The upgrade must also record the current version, or it would run again at the next
        // start.
        EXPECT_EQ(std::to_string(rm_SCHEMA_VERSION),
                  raw.Text("SELECT CAST(user_version AS TEXT) FROM pragma_user_version"));
        for (const char* sql :
             {"SELECT password FROM cloud_provider WHERE cloud_key = 1",
              "SELECT password FROM cloud_provider WHERE name = ''",
              "SELECT nemlock_passwd FROM partition", "SELECT archive_key FROM partition"})
        {
            const std::string stored = raw.Text(sql);
            EXPECT_EQ(0u, stored.rfind("enc2:", 0)) << sql << ": " << stored.substr(0, 5);
            EXPECT_EQ(std::string::npos, stored.find("legacy")) << sql;
        }
    }
    tlx::i_CloudProvider_t r;
    dbo_SelectCloudProvider(r, 1, T()).Execute();
    EXPECT_STREQ("legacy-cloud", r.password.in());
    // The key 4000000000 would be -294967296 as a signed 32-bit number. If the upgrade and the
    // read turned it into different text for the place, the value would not open.
    dbo_SelectCloudProvider(r, 4000000000u, T()).Execute();
    EXPECT_STREQ("hp", r.password.in());
    rm_Partition p;
    dbo_SelectPartition("P1", p, T()).Execute();
    EXPECT_EQ("legacy-lock", p.nemlockPasswd);
    EXPECT_EQ("legacy-key", p.archiveKey);
}

TEST_F(SecretTest, KeyFileCreatedBesideDatabaseWithMode0600)
{
    // Storing a secret makes sure that the key is in use by the time the file is examined.
    AddCloud(c_cloudPw);
    struct stat st
    {
    };
    ASSERT_EQ(0, ::stat(m_dir.File("tlx-rm.key").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask leaves only the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);
    EXPECT_EQ(geteuid(), st.st_uid);
}

TEST_F(SecretTest, TooLongSecretRefused)
{
    // One character over the limit is refused with a message naming the column, while exactly
    // rm_MAX_SECRET characters are stored and read back whole. Both inserts use key 1, so the
    // second works only because the refused one left no row.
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

TEST(SecretBox, KeyPathFromSettingOrBesideDatabase)
{
    unsetenv("TLX_RMDB_KEYFILE");
    // Only the directory comes from the database path; the key's name is fixed and does not follow
    // the database name. A bare file name gives "./", and the environment setting wins over both.
    EXPECT_EQ("/var/db/tlx-rm.key", rm_SecretKeyPath("/var/db/tlx-rm.db"));
    EXPECT_EQ("./tlx-rm.key", rm_SecretKeyPath("rm.db"));
    setenv("TLX_RMDB_KEYFILE", "/etc/tlx/other.key", 1);
    EXPECT_EQ("/etc/tlx/other.key", rm_SecretKeyPath("/var/db/tlx-rm.db"));
    // The environment belongs to the whole process, so a setting left behind would redirect the
    // key file of later tests.
    unsetenv("TLX_RMDB_KEYFILE");
}

TEST(SecretBox, SettingNamesTheKeyFile)
{
    rmdb_TempDir dir;
    std::string key = dir.File("custom.key");
    // Must be set before the thread starts, so that the key is created at this path.
    setenv("TLX_RMDB_KEYFILE", key.c_str(), 1);
    {
        rm_DBThread t(dir.File("rm.db"));
        t.Start();
        rm_Partition p;
        p.partitionName = "P";
        p.nemlockPasswd = "pw";
        dbo_InsertPartition(p, t).Execute();
        // This test has no fixture to stop the thread, so it does so itself before the setting is
        // removed.
        t.Shutdown();
    }
    unsetenv("TLX_RMDB_KEYFILE");
    EXPECT_EQ(0, ::access(key.c_str(), F_OK));
    // The default key must not appear beside the database as well, which shows that the setting
    // replaces that path.
    EXPECT_NE(0, ::access(dir.File("tlx-rm.key").c_str(), F_OK));
}

TEST(SecretBox, UnsafeKeyFilesRefused)
{
    rmdb_TempDir dir;
    std::string good = dir.File("good.key");
    {
        // There is no file yet, so the box creates the key with the permissions it accepts itself.
        rm_SecretBox b(good);
    }

    std::string grp = dir.File("group.key");
    {
        // The content has the right length of 32 bytes, so the refusals below come from the file
        // mode alone.
        std::ofstream(grp) << std::string(32, 'k');
    }
    // The modes cover reading by the group, reading by others, writing by the group, and reading
    // by both. A single extra bit is enough for a refusal.
    for (mode_t m : {0640, 0604, 0660, 0644})
    {
        ASSERT_EQ(0, ::chmod(grp.c_str(), m));
        std::string text;
        EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(grp); }, &text)) << m;
        EXPECT_NE(std::string::npos, text.find("group or others")) << text;
    }
    // The same file is accepted once only the owner has access, which confirms that nothing else
    // about it was wrong.
    ASSERT_EQ(0, ::chmod(grp.c_str(), 0600));
    {
        rm_SecretBox b(grp);
    }

    std::string link = dir.File("link.key");
    // The target is the valid key made above, so it is the link itself that is refused.
    ASSERT_EQ(0, ::symlink(good.c_str(), link.c_str()));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(link); }));

    std::string sub = dir.File("dir.key");
    // Mode 0700 gives nothing to group or others, so the directory is refused for not being a
    // regular file.
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0700));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(sub); }));

    std::string shortKey = dir.File("short.key");
    {
        std::ofstream(shortKey) << "abc";
    }
    // With the mode corrected, the length of 3 bytes instead of 32 is the only reason left for
    // refusing the file.
    ASSERT_EQ(0, ::chmod(shortKey.c_str(), 0600));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { rm_SecretBox b(shortKey); }));
}

TEST(SecretBox, AnotherKeyFailsAuthentication)
{
    rmdb_TempDir dir;
    rm_SecretBox a(dir.File("a.key"));
    rm_SecretBox b(dir.File("b.key"));
    // A place is made of table, column and row key. Opening needs the same three parts that were
    // used for sealing.
    const rm_SecretPlace place{"cloud_provider", "password", "1"};
    std::string sealed = a.Seal("top", place);
    EXPECT_EQ("top", a.Open(sealed, place));
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { b.Open(sealed, place); }));
    // Empty text is passed through both ways without using the key, so even the box with the other
    // key opens it.
    EXPECT_EQ("", a.Seal("", place));
    EXPECT_EQ("", b.Open("", place));
    // Text without a known prefix is an error and is not handed back as if it were clear.
    EXPECT_EQ(rmdb_DB_ERROR, rmdb_CodeOf([&] { b.Open("plain", place); }));
    EXPECT_EQ(rmdb_DB_ERROR,
              rmdb_CodeOf(
                  [&] {
                      // The key is right and only the row differs, 2 instead of 1, and that alone
                      // makes the value fail to open.
                      a.Open(sealed, rm_SecretPlace{"cloud_provider", "password", "2"});
                  }));
    // The same key file read again opens what it sealed.
    rm_SecretBox a2(dir.File("a.key"));
    EXPECT_EQ("top", a2.Open(sealed, place));
}

} // namespace
