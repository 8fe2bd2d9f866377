/*
 * Sends one request over a new TCP connection and returns the status code, headers and body, all
 * under a single deadline. HttpClient holds server and port and builds the header text; for each
 * exchange it creates a short-lived HttpClientImpl, which resolves the name, connects, writes and
 * reads. The endpoint must therefore be set before a header is created or a connection made. The
 * status line is read separately, and only a code of 200 lets Beast parse the remainder. Failures
 * end in status code 0, so callers test the code and need not catch exceptions from the exchange.
 */
#include "DiduHttp.h"

#include "Log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Didu
{
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string HttpClient::HTTP_DEFAULT_PORT_NUMBER = "80";

// The first parameter is not used. The object comes from new and is not kept here, so the caller
// owns it.
HttpClient* HttpClient::CreateInstance(HttpClient*, const std::string& a_serverName)
{
    HttpClient* client = new HttpClient();
    std::string server = a_serverName, port = HTTP_DEFAULT_PORT_NUMBER;
    // Splits at the last colon: "library:8080" gives server "library" and port "8080", while
    // "library" alone keeps port 80.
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
    // Each exchange uses its own socket, so the server is told not to keep the connection open.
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
        // Only the code is set. Header and body of a_response keep what they held before, so they
        // are meaningful only after a 200.
        a_response.SetStatusCode(0);
        return a_response;
    }
}

HttpClientImpl::HttpClientImpl(const std::string& a_server, const std::string& a_port)
    : m_server(a_server), m_port(a_port)
{
}

namespace
{
using Clock = std::chrono::steady_clock;

// Name resolution on a thread of its own: getaddrinfo cannot be cancelled, so a deadline that
// passes first abandons it (the thread ends by itself when the resolver gives up).
struct Resolution
{
    std::mutex x;
    std::condition_variable done_cv;
    bool done = false;
    beast::error_code ec;
    tcp::resolver::results_type results;
};

// False when the deadline passed first.
bool Resolve(const std::string& a_server, const std::string& a_port, Clock::time_point a_deadline,
             tcp::resolver::results_type& a_results, beast::error_code& a_ec)
{
    // Shared by this function and the thread, so the state stays alive for whichever of the two
    // finishes last.
    auto r = std::make_shared<Resolution>();
    std::thread(
        [r, a_server, a_port]
        {
            net::io_context ioc;
            tcp::resolver resolver(ioc);
            beast::error_code ec;
            tcp::resolver::results_type results =
                resolver.resolve(a_server, a_port, tcp::resolver::address_configured, ec);
            // Locked only after the lookup is finished; holding it during the lookup would keep
            // the waiting side from returning at its deadline.
            std::lock_guard<std::mutex> lock(r->x);
            r->ec = ec;
            r->results = results;
            r->done = true;
            r->done_cv.notify_all();
        })
        .detach();
    std::unique_lock<std::mutex> lock(r->x);
    // The predicate covers a thread that finished before the wait began as well as spurious
    // wakeups.
    if (!r->done_cv.wait_until(lock, a_deadline, [&] { return r->done; }))
        return false;
    // True means only that the lookup ended in time; whether it found anything is in a_ec.
    a_ec = r->ec;
    a_results = r->results;
    return true;
}

// Caps what is buffered while looking for the end of the status line, so a server that never sends
// one cannot fill memory.
constexpr std::size_t MAX_STATUS_LINE = 8192;

// "HTTP/<version> <code>[ <reason>]": the code, 0 when the line is not of that form.
unsigned ParseStatusLine(const std::string& a_line)
{
    if (a_line.compare(0, 5, "HTTP/") != 0)
        return 0;
    std::size_t p = a_line.find_first_of(" \t");
    if (p == std::string::npos)
        return 0;
    p = a_line.find_first_not_of(" \t", p);
    if (p == std::string::npos)
        return 0;
    unsigned code = 0;
    std::size_t digits = 0;
    for (; p < a_line.size() && a_line[p] >= '0' && a_line[p] <= '9'; ++p, ++digits)
        code = code * 10 + unsigned(a_line[p] - '0');
    // Exactly three digits must be followed by a blank or the end of the line. "HTTP/1.1 404 Not
    // Found" gives 404, "HTTP/1.1 2000" gives 0. A longer number could overflow code, but its
    // digit count discards it.
    if (digits != 3 || (p < a_line.size() && a_line[p] != ' ' && a_line[p] != '\t'))
        return 0;
    return code;
}
} // namespace

Response& HttpClientImpl::Connect(Response& a_response, const Request& a_request,
                                  std::int32_t a_timeout)
{
    // One point in time covers lookup, connection, writing and reading; the phases do not get a
    // timeout each.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max(a_timeout, 0));
    auto failed = [&](const beast::error_code& a_ec) -> Response&
    {
        a_response.SetStatusCode(0);
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Connection error: %s", Log::Escape(a_ec.message()).c_str());
        return a_response;
    };
    auto timedOut = [&]() -> Response&
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> TCP/IP Timeout");
        return failed(net::error::timed_out);
    };
    if (a_timeout <= 0)
        return timedOut();

    tcp::resolver::results_type endpoints;
    beast::error_code result;
    if (!Resolve(m_server, m_port, deadline, endpoints, result))
        return timedOut();
    if (result)
        return failed(result);

    net::io_context ioc;
    // The handlers below capture these locals by reference, so none may still be pending when this
    // method returns.
    tcp::socket socket(ioc);
    std::string statusBuffer;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(HttpClient::MAX_BODY_BYTES);
    const std::string raw = a_request.m_header + a_request.m_body;
    bool done = false;
    unsigned status = 0;

    // Each branch of the handler chain ends here, and done then separates a finished exchange,
    // good or bad, from one cut off by the deadline.
    auto finish = [&](const beast::error_code& a_ec)
    {
        result = a_ec;
        done = true;
    };
    // The status line decides: a code other than 200 ends the exchange before its body is read.
    auto readBody = [&]()
    {
        http::async_read_header(socket, buffer, parser,
                                [&](const beast::error_code& ec, std::size_t)
                                {
                                    if (ec)
                                        return finish(ec);
                                    // The parser does not hold a declared length to its body limit
                                    // itself.
                                    if (parser.content_length() &&
                                        *parser.content_length() > HttpClient::MAX_BODY_BYTES)
                                        return finish(http::error::body_limit);
                                    http::async_read(socket, buffer, parser,
                                                     [&](const beast::error_code& ec2, std::size_t)
                                                     { finish(ec2); });
                                });
    };
    net::async_connect(
        socket, endpoints,
        [&](const beast::error_code& ec, const tcp::endpoint&)
        {
            if (ec)
                return finish(ec);
            net::async_write(
                socket, net::buffer(raw),
                [&](const beast::error_code& ec2, std::size_t)
                {
                    if (ec2)
                        return finish(ec2);
                    net::async_read_until(
                        socket, net::dynamic_buffer(statusBuffer, MAX_STATUS_LINE), "\r\n",
                        [&](const beast::error_code& ec3, std::size_t a_lineEnd)
                        {
                            if (ec3)
                                return finish(ec3);
                            // a_lineEnd counts the line end as well: "HTTP/1.1 200 OK\r\n" gives
                            // 17, and the first 15 characters are parsed.
                            status = ParseStatusLine(statusBuffer.substr(0, a_lineEnd - 2));
                            // Ends without an error; status itself is judged after the loop, where
                            // 0 means an unusable line.
                            if (status != 200)
                                return finish(beast::error_code());
                            // The parser gets a canonical status line (a reason phrase is
                            // optional on the wire) and the bytes already received after it.
                            const std::string rest =
                                "HTTP/1.1 200 OK\r\n" + statusBuffer.substr(a_lineEnd);
                            // The read may have fetched header or body bytes beyond the status
                            // line. They are copied into the parser's buffer, as they will not
                            // arrive from the socket again.
                            buffer.commit(
                                net::buffer_copy(buffer.prepare(rest.size()), net::buffer(rest)));
                            readBody();
                        });
                });
        });
    ioc.run_until(deadline);
    if (!done)
    {
        beast::error_code ignored;
        // Closing the socket makes pending operations complete with an error, and the second run
        // lets their handlers finish while the captured locals still exist. Returning without it
        // would leave them unserved.
        socket.close(ignored);
        ioc.restart();
        ioc.run();
        return timedOut();
    }
    if (result)
        return failed(result);
    if (status == 0)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Invalid http response.");
        a_response.SetStatusCode(0);
        return a_response;
    }
    if (status != 200)
    {
        LOG_OUT(LOG_LEVEL_WARN, "<RTN> Response returned with status code: %s",
                std::to_string(status).c_str());
        a_response.SetStatusCode(status);
        return a_response;
    }
    const auto& msg = parser.get();
    // Checks the size actually received, which also covers an answer without a declared length.
    if (msg.body().size() > HttpClient::MAX_BODY_BYTES)
        return failed(http::error::body_limit);
    std::string header;
    for (const auto& field : msg)
        header += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r";
    a_response.SetStatusCode(status);
    a_response.SetHeader(header);
    a_response.SetBody(msg.body());
    return a_response;
}
} // namespace Didu
