// Secrets kept in the catalogue (cloud passwords, media-lock passwords, archive keys) are stored
// sealed with AES-256-GCM: "enc2:" + base64(nonce | ciphertext | tag), a random nonce per value,
// the place (table, column, row identity) as associated data, so a sealed value copied to
// another row or column does not open there. The key is 32 random bytes in a key file of our own
// (mode 0600), created on first use.
#pragma once

#include <array>
#include <cstddef>
#include <string>

// Longest secret accepted; its sealed form stays within the bound text limit.
constexpr size_t rm_MAX_SECRET = 3000;

// Where a secret is kept: bound into its sealed form.
struct rm_SecretPlace
{
    const char* table;
    const char* column;
    std::string row; // the row's identity: partition UUID, cloud provider key
};

// The key file: $TLX_RMDB_KEYFILE, else "tlx-rm.key" beside the database file.
std::string rm_SecretKeyPath(const std::string& a_dbPath);

class rm_SecretBox
{
public:
    // Reads the key file, creating it when missing; refuses a file that is not a regular file
    // owned by us or that group or others may access (zyn_DBException 1000).
    explicit rm_SecretBox(const std::string& a_keyPath);
    ~rm_SecretBox();
    rm_SecretBox(const rm_SecretBox&) = delete;
    rm_SecretBox& operator=(const rm_SecretBox&) = delete;

    // "" stays "" (no secret set); anything else is sealed for a_place (its column names it in
    // errors).
    std::string Seal(const std::string& a_plain, const rm_SecretPlace& a_place) const;
    // "" stays ""; a value sealed for another place, with another key or damaged, clear text and
    // the older form raise zyn_DBException 1000 (the text never holds the value).
    std::string Open(const std::string& a_stored, const rm_SecretPlace& a_place) const;
    // What schema versions up to 3 stored: "enc1:" values (no place bound) opened, clear text as
    // it is. Only the upgrade that seals them again reads this form.
    std::string OpenEarlier(const std::string& a_stored, const char* a_field) const;

private:
    std::string Decrypt(const std::string& a_body, const std::string* a_aad,
                        const char* a_field) const;
    std::array<unsigned char, 32> m_key{};
};
