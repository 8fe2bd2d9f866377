/*
 * Encrypts and decrypts byte streams with AES-256 in CBC mode through OpenSSL's EVP interface. A
 * stream is one ResetCipher, UpdateCipher calls in stream order and one FinalizeCipher; m_ready
 * marks the span in which data is accepted. The IV is derived from salt and key, so decryption
 * needs the same pair as encryption.
 */
#include "df_encrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "zyn_exception.h"

namespace
{
const char* const s_ctx = "df_Encrypt";

[[noreturn]] void CryptoFailed(const char* a_what)
{
    char text[256] = "";
    unsigned long e = ERR_get_error();
    if (e != 0)
        ERR_error_string_n(e, text, sizeof(text));
    ERR_clear_error();
    throw zyn_Error(ie_IMPOSSIBLE, s_ctx,
                    std::string(a_what) + (text[0] ? std::string(": ") + text : ""));
}

EVP_CIPHER_CTX* Ctx(void* a_p)
{
    return static_cast<EVP_CIPHER_CTX*>(a_p);
}
} // namespace

df_Encrypt::df_Encrypt() : m_ctx(EVP_CIPHER_CTX_new())
{
    if (m_ctx == nullptr)
        CryptoFailed("Cannot allocate cipher context");
    std::memset(m_key, 0, sizeof(m_key));
    std::memset(m_iv, 0, sizeof(m_iv));
}

df_Encrypt::~df_Encrypt()
{
    Wipe();
    EVP_CIPHER_CTX_free(Ctx(m_ctx));
}

void df_Encrypt::Wipe()
{
    OPENSSL_cleanse(m_key, sizeof(m_key));
    OPENSSL_cleanse(m_iv, sizeof(m_iv));
    m_keyLen = 0;
    m_ready = false;
}

// Starts a stream; EVP takes direction 1 as encrypt and 0 as decrypt. The old state is wiped
// before the arguments are checked, so a rejected call leaves the object not ready.
void df_Encrypt::ResetCipher(const uint8_t* a_salt, const uint8_t* a_key, uint32_t a_keyLen,
                             int a_direction)
{
    Wipe();
    if (a_salt == nullptr || a_key == nullptr || a_keyLen == 0 || a_keyLen > s_maxKeyLen)
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx,
                        "Cipher needs an 8-byte salt and a key of 1 to 64 bytes.");
    }
    if (a_direction != 0 && a_direction != 1)
        throw zyn_Error(ie_INVALID_ARG, s_ctx, "Direction must be 0 or 1.");
    std::memcpy(m_key, a_key, a_keyLen);
    m_keyLen = a_keyLen;

    uint8_t aesKey[32];
    // AES-256 needs exactly 32 key bytes: a 32-byte key is used as it is, one of another length,
    // say 10, is replaced by its SHA-256 digest.
    if (a_keyLen == 32)
    {
        std::memcpy(aesKey, a_key, 32);
    }
    else
    {
        SHA256(a_key, a_keyLen, aesKey);
    }
    // The IV is the start of SHA-256 over the salt and the key as given, not over aesKey.
    uint8_t digest[SHA256_DIGEST_LENGTH];
    uint8_t saltKey[s_saltLen + s_maxKeyLen];
    std::memcpy(saltKey, a_salt, s_saltLen);
    std::memcpy(saltKey + s_saltLen, a_key, a_keyLen);
    SHA256(saltKey, s_saltLen + a_keyLen, digest);
    OPENSSL_cleanse(saltKey, sizeof(saltKey));
    std::memcpy(m_iv, digest, s_ivLen);
    OPENSSL_cleanse(digest, sizeof(digest));

    EVP_CIPHER_CTX_reset(Ctx(m_ctx));
    int ok = EVP_CipherInit_ex(Ctx(m_ctx), EVP_aes_256_cbc(), nullptr, aesKey, m_iv, a_direction);
    OPENSSL_cleanse(aesKey, sizeof(aesKey));
    if (ok != 1)
        CryptoFailed("Cipher initialisation failed");
    m_ready = true;
}

// CBC puts out whole 16-byte blocks and holds back the rest, so a_outLen can differ from a_inLen;
// a_out needs room for a_inLen plus one block.
void df_Encrypt::UpdateCipher(uint8_t* a_out, int& a_outLen, const uint8_t* a_in, int a_inLen)
{
    if (!m_ready)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "Cipher not initialised.");
    if (a_out == nullptr || a_in == nullptr || a_inLen < 0)
        throw zyn_Error(ie_INVALID_ARG, s_ctx, "Bad cipher buffer.");
    if (EVP_CipherUpdate(Ctx(m_ctx), a_out, &a_outLen, a_in, a_inLen) != 1)
        CryptoFailed("Cipher update failed");
}

void df_Encrypt::FinalizeCipher(uint8_t* a_out, int& a_outLen)
{
    if (!m_ready)
        throw zyn_Error(ie_PRECONDITION, s_ctx, "Cipher not initialised.");
    if (a_out == nullptr)
        throw zyn_Error(ie_INVALID_ARG, s_ctx, "Bad cipher buffer.");
    // Cleared before the final call, so that after a failure too the next stream must begin with
    // ResetCipher.
    m_ready = false;
    if (EVP_CipherFinal_ex(Ctx(m_ctx), a_out, &a_outLen) != 1)
        CryptoFailed("Cipher finalisation failed");
}
