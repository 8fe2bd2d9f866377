#pragma once

// Stand-in of the key-cloud and data-cloud agent (tlx::i_CloudAgent). Validate, SetCredentials,
// SetCompoundKey, Shutdown, VerifyCredentials and GetVolumeMigratedDataSize are recorded in the
// script (which may make them fail, or give their answer) and, with a record file, as one line
// each. No secret is kept or written: of a password only its length, of a compound key its
// length and SHA-256 digest ("SetCompoundKey 3 <uuid> len=32 sha256=<hex>").
// VerifyCredentials answers true and GetVolumeMigratedDataSize 0 unless scripted or set.
// Shutdown runs the action given to SetOnShutdown (a program ends its broker loop there).
// peer_DataCloud_i is the same agent as a tlx::i_DataCloudAgent, whose own operations are not
// implemented.
#include <functional>
#include <mutex>
#include <string>

#include "i_CloudAgent_notimpl.h"
#include "i_DataCloudAgent_notimpl.h"
#include "peer_script.h"

class peer_Cloud_i : public virtual tlx_gen::i_CloudAgent_NotImpl
{
public:
    explicit peer_Cloud_i(peer_Script& a_script, std::string a_recordFile = std::string())
        : m_script(a_script), m_record(std::move(a_recordFile))
    {
    }

    void SetCredentials(CORBA::ULong a_providerId, const char* a_user, const char* a_password,
                        const char* a_providerUUID, const tlx::i_ParamList_t& a_params) override;
    void SetCompoundKey(CORBA::ULong a_providerId, const char* a_partUUID,
                        const tlx::i_CryptKey_t& a_key) override;
    void Validate(CORBA::ULong a_providerId) override;
    void Shutdown(CORBA::ULong a_providerId) override;
    CORBA::Boolean VerifyCredentials(CORBA::ULong a_vendorId, const char* a_user,
                                     const char* a_password) override;
    CORBA::ULongLong GetVolumeMigratedDataSize(CORBA::ULong a_providerId,
                                               const char* a_cloudVolUUID) override;
    void SetOnShutdown(std::function<void()> a_onShutdown);
    // The answers of VerifyCredentials and GetVolumeMigratedDataSize when not scripted.
    void SetDefaults(bool a_verify, CORBA::ULongLong a_migratedSize);

    // The lowercase hexadecimal SHA-256 digest of the bytes.
    static std::string Digest(const unsigned char* a_bytes, size_t a_len);

    static const char* const s_className;

private:
    void Record(const std::string& a_line);

    peer_Script& m_script;
    std::string m_record;
    std::mutex m_mutex;
    std::function<void()> m_onShutdown;
    bool m_verify = true;
    CORBA::ULongLong m_migratedSize = 0;
};

class peer_DataCloud_i : public peer_Cloud_i, public virtual tlx_gen::i_DataCloudAgent_NotImpl
{
public:
    using peer_Cloud_i::peer_Cloud_i;
};
