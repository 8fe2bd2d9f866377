#pragma once
// HTTP client of the web API: one request over one new connection, one reply, one deadline over
// the whole exchange (name resolution included). The status line decides: a code other than 200
// returns at once, its body unread; a 200 reply is parsed by Boost.Beast (by length,
// chunked or up to the close), bodies above 1 MiB fail the exchange.

#include <boost/core/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Didu
{
class Request
{
public:
    std::string m_header; // request line, header lines and the empty line, each ended by CR LF
    std::string m_body;
};

class Response
{
public:
    Response() = default;
    Response(const Response& a_obj) { DeepCopy(a_obj); }
    Response& operator=(const Response& a_obj)
    {
        DeepCopy(a_obj);
        return *this;
    }
    void DeepCopy(const Response& a_obj)
    {
        m_statusCode = a_obj.m_statusCode;
        m_header = a_obj.m_header;
        m_body = a_obj.m_body;
    }
    void SetStatusCode(std::uint32_t a_statusCode) { m_statusCode = a_statusCode; }
    std::uint32_t GetStatusCode() const { return m_statusCode; }
    // Both append.
    void SetHeader(const std::string a_header) { m_header += a_header; }
    void SetBody(const std::string a_body) { m_body += a_body; }
    const std::string& GetHeader() const { return m_header; }
    const std::string& GetBody() const { return m_body; }

private:
    std::uint32_t m_statusCode = 0;
    std::string m_header;
    std::string m_body;
};

class HttpClient : private boost::noncopyable
{
public:
    static const std::string HTTP_DEFAULT_PORT_NUMBER;
    static constexpr std::int32_t HTTP_DEFAULT_TIMEOUT = 600;
    static constexpr std::int32_t HTTP_TIMEOUT_5_SECONDS = 5;
    static constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;

    HttpClient() = default;
    virtual ~HttpClient() = default;

    // A client for "host" or "host:port" (port 80 when none is given). a_client is not used.
    static HttpClient* CreateInstance(HttpClient* a_client, const std::string& a_serverName);

    void ConfigureEndPoint(const std::string& a_server, const std::string& a_port);
    Request& ConfigureRequest(Request& a_request, const std::string& a_header,
                              const std::string& a_body);
    std::string CreateHttpHeader(const std::string& a_method, const std::string& a_path,
                                 std::size_t a_bodyLength);
    // No time-out given: 600 s.
    virtual Response& Connect(Response& a_response, const Request& a_request);
    virtual Response& Connect(Response& a_response, const Request& a_request,
                              const std::int32_t& a_timeout);

    const std::string& Server() const { return m_server; }
    const std::string& Port() const { return m_port; }

private:
    std::string m_server;
    std::string m_port;
};

// One exchange (made and destroyed by HttpClient::Connect).
class HttpClientImpl
{
public:
    HttpClientImpl(const std::string& a_server, const std::string& a_port);
    Response& Connect(Response& a_response, const Request& a_request, std::int32_t a_timeout);

private:
    std::string m_server;
    std::string m_port;
};
} // namespace Didu
