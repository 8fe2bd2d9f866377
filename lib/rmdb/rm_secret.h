// Secrets kept in the catalogue (cloud passwords, media-lock passwords, archive keys) are stored
// sealed with AES-256-GCM: "enc1:" + base64(nonce | ciphertext | tag), a random nonce per value.
// The key is 32 random bytes in a key file of our own (mode 0600), created on first use.
#pragma once

#include <array>
#include <cstddef>
#include <string>

// Longest secret accepted; its sealed form stays within the bound text limit.
constexpr size_t rm_MAX_SECRET = 3000;

// The key file: $TLX_RMDB_KEYFILE, else "tlx-rm.key" beside the database file.
std::string rm_SecretKeyPath(const std::string& a_dbPath);

class rm_SecretBox {
public:
    // Reads the key file, creating it when missing; refuses a file that is not a regular file
    // owned by us or that group or others may access (zyn_DBException 1000).
    explicit rm_SecretBox(const std::string& a_keyPath);
    ~rm_SecretBox();
    rm_SecretBox(const rm_SecretBox&) = delete;
    rm_SecretBox& operator=(const rm_SecretBox&) = delete;

    // "" stays "" (no secret set); anything else is sealed. a_field names the column in errors.
    std::string Seal(const std::string& a_plain, const char* a_field) const;
    // A value without the prefix is an old clear value and is returned as it is; a sealed value
    // that fails authentication raises zyn_DBException 1000 (the text never holds the value).
    std::string Open(const std::string& a_stored, const char* a_field) const;

private:
    std::array<unsigned char, 32> m_key{};
};
