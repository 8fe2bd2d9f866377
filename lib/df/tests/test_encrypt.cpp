/*
 * Tests the key-wrapping cipher by round trips, one fixed vector and refused arguments. A
 * df_Encrypt must get its salt, key and direction from ResetCipher before UpdateCipher, and
 * FinalizeCipher then delivers the rest of the output. The Cipher helper runs these three calls in
 * order, so one object can serve several runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "df_encrypt.h"
#include "zyn_exception.h"

namespace
{
// dir 1 encrypts and 0 decrypts. Failures reach the caller as zyn_Error.
std::vector<uint8_t> Cipher(df_Encrypt& c, const uint8_t* salt, const std::vector<uint8_t>& key,
                            int dir, const std::vector<uint8_t>& in)
{
    c.ResetCipher(salt, key.data(), uint32_t(key.size()), dir);
    // Padding adds at most one 16-byte block. The final call writes behind the n bytes already
    // delivered, and the vector is then cut to the true length.
    std::vector<uint8_t> out(in.size() + 16);
    int n = 0, m = 0;
    c.UpdateCipher(out.data(), n, in.data(), int(in.size()));
    c.FinalizeCipher(out.data() + n, m);
    out.resize(size_t(n + m));
    return out;
}

TEST(DfEncrypt, WrapsA32ByteKeyIn48BytesAndBack)
{
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> wrapper(32, 0x42), archiveKey(32);
    for (int i = 0; i < 32; ++i)
        archiveKey[i] = uint8_t(i * 3);
    df_Encrypt c;
    std::vector<uint8_t> enc = Cipher(c, salt, wrapper, 1, archiveKey);
    // 32 bytes fill two blocks exactly, so the padding takes a whole third one.
    EXPECT_EQ(48u, enc.size());
    EXPECT_NE(std::vector<uint8_t>(enc.begin(), enc.begin() + 32), archiveKey);
    EXPECT_EQ(archiveKey, Cipher(c, salt, wrapper, 0, enc));
    // Another salt gives another cipher text.
    const uint8_t salt2[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_NE(enc, Cipher(c, salt2, wrapper, 1, archiveKey));
}

// AES-256-CBC, IV = SHA-256(salt || key)[0..16): a fixed vector pins the derivation.
TEST(DfEncrypt, KnownVector)
{
    const uint8_t salt[8] = {0};
    std::vector<uint8_t> key(32, 0), in(16, 0);
    df_Encrypt c;
    std::vector<uint8_t> enc = Cipher(c, salt, key, 1, in);
    const std::vector<uint8_t> expect = {0x44, 0x7b, 0xaa, 0x35, 0xba, 0xeb, 0x0b, 0x0c,
                                         0xd3, 0xae, 0xdb, 0x72, 0xb7, 0x05, 0xab, 0x79,
                                         0x51, 0x35, 0x70, 0x67, 0x19, 0xb3, 0x64, 0x7b,
                                         0x4c, 0x22, 0x10, 0x3b, 0x0a, 0x3f, 0xfd, 0x2c};
    EXPECT_EQ(expect, enc);
    EXPECT_EQ(in, Cipher(c, salt, key, 0, enc));
}

TEST(DfEncrypt, WrongKeyOrBadArgumentsFailCleanly)
{
    const uint8_t salt[8] = {1};
    std::vector<uint8_t> key(32, 1), other(32, 2), in(32, 7);
    df_Encrypt c;
    std::vector<uint8_t> enc = Cipher(c, salt, key, 1, in);
    // Decrypting with a wrong key mostly fails at the padding check, but the garbage may end in
    // valid padding by chance, so an error and differing output both pass.
    bool failedOrDiffers = false;
    try
    {
        failedOrDiffers = Cipher(c, salt, other, 0, enc) != in;
    }
    catch (const zyn_Error&)
    {
        failedOrDiffers = true;
    }
    EXPECT_TRUE(failedOrDiffers);
    EXPECT_THROW(c.ResetCipher(nullptr, key.data(), 32, 1), zyn_Error);
    std::vector<uint8_t> huge(65, 1);
    EXPECT_THROW(c.ResetCipher(salt, huge.data(), 65, 1), zyn_Error);
    EXPECT_THROW(c.ResetCipher(salt, key.data(), 32, 2), zyn_Error);
    // This object never had ResetCipher called, so there is no key to work with.
    df_Encrypt fresh;
    uint8_t out[64];
    int n = 0;
    EXPECT_THROW(fresh.UpdateCipher(out, n, in.data(), 32), zyn_Error);
}
} // namespace
