// The key record and the base64 form of keys.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cmn.h"
#include "key_Rec.h"
#include "tlx_test_tmp.h"

namespace
{

std::vector<unsigned char> Bytes(const std::string& a_s)
{
    return std::vector<unsigned char>(a_s.begin(), a_s.end());
}

// Decodes into a guarded buffer: how many bytes were written (0xEE marks untouched bytes).
std::string Decode(const std::string& a_text, size_t* a_written)
{
    // The buffer is longer than any result in these tests. Written bytes are found by stripping
    // 0xEE from the end, so a decoded value that itself ends in 0xEE would be counted too short.
    std::vector<unsigned char> buf(64, 0xEE);
    fsc_Key::base64_decode(a_text, buf.data());
    size_t n = buf.size();
    while (n > 0 && buf[n - 1] == 0xEE)
    {
        --n;
    }
    *a_written = n;
    return std::string(buf.begin(), buf.begin() + static_cast<long>(n));
}

TEST(KeyRecBase64, EncodeGroups)
{
    struct Case
    {
        // The inputs grow by one byte at a time, which covers the three endings: two padding
        // characters, one, and none.
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases)
    {
        const auto b = Bytes(c.in);
        EXPECT_EQ(fsc_Key::base64_encode(b.data(), static_cast<uint32_t>(b.size())), c.out) << c.in;
    }
}

TEST(KeyRecBase64, DecodeStopsAndShortGroups)
{
    struct Case
    {
        // The byte count follows from the characters before the stop: six give 6 * 6 / 8 = 4
        // bytes, while five give 3, because a single left-over character holds only six bits and
        // yields no byte.
        std::string text;
        std::string bytes;
    } cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYg", "foob"}, // padding not needed
        {"Zm9vYmE", "fooba"},
        {"Zm9vY", "foo"},
        {"Zm 9v", "f"}, // blank ends the data
        {"", ""},
        {"=Zm9v", ""},
        {"Zm9v\nYmFy", "foo"},
        {"Zm9v*YmFy", "foo"},
    };
    for (const Case& c : cases)
    {
        size_t n = 0;
        EXPECT_EQ(Decode(c.text, &n), c.bytes) << c.text;
        EXPECT_EQ(n, c.bytes.size()) << c.text;
    }
}

TEST(KeyRecBase64, KeyRoundTripAndAlphabet)
{
    unsigned char key[32];
    for (int i = 0; i < 32; ++i)
    {
        // The odd factor makes all 32 bytes differ, and the cast wraps them: i = 7 gives 270,
        // stored as 14. The last byte is 134, not the 0xEE that Decode strips.
        key[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    const std::string text = fsc_Key::base64_encode(key, 32);
    // Thirty bytes fill ten groups of four characters; the two left over make three characters and
    // one "=", 44 in all.
    ASSERT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    size_t n = 0;
    const std::string back = Decode(text, &n);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(back.data(), key, 32), 0);
    // 44 letters without padding still write 33 bytes only into a text-sized room, never more.
    EXPECT_EQ(Decode(std::string(44, 'A'), &n), std::string(33, '\0'));
    for (int c = 0; c < 256; ++c)
    {
        // The alphabet is searched for each of the 256 byte values, so the range tests in
        // is_base64 must agree with the table, also for values above 127.
        const bool in =
            fsc_Key::base64_chars.find(static_cast<char>(c)) != std::string::npos && c != 0;
        EXPECT_EQ(fsc_Key::is_base64(static_cast<unsigned char>(c)), in) << c;
    }
}

TEST(KeyRec, WriteDumpAndNoKeyInTrace)
{
    const std::string dir = tlx_TestTempDir("tlx_keyrec.");
    ASSERT_FALSE(dir.empty());
    {
        // The inner block closes the key file before its directory is removed.
        fio_RelFileTrans rf(dir + "/keys", sizeof(key_value_t));
        key_value_t v;
        for (int i = 0; i < 32; ++i)
        {
            v.m_key[i] = static_cast<unsigned char>(0xA0 + i);
        }
        fsc_Key k(rf, 7, v);
        std::ostringstream d;
        k.Dump(d);
        EXPECT_EQ(d.str(), "   fileID    = 7");
        std::ostringstream o;
        o << k;
        EXPECT_EQ(o.str(), d.str());
        {
            // The capture runs at the detail level because Write2DB logs the record there; at a
            // lower level the checks for absent key text would prove nothing.
            log_DebugCapture cap(dbg_DETAIL);
            fio_Transaction t;
            k.Write2DB(t);
            t.Commit();
            EXPECT_TRUE(cap.Contains("fsc_Key::Write2DB fileID = 7"));
            // The key is looked for in three forms: raw bytes, hex, and the first eight base64
            // characters, which stand for its first six bytes.
            for (const std::string& needle :
                 {std::string(reinterpret_cast<const char*>(v.m_key), 4),
                  cmn_HexToString(v.m_key, 4), fsc_Key::base64_encode(v.m_key, 32).substr(0, 8)})
            {
                EXPECT_FALSE(cap.Contains(needle));
            }
        }
        key_value_t back;
        // The read comes after the commit, since Write2DB only stages the record.
        rf.Read(7, &back);
        EXPECT_EQ(std::memcmp(back.m_key, v.m_key, 32), 0);
        fsc_Key zero(rf, 2);
        unsigned char z[32] = {};
        EXPECT_EQ(std::memcmp(zero.GetValue().m_key, z, 32), 0);
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A key file of another record size is refused before anything is staged: the record would be
// written from beyond the 32-byte value.
TEST(KeyRec, OtherRecordSizesRefused)
{
    const std::string dir = tlx_TestTempDir("tlx_keyrec.");
    ASSERT_FALSE(dir.empty());
    // Sizes on both sides of 32 are tried, including the direct neighbours 31 and 33, so a check
    // for "too large" alone would not pass.
    for (uint32_t size : {16u, 31u, 33u, 64u})
    {
        SCOPED_TRACE(size);
        fio_RelFileTrans rf(dir + "/keys" + std::to_string(size), size);
        key_value_t v;
        std::memset(&v, 0x5A, sizeof v);
        fsc_Key k(rf, 1, v);
        fio_Transaction t;
        try
        {
            k.Write2DB(t);
            ADD_FAILURE() << "written";
        }
        catch (const zyn_Error& e)
        {
            EXPECT_EQ(e.GetError(), ie_INVALID_ARG);
        }
        // Nothing pending shows that the size was checked before the record reached the
        // transaction.
        EXPECT_EQ(t.Pending(), 0u);
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
