/*
 * Unwraps archive keys and derives compound keys, both with a master key requested from the
 * management daemon on each call and not kept afterwards. The two public functions check their
 * input first, then let FetchMasterKey fill a local KeyBuffer, and only then run the cipher or the
 * HMAC. Intermediate key bytes live in KeyBuffer objects, so every return path clears them.
 */
#include "cmn_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "cmn.h"
#include "df_encrypt.h"
#include "i_mif.h"
#include "ipc.h"

namespace
{

const log_FileID s_fileID(__FILE__);
constexpr size_t s_keyLen = 32;

// Clears the key bytes it holds when it goes.
struct KeyBuffer
{
    // Set the size once: a vector that has to grow frees its old block without clearing it, and
    // the destructor sees only the current one.
    std::vector<unsigned char> bytes;
    ~KeyBuffer()
    {
        // Unlike a memset before release, this call is not optimized away.
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

bool FetchMasterKey(KeyBuffer& a_key)
{
    static const log_FunctionID s_fnID_("FetchMasterKey", "", s_fileID, __LINE__);
    log_FunctionTracer tracer_(s_fnID_);
    try
    {
        CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, false);
        tlx::i_ManagementInterface_var mif = tlx::i_ManagementInterface::_narrow(obj);
        if (CORBA::is_nil(mif))
        {
            log_ERR_m(log_ERROR, "Master key not available: no management daemon registered");
            return false;
        }
        tlx::i_CryptKey_t_var key;
        const bool ok = ipc_CALL_m(mif->GetWrapperKey(key.out()));
        if (!ok || key->length() < s_keyLen)
        {
            log_ERR_m(log_ERROR, "Master key not delivered by the management daemon");
            // A failed call may leave no sequence at all; one that is merely too short still holds
            // key bytes to clear.
            if (key.operator->())
                OPENSSL_cleanse(key->get_buffer(), key->length());
            return false;
        }
        a_key.bytes.assign(key->get_buffer(), key->get_buffer() + s_keyLen);
        // The sequence is a second copy that KeyBuffer does not cover.
        OPENSSL_cleanse(key->get_buffer(), key->length());
        return true;
    }
    catch (const zyn_BaseException& e)
    {
        log_ERR_m(log_ERROR, "Master key not available: " << e.GetFriendly());
        return false;
    }
}

} // namespace

bool cmn_DecryptKey(const std::string& a_wrapped, unsigned char* a_key, int& a_len)
{
    static const log_FunctionID s_fnID_("cmn_DecryptKey", "", s_fileID, __LINE__);
    log_FunctionTracer tracer_(s_fnID_);
    // Set again only on success, so a false return leaves a_len at 0 and a_key untouched.
    a_len = 0;
    if (!a_key)
        return false;
    KeyBuffer wrapped;
    wrapped.bytes.resize(64);
    const size_t n = base64_decode(a_wrapped, wrapped.bytes.data(), wrapped.bytes.size());
    // Salt plus at least one cipher block.
    if (n < df_Encrypt::s_saltLen + df_Encrypt::s_blockLen)
        return false;
    KeyBuffer master;
    if (!FetchMasterKey(master))
        return false;
    KeyBuffer plain;
    // One block more than the input, as room for the cipher's output: 56 wrapped bytes give a
    // buffer of 72.
    plain.bytes.resize(n + df_Encrypt::s_blockLen);
    try
    {
        df_Encrypt cipher;
        cipher.ResetCipher(wrapped.bytes.data(), master.bytes.data(), s_keyLen, 0);
        // In: the room available; out: the bytes written. The same goes for fin, which starts as
        // the room left behind len.
        int len = static_cast<int>(plain.bytes.size());
        cipher.UpdateCipher(plain.bytes.data(), len, wrapped.bytes.data() + df_Encrypt::s_saltLen,
                            static_cast<int>(n - df_Encrypt::s_saltLen));
        int fin = static_cast<int>(plain.bytes.size()) - len;
        cipher.FinalizeCipher(plain.bytes.data() + len, fin);
        const int total = len + fin;
        std::memcpy(a_key, plain.bytes.data(),
                    static_cast<size_t>(total < int(s_keyLen) ? total : int(s_keyLen)));
        // The full length, though at most 32 bytes were copied: a value other than 32 tells the
        // caller that this was no 32-byte key.
        a_len = total;
        return true;
    }
    catch (const zyn_BaseException& e)
    {
        log_ERR_m(log_ERROR, "Archive key cannot be unwrapped: " << e.GetFriendly());
        return false;
    }
}

bool cmn_CreateCompoundKey(const unsigned char* a_archiveKey, unsigned char* a_compoundKey)
{
    static const log_FunctionID s_fnID_("cmn_CreateCompoundKey", "", s_fileID, __LINE__);
    log_FunctionTracer tracer_(s_fnID_);
    if (!a_archiveKey || !a_compoundKey)
        return false;
    bool any = false;
    for (size_t i = 0; i < s_keyLen; ++i)
        any = any || a_archiveKey[i] != 0;
    // Checked before the fetch, so a rejected archive key costs no call to the daemon.
    if (!any)
        return false;
    KeyBuffer master;
    if (!FetchMasterKey(master))
        return false;
    unsigned int outLen = 0;
    // SHA-256 yields 32 bytes, equal to s_keyLen, so a_compoundKey must have room for 32.
    if (!HMAC(EVP_sha256(), master.bytes.data(), static_cast<int>(s_keyLen), a_archiveKey, s_keyLen,
              a_compoundKey, &outLen) ||
        outLen != s_keyLen)
        return false;
    return true;
}
