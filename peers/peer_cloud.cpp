#include "peer_cloud.h"

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>

#include "ipc_convert.h"

const char* const peer_Cloud_i::s_className = "peer_Cloud_i";

std::string peer_Cloud_i::Digest(const unsigned char* a_bytes, size_t a_len)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(a_bytes, a_len, md);
    std::string hex;
    char b[3];
    for (unsigned char c : md)
    {
        std::snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    return hex;
}

void peer_Cloud_i::Record(const std::string& a_line)
{
    if (m_record.empty())
    {
        return;
    }
    std::lock_guard<std::mutex> l(m_mutex);
    std::ofstream out(m_record, std::ios::app);
    out << a_line << '\n';
}

void peer_Cloud_i::SetCredentials(CORBA::ULong a_providerId, const char* a_user,
                                  const char* a_password, const char* a_providerUUID,
                                  const tlx::i_ParamList_t& a_params)
{
    static const log_FunctionID s_fnID_("SetCredentials", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line =
                             std::to_string(a_providerId) + " " + a_user +
                             " password-len=" + std::to_string(std::string(a_password).size()) +
                             " " + a_providerUUID + " params=" + std::to_string(a_params.length());
                         Record("SetCredentials " + line);
                         m_script.Play("SetCredentials", {line});
                     });
}

void peer_Cloud_i::SetCompoundKey(CORBA::ULong a_providerId, const char* a_partUUID,
                                  const tlx::i_CryptKey_t& a_key)
{
    static const log_FunctionID s_fnID_("SetCompoundKey", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string line =
                             std::to_string(a_providerId) + " " + a_partUUID +
                             " len=" + std::to_string(a_key.length()) +
                             " sha256=" + Digest(a_key.get_buffer(), a_key.length());
                         Record("SetCompoundKey " + line);
                         m_script.Play("SetCompoundKey", {line});
                     });
}

void peer_Cloud_i::Validate(CORBA::ULong a_providerId)
{
    static const log_FunctionID s_fnID_("Validate", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         Record("Validate " + std::to_string(a_providerId));
                         m_script.Play("Validate", {std::to_string(a_providerId)});
                     });
}

void peer_Cloud_i::SetOnShutdown(std::function<void()> a_onShutdown)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_onShutdown = std::move(a_onShutdown);
}

void peer_Cloud_i::SetDefaults(bool a_verify, CORBA::ULongLong a_migratedSize)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_verify = a_verify;
    m_migratedSize = a_migratedSize;
}

void peer_Cloud_i::Shutdown(CORBA::ULong a_providerId)
{
    static const log_FunctionID s_fnID_("Shutdown", s_className, __FILE__, __LINE__);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         Record("Shutdown " + std::to_string(a_providerId));
                         m_script.Play("Shutdown", {std::to_string(a_providerId)});
                         std::function<void()> onShutdown;
                         {
                             std::lock_guard<std::mutex> l(m_mutex);
                             onShutdown = m_onShutdown;
                         }
                         if (onShutdown)
                         {
                             onShutdown();
                         }
                     });
}

CORBA::Boolean peer_Cloud_i::VerifyCredentials(CORBA::ULong a_vendorId, const char* a_user,
                                               const char* a_password)
{
    static const log_FunctionID s_fnID_("VerifyCredentials", s_className, __FILE__, __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string line =
                                    std::to_string(a_vendorId) + " " + a_user + " password-len=" +
                                    std::to_string(std::string(a_password).size());
                                Record("VerifyCredentials " + line);
                                bool verify;
                                {
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    verify = m_verify;
                                }
                                return m_script.Play<CORBA::Boolean>("VerifyCredentials", {line},
                                                                     verify);
                            });
}

CORBA::ULongLong peer_Cloud_i::GetVolumeMigratedDataSize(CORBA::ULong a_providerId,
                                                         const char* a_cloudVolUUID)
{
    static const log_FunctionID s_fnID_("GetVolumeMigratedDataSize", s_className, __FILE__,
                                        __LINE__);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string line =
                                    std::to_string(a_providerId) + " " + a_cloudVolUUID;
                                Record("GetVolumeMigratedDataSize " + line);
                                CORBA::ULongLong size;
                                {
                                    std::lock_guard<std::mutex> l(m_mutex);
                                    size = m_migratedSize;
                                }
                                return m_script.Play<CORBA::ULongLong>("GetVolumeMigratedDataSize",
                                                                       {line}, size);
                            });
}
