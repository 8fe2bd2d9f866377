/*
 * Sends web API requests to the controller and feeds the replies into a shared status cache. An
 * operation sets m_timeout, builds its XML body from enum names and calls InvokeWebApi, which
 * looks up the HTTP verb for the path, runs the exchange through the client and passes the
 * response to StatusCache::Cache. The caller reads success, error code and slot state from the
 * returned cache. ConfigureServiceProxy has to come first, and as m_timeout and the cache are
 * shared, requests have to run one after another.
 */
#include "DiduServiceProxy.h"

#include "DiduSystem.h"
#include "Log.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <exception>
#include <iostream>

namespace Didu
{
// The paths are also the keys of m_methodMap and the values by which StatusCache::Cache picks a
// parser. A new path needs a verb in ConfigureServiceProxy and, if its reply carries state, a
// branch there.
const std::string ServiceProxy::HTTP_PATH_GET_STATUS = "/webapi/jstatus.php";
const std::string ServiceProxy::HTTP_PATH_GET_STATUS_ERROR_WORNING = "/webapi/errorwarning.php";
const std::string ServiceProxy::HTTP_PATH_POST_MOVE_CARTRIDGE = "/webapi/joperation.php";
const std::string ServiceProxy::HTTP_PATH_POST_SHUTDOWN = "/webapi/jshutdown.php";
const std::string ServiceProxy::HTTP_PATH_POST_STATUS_BIN_LAMP = "/webapi/binlamp.php";
const std::string ServiceProxy::HTTP_PATH_POST_STATUS_BIN_TRAY_LOCK = "/webapi/bintraylock.php";

namespace
{
const char* const c_declaration = "<?xml version=\"1.0\"?>";

// The leading blank separates the attribute from what stands before it. Nothing is escaped, so
// values must hold no quote, ampersand or angle bracket; the callers here pass only names made by
// the enum ToString functions.
std::string Attr(const std::string& a_name, const std::string& a_value)
{
    return " " + a_name + "=\"" + a_value + "\"";
}

std::string MoveName(BinIndex::Enum a_bin)
{
    std::string name = BinIndex::ToString(a_bin);
    // The carrier and the two drives go out in lower case, other positions in the spelling
    // ToString gives.
    if (a_bin == BinIndex::CARRIER || a_bin == BinIndex::DRIVE1 || a_bin == BinIndex::DRIVE2)
        boost::algorithm::to_lower(name);
    return name;
}
} // namespace

void ServiceProxy::ConfigureServiceProxy(HttpClient* a_client, StatusCache* a_cache)
{
    // A null pointer is reported but still stored below; InvokeWebApi is what refuses to run with
    // it.
    if (!a_cache)
        std::cerr << "Error: "
                  << "null pointer: cache in ConfigureServiceProxy" << std::endl;
    else if (!a_client)
        std::cerr << "Error: "
                  << "null pointer: client in ConfigureServiceProxy" << std::endl;
    m_cache = a_cache;
    m_client = a_client;
    // Doubles as the list of allowed paths: InvokeWebApi drops a request whose path has no verb
    // here. Configuring again overwrites the same six keys.
    m_methodMap[HTTP_PATH_GET_STATUS] = "GET";
    m_methodMap[HTTP_PATH_GET_STATUS_ERROR_WORNING] = "GET";
    m_methodMap[HTTP_PATH_POST_MOVE_CARTRIDGE] = "POST";
    m_methodMap[HTTP_PATH_POST_STATUS_BIN_LAMP] = "POST";
    m_methodMap[HTTP_PATH_POST_STATUS_BIN_TRAY_LOCK] = "POST";
    m_methodMap[HTTP_PATH_POST_SHUTDOWN] = "POST";
}

// Exceptions from the exchange and from parsing the reply end here as log lines. Where this stops
// before Cache, the cache still holds the code and state of the previous exchange.
void ServiceProxy::InvokeWebApi(const std::string& a_path, const std::string& a_body)
{
    LOG_OUT(LOG_LEVEL_INFO, "<CMD> Request Path is %s", Log::Escape(a_path).c_str());
    if (!m_cache || !m_client)
    {
        std::cerr << "Error: "
                  << "m_cache or m_client in InvokeWebApi is null pointer." << std::endl;
        return;
    }
    auto it = m_methodMap.find(a_path);
    if (it == m_methodMap.end())
    {
        LOG_OUT(LOG_LEVEL_WARN, "<CMD> Could't find key/path(%s)", Log::Escape(a_path).c_str());
        return;
    }
    try
    {
        std::string header = m_client->CreateHttpHeader(it->second, a_path, a_body.size());
        Request request;
        m_client->ConfigureRequest(request, header, a_body);
        Response response;
        m_client->Connect(response, request, m_timeout);
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<RTN> Response status code is " +
                                                          std::to_string(response.GetStatusCode()));
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                      "<RTN> length of response body is " +
                                          std::to_string(response.GetBody().size()));
        // The cache stores the status code before it parses, so a parse error caught below can
        // leave code 200 together with the unparsed mark.
        m_cache->Cache(a_path, response);
    }
    catch (const std::exception& e)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> %s", Log::Escape(e.what()).c_str());
    }
    catch (...)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Unhandled error.");
    }
}

std::string ServiceProxy::ShutdownBody(DiduCommands::Enum a_command)
{
    std::string cmd = DiduCommands::ToString(a_command);
    boost::algorithm::to_lower(cmd);
    return std::string(c_declaration) + "<operation><sr" + Attr("command", cmd) + " /></operation>";
}

std::string ServiceProxy::MoveBody(BinIndex::Enum a_from, BinIndex::Enum a_to)
{
    return std::string(c_declaration) + "<operation><op" + Attr("from", MoveName(a_from)) +
           Attr("to", MoveName(a_to)) + " /></operation>";
}

std::string ServiceProxy::BinLampBody(const std::vector<BinIndex::Enum>& a_indexList,
                                      const std::vector<BinLampStatus::Enum>& a_statusList)
{
    std::string body = std::string(c_declaration) + "<entry><entries>";
    // Writes one entry per bin, in list order. With three bins and one state, the second and third
    // go out as off; states beyond the number of bins are ignored.
    for (size_t i = 0; i < a_indexList.size(); ++i)
    {
        // A missing state is sent as off.
        std::string lamp =
            BinLampStatus::ToString(i < a_statusList.size() ? a_statusList[i] : BinLampStatus::OFF);
        boost::algorithm::to_lower(lamp);
        body += "<entryset" + Attr("lighting", lamp) +
                Attr("bin_id", BinIndex::ToString(a_indexList[i])) + " />";
    }
    return body + "</entries></entry>";
}

std::string ServiceProxy::TrayLockBody(TrayLockStatus::Enum a_status)
{
    std::string lock = TrayLockStatus::ToString(a_status);
    boost::algorithm::to_lower(lock);
    return std::string(c_declaration) + "<entry><entries><entryset" + Attr("lock", lock) +
           " /></entries></entry>";
}

// The one operation with a non-const result, so a caller can add what the reply does not carry,
// such as a drive's fill state through SetDriveStatus.
StatusCache& ServiceProxy::HttpGetStatus()
{
    m_timeout = GetSettings().shortTimeout;
    InvokeWebApi(HTTP_PATH_GET_STATUS, "");
    return *m_cache;
}

const StatusCache& ServiceProxy::HttpGetErrorWarningStatus()
{
    m_timeout = GetSettings().shortTimeout;
    InvokeWebApi(HTTP_PATH_GET_STATUS_ERROR_WORNING, "");
    return *m_cache;
}

const StatusCache& ServiceProxy::HttpPostShutdown(const DiduCommands::Enum& a_command)
{
    // Shutdown and move are the two operations that wait with longTimeout. Their replies have no
    // parser, so the cache takes only the status code from them.
    m_timeout = GetSettings().longTimeout;
    InvokeWebApi(HTTP_PATH_POST_SHUTDOWN, ShutdownBody(a_command));
    return *m_cache;
}

const StatusCache&
ServiceProxy::HttpPostBinLampStatus(const std::vector<BinIndex::Enum>& a_indexList,
                                    const std::vector<BinLampStatus::Enum>& a_statusList)
{
    m_timeout = GetSettings().shortTimeout;
    InvokeWebApi(HTTP_PATH_POST_STATUS_BIN_LAMP, BinLampBody(a_indexList, a_statusList));
    return *m_cache;
}

const StatusCache& ServiceProxy::HttpPostBinLampStatus(const BinIndex::Enum& a_index,
                                                       const BinLampStatus::Enum& a_status)
{
    return HttpPostBinLampStatus(std::vector<BinIndex::Enum>{a_index},
                                 std::vector<BinLampStatus::Enum>{a_status});
}

const StatusCache& ServiceProxy::HttpPostBinTrayLockStatus(const TrayLockStatus::Enum& a_status)
{
    m_timeout = GetSettings().shortTimeout;
    InvokeWebApi(HTTP_PATH_POST_STATUS_BIN_TRAY_LOCK, TrayLockBody(a_status));
    return *m_cache;
}

const StatusCache& ServiceProxy::HttpPostMoveCartridge(const BinIndex::Enum& a_from,
                                                       const BinIndex::Enum& a_to)
{
    m_timeout = GetSettings().longTimeout;
    InvokeWebApi(HTTP_PATH_POST_MOVE_CARTRIDGE, MoveBody(a_from, a_to));
    return *m_cache;
}
} // namespace Didu
