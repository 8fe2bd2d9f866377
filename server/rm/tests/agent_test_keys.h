#pragma once
// Key helpers of the cloud tests: archive keys wrapped as the catalogue keeps them, and the digest
// of the compound key an agent should receive.

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <string>
#include <vector>

#include "cmn.h"
#include "cmn_base64.h"
#include "df_encrypt.h"
#include "peer_cloud.h"

inline std::vector<unsigned char> agent_KeyBytes(unsigned char a_start)
{
    std::vector<unsigned char> b(32);
    for (size_t i = 0; i < b.size(); ++i)
    {
        b[i] = static_cast<unsigned char>(a_start + 7 * i);
    }
    return b;
}

// Base64 of a salt and the cipher output of the key under the wrapper key.
inline std::string agent_WrapKey(const std::vector<unsigned char>& a_wrapper,
                                 const std::vector<unsigned char>& a_key)
{
    unsigned char work[56];
    RAND_bytes(work, 8);
    df_Encrypt c;
    c.ResetCipher(work, a_wrapper.data(), 32, 1);
    int len = 48;
    c.UpdateCipher(work + 8, len, a_key.data(), 32);
    int fin = 48 - len;
    c.FinalizeCipher(work + 8 + len, fin);
    return base64_encode(work, static_cast<size_t>(8 + len + fin));
}

// The SHA-256 digest of HMAC-SHA256(wrapper key, archive key), as peer_Cloud_i records it.
inline std::string agent_CompoundDigest(const std::vector<unsigned char>& a_wrapper,
                                        const std::vector<unsigned char>& a_archive)
{
    unsigned char out[32];
    unsigned int len = sizeof(out);
    HMAC(EVP_sha256(), a_wrapper.data(), 32, a_archive.data(), 32, out, &len);
    return peer_Cloud_i::Digest(out, 32);
}

// The forms in which a key could leak into a line: hexadecimal (either case), base64, raw bytes.
inline std::vector<std::string> agent_KeyForms(const std::vector<unsigned char>& a_key)
{
    std::string upper = cmn_HexToString(a_key.data(), a_key.size());
    std::string lower = upper;
    for (char& c : lower)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return {upper, lower, base64_encode(a_key.data(), a_key.size()).substr(0, 20),
            std::string(a_key.begin(), a_key.begin() + 12)};
}
