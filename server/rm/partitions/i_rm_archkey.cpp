// Archive-key wrapping and partition passwords. Keys are wrapped with df_Encrypt under the
// management daemon's wrapper key and an 8-byte salt, and unwrapped by cmn_DecryptKey, its exact
// inverse. Key bytes live in buffers that are cleansed when they go; none reaches a log.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <exception>

#include "cmn_base64.h"
#include "cmn_keys.h"
#include "df_encrypt.h"
#include "i_mif.h"
#include "i_rm_impl.h"
#include "key_Rec.h"
#include "rm_cat.h"
#include "rm_part.h"

namespace
{

constexpr size_t c_keyLen = 32;
constexpr size_t c_saltLen = 8;
// Room for the 8 salt bytes followed by up to 48 bytes of cipher output, 16 more than the 32 key
// bytes that go in.
constexpr size_t c_workLen = 56;

// Holds N secret bytes, zeroed at the start and wiped by the destructor, so early returns and
// exceptions clear them too. OPENSSL_cleanse is used because a compiler may drop a plain memset on
// memory that is about to go.
template <size_t N> struct rm_Secret
{
    unsigned char b[N] = {};
    ~rm_Secret() { OPENSSL_cleanse(b, N); }
};

// The 32 key bytes of an archive key text: only the 44-character base64 form of 32 bytes.
bool DecodeArchiveKey(const std::string& a_text, rm_Secret<c_keyLen>& a_key)
{
    // 32 bytes are ten groups of three plus two left over, so base64 needs 11 groups of four
    // characters: 44, with one closing "=".
    if (a_text.size() != 44)
    {
        return false;
    }
    rm_Secret<c_keyLen + 3> buf;
    // 44 characters without padding carry 33 bytes, more than a key has, so the buffer is larger
    // than the key and the count must come out at 32.
    if (base64_decode(a_text, buf.b, sizeof(buf.b)) != c_keyLen)
    {
        return false;
    }
    // The key is copied out before the canonical test below, so after a false return a_key may
    // hold bytes that must not be used.
    std::memcpy(a_key.b, buf.b, c_keyLen);
    // Canonical form only: nothing outside the alphabet, "=" at the end, no stray bits.
    std::string again = base64_encode(a_key.b, c_keyLen);
    // The last two bytes take 16 of the 18 bits in three characters, so four different texts could
    // decode to the same key; encoding again yields just the one whose spare bits are zero.
    const bool same = again == a_text;
    OPENSSL_cleanse(&again[0], again.size());
    return same;
}

// Runs one cipher step; a failure is the error-stream line of that step, then raised on.
template <class F> void CipherStep(const log_FunctionID& s_fnID_, const char* a_step, F&& a_fn)
{
    try
    {
        a_fn();
    }
    catch (const std::exception& e)
    {
        log_ERR_ID_m(s_fnID_, log_ERROR,
                     "ERROR: failed to " << a_step << " cipher with error: " << e.what());
        throw;
    }
    catch (...)
    {
        log_ERR_ID_m(s_fnID_, log_ERROR,
                     "ERROR: failed to " << a_step << " cipher with unknown exception.");
        throw;
    }
}

} // namespace

// Puts the base64 text of salt plus ciphertext into a_wrapped and returns true. False means an
// unfit key text, wrapper key or salt, with a_wrapped untouched; a failed look-up of the daemon or
// a failed cipher step comes out as an exception instead.
bool i_ResourceManager_i::EncryptKey(const std::string& a_plain, std::string& a_wrapped)
{
    log_FUNC_CLS_m(i_ResourceManager_i, EncryptKey);
    if (a_plain.size() < c_keyLen)
    {
        return false;
    }
    rm_Secret<c_keyLen> wrapper;
    bool success = false;
    try
    {
        CORBA::Object_var obj = ipc_Corba::ResolveMIF(g_cmn.si.hostName, true);
        tlx::i_ManagementInterface_var mif = tlx::i_ManagementInterface::_narrow(obj);
        if (CORBA::is_nil(mif))
        {
            throw zyn_Error(ie_IPC_RESOLVE, "The management daemon is not registered.");
        }
        tlx::i_CryptKey_t_var key;
        success = ipc_CALL_m(mif->GetWrapperKey(key.out()));
        // Copies the first 32 octets and wipes the reply's own buffer before key releases it,
        // whether or not the call reported success.
        if (key.operator->() != nullptr)
        {
            if (key->length() >= c_keyLen)
            {
                std::memcpy(wrapper.b, key->get_buffer(), c_keyLen);
            }
            else
            {
                success = false; // a wrapper key shorter than 32 octets is no key
            }
            OPENSSL_cleanse(key->get_buffer(), key->length());
        }
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Failed to get wrapper key.");
        throw;
    }
    rm_Secret<c_saltLen> salt;
    // RAND_bytes returns 1 on success. A failure is kept in success and ends the method at the
    // test below, before any cipher work.
    if (RAND_bytes(salt.b, static_cast<int>(c_saltLen)) != 1)
    {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        log_ERR_m(log_ERROR, "WARNING: failed to generate salt with error: " << text);
        success = false;
    }
    rm_Secret<c_keyLen> plain;
    if (!DecodeArchiveKey(a_plain, plain) || !success)
    {
        return false;
    }
    rm_Secret<c_workLen> work;
    df_Encrypt cipher;
    CipherStep(s_fnID_, "reset", [&] { cipher.ResetCipher(salt.b, wrapper.b, c_keyLen, 1); });
    // len goes in as the room left in work, 48 bytes, and is read afterwards as the number of
    // bytes written. After an update that wrote 32, FinalizeCipher gets 16 as its room and writes
    // at offset 40.
    int len = static_cast<int>(c_workLen - c_saltLen);
    CipherStep(
        s_fnID_, "update",
        [&] { cipher.UpdateCipher(work.b + c_saltLen, len, plain.b, static_cast<int>(c_keyLen)); });
    log_DBG_m(dbg_NORM, "Calling UpdateCipher - size:" << len);
    int total = len;
    int fin = static_cast<int>(c_workLen - c_saltLen) - total;
    CipherStep(s_fnID_, "finalize",
               [&] { cipher.FinalizeCipher(work.b + c_saltLen + total, fin); });
    log_DBG_m(dbg_NORM, "Calling FinalizeCipher - size:" << fin);
    total += fin;
    // The salt goes unencrypted in front of the ciphertext, because unwrapping needs the same
    // salt. With 32 bytes from the update and 8 from the final step, total would be 48 and the
    // text 64 characters long.
    std::memcpy(work.b, salt.b, c_saltLen);
    total += static_cast<int>(c_saltLen);
    a_wrapped = fsc_Key::base64_encode(work.b, static_cast<uint32_t>(total));
    return true;
}

// Succeeds only when the unwrapped key is exactly 32 bytes long; after false the contents of a_key
// are not to be used. ShowPartitionPasswordByUuid passes a buffer of that size that wipes itself.
bool i_ResourceManager_i::DecryptKey(const std::string& a_wrapped, unsigned char* a_key)
{
    log_FUNC_CLS_m(i_ResourceManager_i, DecryptKey);
    if (a_wrapped.size() < c_keyLen)
    {
        return false;
    }
    int len = 0;
    return cmn_DecryptKey(a_wrapped, a_key, len) && len == static_cast<int>(c_keyLen);
}

// Sets the media-lock password, the archive key or both. An empty argument leaves the stored value
// as it is, so neither can be cleared here; the password may be replaced, while an archive key is
// stored once and a second one is refused.
void i_ResourceManager_i::UpdatePartitionPasswdByUuid(const char* a_partUUID, const char* a_nemlock,
                                                      const char* a_archiveKey)
{
    rm_OP_ID_m(UpdatePartitionPasswdByUuid);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string uuid = rm_CatText(a_partUUID, "partition UUID");
                         const std::string pwd = rm_CatText(a_nemlock, "media-lock password");
                         const std::string key = rm_CatText(a_archiveKey, "archive key");
                         rm_CheckNemlockPasswd(pwd);
                         rm_Secret<c_keyLen> check;
                         if (!key.empty() && !DecodeArchiveKey(key, check))
                         {
                             throw zyn_Error(ie_IMPOSSIBLE, "Invalid archive key.");
                         }
                         // The wrap asks the management daemon: done before the partition's lock is
                         // taken, and the stored key tested again under it, so of two first stores
                         // one wins.
                         std::string wrapped;
                         if (!key.empty())
                         {
                             if (!rm_ReadPartition(*m_DBThread, uuid, true).archiveKey.empty())
                             {
                                 throw zyn_Error(ie_IMPOSSIBLE, "Key already exists.");
                             }
                             if (!EncryptKey(key, wrapped))
                             {
                                 throw zyn_Error(ie_IMPOSSIBLE, "Masterkey is missing.");
                             }
                         }
                         rm_ChangePartition(m_partLocks, *m_DBThread, uuid, true,
                                            [&](rm_Partition& a_rec)
                                            {
                                                // wrapped is empty only when no archive key was
                                                // given, because a failed wrap has already thrown.
                                                if (!wrapped.empty())
                                                {
                                                    if (!a_rec.archiveKey.empty())
                                                    {
                                                        throw zyn_Error(ie_IMPOSSIBLE,
                                                                        "Key already exists.");
                                                    }
                                                    a_rec.archiveKey = wrapped;
                                                }
                                                if (!pwd.empty())
                                                {
                                                    a_rec.nemlockPasswd = pwd;
                                                }
                                                return true;
                                            });
                     });
}

// Returns the media-lock password and the unwrapped archive key in clear, the latter as empty text
// when none is stored. Both outputs are set only after the unwrap has succeeded.
void i_ResourceManager_i::ShowPartitionPasswordByUuid(const char* a_partUUID,
                                                      CORBA::String_out a_nemLock,
                                                      CORBA::String_out a_archiveKey)
{
    rm_OP_ID_m(ShowPartitionPasswordByUuid);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const rm_Partition rec = rm_ReadPartition(
                             *m_DBThread, rm_CatText(a_partUUID, "partition UUID"), true);
                         std::string shown;
                         if (!rec.archiveKey.empty())
                         {
                             rm_Secret<c_keyLen> key;
                             if (!DecryptKey(rec.archiveKey, key.b))
                             {
                                 throw zyn_Error(ie_IMPOSSIBLE, "Archive key cannot be unwrapped.");
                             }
                             shown = fsc_Key::base64_encode(key.b, c_keyLen);
                         }
                         CORBA::String_var pwd = CORBA::string_dup(rec.nemlockPasswd.c_str());
                         a_archiveKey = CORBA::string_dup(shown.c_str());
                         a_nemLock = pwd._retn();
                         if (!shown.empty())
                         {
                             OPENSSL_cleanse(&shown[0], shown.size());
                         }
                     });
}
