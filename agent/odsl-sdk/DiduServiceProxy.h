/*
 * Offers the library's web operations as methods that return the status cache instead of a result
 * code. A caller wires in a client and a cache with ConfigureServiceProxy, runs an operation and
 * reads the outcome from the cache before the next operation changes it. The static body builders
 * touch no member, so the XML can be checked without a connection.
 */
#pragma once
// The one place where web API requests to the RUZ-U10 controller are composed: each operation
// builds its XML body, picks the time-out, runs the exchange and hands the reply to the status
// cache, which it returns.

#include "DiduEnum.h"
#include "DiduHttp.h"
#include "DiduStatusCache.h"

#include <boost/core/noncopyable.hpp>

#include <map>
#include <string>
#include <vector>

namespace Didu
{
class ServiceProxy : private boost::noncopyable
{
public:
    static const std::string HTTP_PATH_GET_STATUS;
    static const std::string HTTP_PATH_GET_STATUS_ERROR_WORNING;
    static const std::string HTTP_PATH_POST_MOVE_CARTRIDGE;
    static const std::string HTTP_PATH_POST_SHUTDOWN;
    static const std::string HTTP_PATH_POST_STATUS_BIN_LAMP;
    static const std::string HTTP_PATH_POST_STATUS_BIN_TRAY_LOCK;

    ServiceProxy() = default;
    void ConfigureServiceProxy(HttpClient* a_client, StatusCache* a_cache);
    // Has no time-out parameter: it uses the one left by the previous operation, or 0 if none has
    // run.
    void InvokeWebApi(const std::string& a_path, const std::string& a_body);

    StatusCache& HttpGetStatus();
    const StatusCache& HttpGetErrorWarningStatus();
    const StatusCache& HttpPostShutdown(const DiduCommands::Enum& a_command);
    const StatusCache& HttpPostBinLampStatus(const std::vector<BinIndex::Enum>& a_indexList,
                                             const std::vector<BinLampStatus::Enum>& a_statusList);
    const StatusCache& HttpPostBinLampStatus(const BinIndex::Enum& a_index,
                                             const BinLampStatus::Enum& a_status);
    const StatusCache& HttpPostBinTrayLockStatus(const TrayLockStatus::Enum& a_status);
    const StatusCache& HttpPostMoveCartridge(const BinIndex::Enum& a_from,
                                             const BinIndex::Enum& a_to);
    // Needs a non-null cache from ConfigureServiceProxy, as do the operations, which end by
    // dereferencing m_cache.
    const StatusCache& GetStatusCache() const { return *m_cache; }

    std::int32_t Timeout() const { return m_timeout; }
    std::size_t MethodCount() const { return m_methodMap.size(); }

    // The bodies, as sent.
    static std::string ShutdownBody(DiduCommands::Enum a_command);
    static std::string MoveBody(BinIndex::Enum a_from, BinIndex::Enum a_to);
    static std::string BinLampBody(const std::vector<BinIndex::Enum>& a_indexList,
                                   const std::vector<BinLampStatus::Enum>& a_statusList);
    static std::string TrayLockBody(TrayLockStatus::Enum a_status);

private:
    // The class deletes neither pointer, so both objects belong to the caller and must outlive
    // their use here.
    StatusCache* m_cache = nullptr;
    HttpClient* m_client = nullptr;
    std::int32_t m_timeout = 0;
    // Request path to HTTP verb; empty until ConfigureServiceProxy runs, then six entries.
    std::map<std::string, std::string> m_methodMap;
};
} // namespace Didu
