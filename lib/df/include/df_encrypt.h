#pragma once

// The data cipher: AES-256-CBC with PKCS#7 padding on OpenSSL libcrypto. The IV is the first 16
// bytes of SHA-256(salt || key); a key of exactly 32 bytes is the AES key, any other length
// (1..64 bytes) is hashed with SHA-256 to one. No key is built in and none is ever logged.

#include <cstdint>

class df_Encrypt
{
public:
    static constexpr uint32_t s_maxKeyLen = 64;
    static constexpr uint32_t s_saltLen = 8;
    static constexpr uint32_t s_ivLen = 16;
    static constexpr uint32_t s_blockLen = 16; // output may exceed the input by up to this

    df_Encrypt();
    ~df_Encrypt();
    df_Encrypt(const df_Encrypt&) = delete;
    df_Encrypt& operator=(const df_Encrypt&) = delete;

    // a_direction 1 enciphers, 0 deciphers. zyn_Error ie_INVALID_ARG for a bad key or salt.
    void ResetCipher(const uint8_t* a_salt, const uint8_t* a_key, uint32_t a_keyLen,
                     int a_direction);
    // a_out needs room for a_inLen + s_blockLen bytes.
    void UpdateCipher(uint8_t* a_out, int& a_outLen, const uint8_t* a_in, int a_inLen);
    // a_out needs room for s_blockLen bytes. A wrong key or damaged input fails here when
    // deciphering.
    void FinalizeCipher(uint8_t* a_out, int& a_outLen);

private:
    void Wipe();
    void* m_ctx; // EVP_CIPHER_CTX
    uint8_t m_key[s_maxKeyLen];
    uint32_t m_keyLen = 0;
    uint8_t m_iv[s_ivLen];
    bool m_ready = false;
};
