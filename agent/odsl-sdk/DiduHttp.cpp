#include "DiduHttp.h"

#include "Log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

namespace Didu
{
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string HttpClient::HTTP_DEFAULT_PORT_NUMBER = "80";

HttpClient* HttpClient::CreateInstance(HttpClient*, const std::string& a_serverName)
{
    HttpClient* client = new HttpClient();
    std::string server = a_serverName, port = HTTP_DEFAULT_PORT_NUMBER;
    size_t colon = server.rfind(':');
    if (colon != std::string::npos)
    {
        port = server.substr(colon + 1);
        server.erase(colon);
    }
    client->ConfigureEndPoint(server, port);
    return client;
}

void HttpClient::ConfigureEndPoint(const std::string& a_server, const std::string& a_port)
{
    m_server = a_server;
    m_port = a_port;
}

Request& HttpClient::ConfigureRequest(Request& a_request, const std::string& a_header,
                                      const std::string& a_body)
{
    a_request.m_header = a_header;
    a_request.m_body = a_body;
    return a_request;
}

std::string HttpClient::CreateHttpHeader(const std::string& a_method, const std::string& a_path,
                                         std::size_t a_bodyLength)
{
    std::string h;
    h += a_method + " http://" + m_server + ":" + m_port + a_path + " HTTP/1.1\r\n";
    h += "Host: " + m_server + ":" + m_port + "\r\n";
    h += "Accept: */*\r\n";
    h += "Content-Type: application/xml; charset=utf-8\r\n";
    h += "Content-Length: " + std::to_string(a_bodyLength) + "\r\n";
    h += "Connection: close\r\n";
    h += "\r\n";
    return h;
}

Response& HttpClient::Connect(Response& a_response, const Request& a_request)
{
    return Connect(a_response, a_request, HTTP_DEFAULT_TIMEOUT);
}

Response& HttpClient::Connect(Response& a_response, const Request& a_request,
                              const std::int32_t& a_timeout)
{
    try
    {
        HttpClientImpl impl(m_server, m_port);
        return impl.Connect(a_response, a_request, a_timeout);
    }
    catch (...)
    {
        a_response.SetStatusCode(0);
        return a_response;
    }
}

HttpClientImpl::HttpClientImpl(const std::string& a_server, const std::string& a_port)
    : m_server(a_server), m_port(a_port)
{
}

Response& HttpClientImpl::Connect(Response& a_response, const Request& a_request,
                                  std::int32_t a_timeout)
{
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(HttpClient::MAX_BODY_BYTES);
    const std::string raw = a_request.m_header + a_request.m_body;
    bool done = false;
    beast::error_code result;

    auto finish = [&](const beast::error_code& a_ec)
    {
        result = a_ec;
        done = true;
    };
    resolver.async_resolve(
        m_server, m_port, tcp::resolver::address_configured,
        [&](const beast::error_code& ec, tcp::resolver::results_type results)
        {
            if (ec)
                return finish(ec);
            stream.async_connect(
                results,
                [&](const beast::error_code& ec2, const tcp::endpoint&)
                {
                    if (ec2)
                        return finish(ec2);
                    net::async_write(
                        stream.socket(), net::buffer(raw),
                        [&](const beast::error_code& ec3, std::size_t)
                        {
                            if (ec3)
                                return finish(ec3);
                            http::async_read_header(
                                stream, buffer, parser,
                                [&](const beast::error_code& ec4, std::size_t)
                                {
                                    if (ec4)
                                        return finish(ec4);
                                    // The parser does not hold a declared length to its body limit
                                    // itself.
                                    if (parser.content_length() &&
                                        *parser.content_length() > HttpClient::MAX_BODY_BYTES)
                                        return finish(http::error::body_limit);
                                    http::async_read(stream, buffer, parser,
                                                     [&](const beast::error_code& ec5, std::size_t)
                                                     { finish(ec5); });
                                });
                        });
                });
        });
    if (a_timeout > 0)
        ioc.run_for(std::chrono::seconds(a_timeout));
    if (!done)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> TCP/IP Timeout");
        resolver.cancel();
        beast::error_code ignored;
        stream.socket().close(ignored);
        ioc.restart();
        ioc.run();
        result = net::error::timed_out;
    }
    if (result)
    {
        if (result == http::error::bad_version || result == http::error::bad_status ||
            result == http::error::bad_line_ending || result == http::error::bad_reason)
            Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Invalid http response.");
        a_response.SetStatusCode(0);
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Connection error: %s",
                Log::Escape(result.message()).c_str());
        return a_response;
    }
    const auto& msg = parser.get();
    if (msg.body().size() > HttpClient::MAX_BODY_BYTES)
    {
        a_response.SetStatusCode(0);
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Connection error: %s",
                http::make_error_code(http::error::body_limit).message().c_str());
        return a_response;
    }
    unsigned status = msg.result_int();
    if (status != 200)
    {
        LOG_OUT(LOG_LEVEL_WARN, "<RTN> Response returned with status code: %s",
                std::to_string(status).c_str());
        a_response.SetStatusCode(status);
        return a_response;
    }
    std::string header;
    for (const auto& field : msg)
        header += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r";
    a_response.SetStatusCode(status);
    a_response.SetHeader(header);
    a_response.SetBody(msg.body());
    return a_response;
}
} // namespace Didu
