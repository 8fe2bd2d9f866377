/*
 * Plays the web interface of a disc library on a local socket, so that a client can be run against
 * a model held in memory. One thread accepts connections and gives each its own worker, which
 * reads one request, checks it against the exact form expected, records it, and answers from the
 * model or from a queued scripted misbehaviour. Moves into and out of drives are also carried
 * through to an oda_Backend. The model, scripts, records and list of open sockets are shared
 * between the workers and the caller under m_mutex, and helpers that run with it held must not
 * take it again. Start comes before any traffic, and Stop joins every thread.
 */
#include "ruz_sim.h"

#include "oda_backend.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Lower case as the status attributes spell them; the index is the bin's position in the model.
// Requests name the same bins in upper case, which TrayBin accounts for.
const char* const c_bins[] = {"a01", "a02", "a03", "a04", "a05", "b01", "b02", "b03", "b04", "b05"};
const char* const c_decl = "<?xml version=\"1.0\"?>";
const char* const c_contentType = "application/xml; charset=utf-8";

// Tray bin 0-9 of an upper-case name ("A01" ... "B05"), else -1.
int TrayBin(const std::string& a_name)
{
    // Only the letter differs between the two spellings, so "A01" gives 0 and "B05" gives 9, while
    // "a01" gives -1: the case of a name is part of what is checked.
    for (int i = 0; i < 10; ++i)
    {
        std::string upper = c_bins[i];
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        if (a_name == upper)
            return i;
    }
    return -1;
}

// A bin as a move names it: tray bins in upper case, the carrier and the drives in lower case.
bool IsMoveBin(const std::string& a_name)
{
    return TrayBin(a_name) >= 0 || a_name == "carrier" || a_name == "drive1" || a_name == "drive2";
}

// A bin as a lamp request names it: the enumerator text, upper case.
bool IsLampBin(const std::string& a_name)
{
    if (TrayBin(a_name) >= 0 || a_name == "CARRIER" || a_name == "DRIVE1" || a_name == "DRIVE2")
        return true;
    // Builds "IE01" to "IE09" with the padded prefix and "IE10" without it.
    for (int i = 1; i <= 10; ++i)
        if (a_name == (i < 10 ? "IE0" : "IE") + std::to_string(i))
            return true;
    return false;
}

std::string Lower(std::string a_text)
{
    for (char& c : a_text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a_text;
}

// The values of the header field a_name (name case-insensitive) in a header block.
std::vector<std::string> HeaderValues(const std::string& a_head, const std::string& a_name)
{
    // The first line is the request line, so the scan starts at its end. With "GET /
    // HTTP/1.1\r\nHost: x\r\n" p is 14, the line read is "Host: x", and p then becomes 23, where p
    // + 2 equals the size and the loop ends.
    std::vector<std::string> out;
    size_t p = a_head.find("\r\n");
    while (p != std::string::npos && p + 2 < a_head.size())
    {
        size_t e = a_head.find("\r\n", p + 2);
        std::string line = a_head.substr(p + 2, e == std::string::npos ? e : e - p - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(line.substr(0, colon)) == Lower(a_name))
        {
            size_t v = line.find_first_not_of(' ', colon + 1);
            // An empty field still yields an entry, so callers can tell a field given twice or
            // left empty from one that is absent.
            out.push_back(v == std::string::npos ? "" : line.substr(v));
        }
        p = e;
    }
    return out;
}

// "%20" and "+" decoded.
std::string Unescape(const std::string& a_text)
{
    std::string out;
    for (size_t i = 0; i < a_text.size(); ++i)
    {
        // A "%" without two hex digits after it is copied as it stands, which also keeps std::stoi
        // from throwing. "A01%20x" becomes "A01 x".
        if (a_text[i] == '+')
            out += ' ';
        else if (a_text[i] == '%' && i + 2 < a_text.size() &&
                 std::isxdigit(static_cast<unsigned char>(a_text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(a_text[i + 2])))
        {
            out += static_cast<char>(std::stoi(a_text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            out += a_text[i];
    }
    return out;
}

// Repeats until all bytes are out, since send may take only part of a large reply. Returns false
// when the peer is gone; MSG_NOSIGNAL turns that case into an error instead of a SIGPIPE that
// would end the process.
bool SendAll(int a_fd, const std::string& a_data)
{
    size_t done = 0;
    while (done < a_data.size())
    {
        ssize_t n = ::send(a_fd, a_data.data() + done, a_data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Plain text search, not XML parsing: the leading space in the key keeps "lock" from matching the
// tail of a longer name. A missing attribute and an unterminated value both give "". The search
// does not stop at the end of an element, so a value may come from a later one; Validate's
// comparison of the whole body refuses such a request.
std::string Attribute(const std::string& a_body, const std::string& a_name, size_t a_from = 0)
{
    std::string key = " " + a_name + "=\"";
    size_t p = a_body.find(key, a_from);
    if (p == std::string::npos)
        return std::string();
    p += key.size();
    size_t e = a_body.find('"', p);
    return e == std::string::npos ? std::string() : a_body.substr(p, e - p);
}

const char* Reason(int a_code)
{
    switch (a_code)
    {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Builds a whole response in the given framing. Kinds that name no framing fall through to
// Content-Length.
std::string Reply(int a_code, const std::string& a_body, ruz_Action::Kind a_form)
{
    std::string head = "HTTP/1.1 " + std::to_string(a_code) + " " + Reason(a_code) +
                       "\r\nContent-Type: text/xml\r\nConnection: close\r\n";
    // With neither a length nor chunks, the body ends where the connection closes, which Serve
    // does after sending.
    if (a_form == ruz_Action::TO_CLOSE)
        return head + "\r\n" + a_body;
    if (a_form == ruz_Action::ONE_CHUNK || a_form == ruz_Action::CHUNKS)
    {
        std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
        // CHUNKS cuts the body into pieces of 7 bytes, so 16 bytes go out as 7, 7 and 2, each with
        // its size in hex. For an empty body the piece size of ONE_CHUNK is 0, but the loop does
        // not run and only the final zero chunk is sent.
        size_t piece = a_form == ruz_Action::ONE_CHUNK ? a_body.size() : 7;
        for (size_t p = 0; p < a_body.size(); p += piece)
        {
            std::string c = a_body.substr(p, piece);
            char len[16];
            std::snprintf(len, sizeof len, "%zx\r\n", c.size());
            out += len + c + "\r\n";
        }
        return out + "0\r\n\r\n";
    }
    return head + "Content-Length: " + std::to_string(a_body.size()) + "\r\n\r\n" + a_body;
}
} // namespace

ruz_Simulator::ruz_Simulator(const ruz_Model& a_model, const std::string& a_backendRoot)
    : m_model(a_model), m_backendRoot(a_backendRoot)
{
}

ruz_Simulator::~ruz_Simulator()
{
    // The threads use this object's members, and destroying a std::thread that is still joinable
    // ends the program, so they are joined here if the caller has not done it.
    Stop();
}

// Throws std::runtime_error for a bad address or when the port cannot be taken. The address is
// checked before a socket is made. With a_port 0 the system picks a free port.
void ruz_Simulator::Start(std::uint16_t a_port, const std::string& a_bind)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(a_port);
    if (::inet_pton(AF_INET, a_bind.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("ruzsim: not an IPv4 address: " + a_bind);
    m_bind = a_bind;
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0)
        throw std::runtime_error(std::string("ruzsim: cannot listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket because a_port may have been 0. It must be set before the accept
    // thread starts, since NamesThis compares it with the port in each request without a lock.
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

// Ends all threads and closes the listening socket; without a listening socket it does nothing, so
// a second call is harmless.
void ruz_Simulator::Stop()
{
    if (m_listenFd < 0)
        return;
    m_stopping = true;
    // The accept thread goes first: once it has ended, no worker can be added and m_workers can be
    // walked without the lock.
    m_acceptThread.join();
    {
        // Shutting the sockets down wakes workers waiting in poll or recv. The lock has to be
        // released before the joins, because each worker takes it to remove its own socket.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_workers)
        t.join();
    m_workers.clear();
    ::close(m_listenFd);
    m_listenFd = -1;
}

void ruz_Simulator::AcceptLoop()
{
    while (!m_stopping)
    {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 50 ms limit bounds how long a set stop flag can go unseen while no client connects.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The socket is listed before its worker starts, and under the same lock, so that Stop can
        // reach it and Serve finds it when it removes it. Finished threads stay in m_workers until
        // Stop.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.push_back(fd);
        m_workers.emplace_back([this, fd] { Serve(fd); });
    }
}

// Handles one request on one connection, then closes it. Without a complete header block, because
// the client closed or the simulator is stopping, it closes without an answer.
void ruz_Simulator::Serve(int a_fd)
{
    std::string raw;
    char buf[4096];
    // Both are settled once the blank line after the headers arrives; need is then the full size
    // of the request in bytes.
    size_t headerEnd = std::string::npos, need = 0;
    bool complete = false;
    // A declared length that never arrives is refused after a while, as a controller would.
    std::chrono::steady_clock::time_point bodyDeadline{};
    while (!m_stopping)
    {
        if (headerEnd != std::string::npos && raw.size() >= need)
        {
            complete = true;
            break;
        }
        // A body that stays short still goes on to the checks below, with complete left false, so
        // the client gets an answer.
        if (headerEnd != std::string::npos && std::chrono::steady_clock::now() > bodyDeadline)
            break;
        pollfd p{a_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = ::recv(a_fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        raw.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos &&
            (headerEnd = raw.find("\r\n\r\n")) != std::string::npos)
        {
            size_t len = 0;
            std::vector<std::string> cl =
                HeaderValues(raw.substr(0, headerEnd + 2), "Content-Length");
            // Only a single value of one to nine digits is used, which std::stoul can always
            // convert. Anything else counts as 0, so a body sent without a usable length is longer
            // than need and fails the length check.
            if (cl.size() == 1 && !cl[0].empty() && cl[0].size() < 10 &&
                cl[0].find_first_not_of("0123456789") == std::string::npos)
                len = std::stoul(cl[0]);
            // The 4 covers the blank line: headers ending at 100 with a length of 20 need 124
            // bytes.
            need = headerEnd + 4 + len;
            bodyDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        }
    }
    if (headerEnd != std::string::npos && !m_stopping)
    {
        if (complete)
        {
            // Bytes beyond the declared length that came with it make the length untrue.
            ssize_t n = ::recv(a_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                raw.append(buf, static_cast<size_t>(n));
        }
        // False for a body that is too short as well as for one that is too long.
        const bool trueLength = complete && raw.size() == need;
        std::string line = raw.substr(0, raw.find("\r\n"));
        // A request line with fewer than two spaces leaves the target empty, and with it the path.
        size_t s1 = line.find(' '), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
        std::string method = line.substr(0, s1);
        std::string target =
            s2 == std::string::npos ? std::string() : line.substr(s1 + 1, s2 - s1 - 1);
        std::string path = target;
        size_t scheme = path.find("://");
        if (scheme != std::string::npos)
        {
            size_t slash = path.find('/', scheme + 3);
            path = slash == std::string::npos ? std::string() : path.substr(slash);
        }
        path = path.substr(0, path.find('?'));
        std::string body = raw.substr(headerEnd + 4);
        // Answered before anything is recorded, so asking for a count does not change it and an
        // operator command uses up no scripted action.
        if (path == "/sim/count" || path == "/sim/operator")
        {
            // Controls of the program: the number of requests of the path after "?path=", or an
            // operator command after "?cmd=".
            size_t q = target.find('=');
            std::string arg = q == std::string::npos ? "" : Unescape(target.substr(q + 1));
            SendAll(a_fd,
                    Reply(200, path == "/sim/count" ? std::to_string(Count(arg)) : Operator(arg),
                          ruz_Action::CODE));
            ::shutdown(a_fd, SHUT_WR);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_openFds.erase(std::find(m_openFds.begin(), m_openFds.end(), a_fd));
            ::close(a_fd);
            return;
        }
        // Other paths skip the checks, but are still recorded and can be scripted; unscripted they
        // end in the 404 of Handle.
        const bool known = path == "/webapi/jstatus.php" || path == "/webapi/errorwarning.php" ||
                           path == "/webapi/joperation.php" || path == "/webapi/jshutdown.php" ||
                           path == "/webapi/binlamp.php" || path == "/webapi/bintraylock.php";
        const std::string reason =
            known ? Validate(method, target, path, raw.substr(0, headerEnd + 2), body, trueLength)
                  : std::string();
        ruz_Action action;
        bool scripted = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Refused requests are recorded and counted too.
            m_requests.push_back(raw);
            ++m_counts[path];
            if (!reason.empty())
                m_rejections.push_back(path + " " + reason);
            auto it = m_scripts.find(path);
            // A refused request leaves the queue alone, so a scripted action waits for the next
            // request that passes the checks.
            if (reason.empty() && it != m_scripts.end() && !it->second.empty())
            {
                // Copied and removed under the lock, so two workers cannot take the same action;
                // the answer itself is made after the lock is released.
                action = it->second.front();
                it->second.pop_front();
                scripted = true;
            }
        }
        ruz_Action::Kind form = ruz_Action::CODE;
        std::string out;
        if (scripted && action.kind == ruz_Action::DELAY)
        {
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(action.delayMs);
            // Slept in steps of 10 ms so that Stop does not have to wait for a long delay.
            while (!m_stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // After the wait the request is handled like an unscripted one.
            scripted = false;
        }
        // Until the client closes the connection (or the simulator stops).
        auto holdOpen = [&]
        {
            // Bytes that arrive meanwhile are read and dropped; recv returning 0 or an error ends
            // the wait.
            while (!m_stopping)
            {
                pollfd p{a_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(a_fd, buf, sizeof buf, 0) <= 0)
                    break;
            }
        };
        if (!reason.empty())
            out = Reply(400, "<error>" + reason + "</error>", form);
        else if (scripted && action.kind == ruz_Action::BLACK_HOLE)
            holdOpen();
        else if (scripted && action.kind == ruz_Action::HELD_OPEN)
        {
            // The header gives no length and the connection stays open, so the client sees the
            // start of a body whose end does not come.
            SendAll(a_fd, "HTTP/1.1 " + std::to_string(action.code) + " " + Reason(action.code) +
                              "\r\nContent-Type: text/xml\r\n\r\n<error>");
            holdOpen();
        }
        else if (scripted && action.kind == ruz_Action::LARGE_ERROR)
            out = Reply(action.code, std::string(2 * 1024 * 1024, 'x'), ruz_Action::CODE);
        else if (scripted && action.kind == ruz_Action::NO_REASON)
        {
            // The request is really carried out; only the status line is then replaced, for
            // example "HTTP/1.1 200 OK" by "HTTP/1.1 200".
            std::pair<int, std::string> r = Handle(path, body);
            out = Reply(r.first, r.second, ruz_Action::CODE);
            out.replace(0, out.find("\r\n"), "HTTP/1.1 " + std::to_string(r.first));
        }
        else if (scripted && action.kind == ruz_Action::CODE)
            out = Reply(action.code, "<error>scripted " + std::to_string(action.code) + "</error>",
                        form);
        else if (scripted && action.kind == ruz_Action::NON_HTTP)
            out = "XTTP/1.1 200 OK\r\n\r\n<getlist/>";
        else if (scripted && action.kind == ruz_Action::BAD_XML)
            out = Reply(200, "<?xml version=\"1.0\"?>\n<getlist><jstatus></getlist>", form);
        else if (scripted && action.kind == ruz_Action::PARTIAL_XML)
        {
            // The length sent is that of the half, so the HTTP message is complete and only the
            // XML in it is cut off.
            std::string x = StatusXml();
            out = Reply(200, x.substr(0, x.size() / 2), form);
        }
        else if (scripted && action.kind == ruz_Action::OVERSIZED)
            out = Reply(200, std::string(2 * 1024 * 1024, 'x'), action.form);
        else
        {
            // The kinds left over change just the framing: the request is carried out and the
            // reply sent in that form.
            if (scripted)
                form = action.kind;
            std::pair<int, std::string> r = Handle(path, body);
            out = Reply(r.first, r.second, form);
        }
        // Empty after BLACK_HOLE, which sends nothing, and after HELD_OPEN, which has already sent
        // its part.
        if (!out.empty())
            SendAll(a_fd, out);
    }
    ::shutdown(a_fd, SHUT_WR);
    // Removing and closing under one lock keeps Stop from shutting down a descriptor number that
    // has already been given to a newer connection.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_openFds.begin(); it != m_openFds.end(); ++it)
        if (*it == a_fd)
        {
            m_openFds.erase(it);
            break;
        }
    ::close(a_fd);
}

// Returns "" for an accepted request, else one word for the first rule broken, which Serve sends
// with status 400 and adds to the rejections. The order of the checks therefore decides which word
// a request with several faults gets. Takes no lock and does not touch the model.
std::string ruz_Simulator::Validate(const std::string& a_method, const std::string& a_target,
                                    const std::string& a_path, const std::string& a_head,
                                    const std::string& a_body, bool a_trueLength) const
{
    const bool get = a_path == "/webapi/jstatus.php" || a_path == "/webapi/errorwarning.php";
    if (a_method != (get ? "GET" : "POST"))
        return "method";
    const std::string line = a_head.substr(0, a_head.find("\r\n"));
    // Putting the line together again from its parts refuses other HTTP versions and extra spaces.
    if (line != a_method + " " + a_target + " HTTP/1.1" || a_target.find('?') != std::string::npos)
        return "request-line";
    if (a_target != a_path &&
        (a_target.rfind("http://", 0) != 0 ||
         !NamesThis(a_target.substr(7, a_target.size() - 7 - a_path.size())) ||
         a_target.compare(a_target.size() - a_path.size(), a_path.size(), a_path) != 0))
        return "host";
    std::vector<std::string> host = HeaderValues(a_head, "Host");
    // Exactly one Host field is required, also when the target already names the host.
    if (host.size() != 1 || !NamesThis(host[0]))
        return "host";
    std::vector<std::string> type = HeaderValues(a_head, "Content-Type");
    // Required of GET requests as well; the case of the value does not matter.
    if (type.size() != 1 || Lower(type[0]) != c_contentType)
        return "content-type";
    // Comes before the body checks, so a truncated body is reported as "length" and not as "body".
    if (!a_trueLength)
        return "length";
    if (get)
        return a_body.empty() ? "" : "body";
    // The body must be exactly the document the controller takes, names in their case.
    std::string expected = c_decl;
    if (a_path == "/webapi/joperation.php")
    {
        // The values read here are held to fixed lists and then written into the expected text, so
        // the comparison at the end covers everything around them: spacing, order, and extra or
        // missing attributes.
        std::string from = Attribute(a_body, "from"), to = Attribute(a_body, "to");
        if (!IsMoveBin(from) || !IsMoveBin(to))
            return "bin";
        expected += "<operation><op from=\"" + from + "\" to=\"" + to + "\" /></operation>";
    }
    else if (a_path == "/webapi/jshutdown.php")
    {
        std::string command = Attribute(a_body, "command");
        if (command != "shutdown" && command != "reboot")
            return "body";
        expected += "<operation><sr command=\"" + command + "\" /></operation>";
    }
    else if (a_path == "/webapi/binlamp.php")
    {
        expected += "<entry><entries>";
        // Each entry is rebuilt in the order it was sent. A request without entries matches the
        // bare frame and is accepted.
        for (size_t p = a_body.find("<entryset"); p != std::string::npos;
             p = a_body.find("<entryset", p + 1))
        {
            std::string lamp = Attribute(a_body, "lighting", p),
                        bin = Attribute(a_body, "bin_id", p);
            if (!IsLampBin(bin))
                return "bin";
            if (lamp != "lighting" && lamp != "blinking" && lamp != "off")
                return "body";
            expected += "<entryset lighting=\"" + lamp + "\" bin_id=\"" + bin + "\" />";
        }
        expected += "</entries></entry>";
    }
    else
    {
        std::string lock = Attribute(a_body, "lock");
        if (lock != "lock" && lock != "unlock")
            return "body";
        expected += "<entry><entries><entryset lock=\"" + lock + "\" /></entries></entry>";
    }
    return a_body == expected ? "" : "body";
}

// True when a_authority is "host:port" with this simulator's port and a host that is, or resolves
// to, the address it is bound to. The port must be written out.
bool ruz_Simulator::NamesThis(const std::string& a_authority) const
{
    const size_t colon = a_authority.rfind(':');
    if (colon == std::string::npos || a_authority.substr(colon + 1) != std::to_string(m_port))
        return false;
    const std::string name = a_authority.substr(0, colon);
    if (name == m_bind)
        return true;
    // A name of this address ("localhost") names it too.
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return false;
    bool match = false;
    for (addrinfo* a = found; a != nullptr && !match; a = a->ai_next)
    {
        char text[INET_ADDRSTRLEN] = {0};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        match = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && m_bind == text;
    }
    ::freeaddrinfo(found);
    return match;
}

// The caller holds m_mutex. While m_readyAt lies ahead the answer is "preparing", whatever the
// model says; afterwards it is the model's own text.
std::string ruz_Simulator::PreparationLocked() const
{
    // An open tray leaves the preparation as it was (a move then meets the open station); the
    // close starts the preparing phase.
    if (std::chrono::steady_clock::now() < m_readyAt)
        return "preparing";
    return m_model.preparation;
}

// Carries out what a person at the tray would do and answers "ok ..." or "refused: ...". A refusal
// leaves the model unchanged.
std::string ruz_Simulator::Operator(const std::string& a_command)
{
    std::istringstream in(a_command);
    std::string verb, bin;
    in >> verb >> bin;
    std::string rest;
    // The rest of the line is taken whole, so it may contain spaces. "insert A01 C1,label one"
    // gives the bin "A01" and the rest "C1,label one", from which the state becomes "C1" and the
    // info "label one".
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    std::lock_guard<std::mutex> lock(m_mutex);
    ruz_Model& m = m_model;
    if (verb == "open")
    {
        if (m.trayOpen)
            return "refused: the tray is open";
        if (m.locked)
            return "refused: the tray is locked";
        m.trayOpen = true;
        return "ok open";
    }
    if (verb == "close")
    {
        if (!m.trayOpen)
            return "refused: the tray is closed";
        m.trayOpen = false;
        // Status requests now report "preparing" and moves are refused until preparingMs have
        // passed.
        m_readyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(m.preparingMs);
        return "ok close";
    }
    if (verb != "take" && verb != "insert")
        return "refused: unknown command";
    const int k = TrayBin(bin);
    if (k < 0)
        return "refused: no tray bin " + bin;
    if (!m.trayOpen)
        return "refused: the tray is closed";
    ruz_Bin& b = m.bins[k];
    // Both spellings of an empty bin occur, an empty text and "none".
    const bool empty = b.state.empty() || b.state == "none";
    if (verb == "take")
    {
        if (empty)
            return "refused: " + bin + " is empty";
        // Copied before the bin is cleared, since the answer names what was taken.
        std::string id = b.state;
        b.state = "none";
        b.info.clear();
        return "ok take " + bin + " " + id;
    }
    if (!empty)
        return "refused: " + bin + " is filled";
    if (rest.empty())
        return "refused: no cartridge";
    size_t comma = rest.find(',');
    b.state = rest.substr(0, comma);
    b.info = comma == std::string::npos ? "" : rest.substr(comma + 1);
    return "ok insert " + bin + " " + b.state;
}

// Takes m_mutex itself, so it must not be called with the lock held.
std::string ruz_Simulator::StatusXml() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const ruz_Model& m = m_model;
    std::string s1 = "<status1 bintray=\"" + std::string(m.trayOpen ? "open" : "close") +
                     "\" bin_lock=\"" + (m.locked ? "on" : "off") + "\" errorwarning=\"" +
                     (m.errorWarning ? "existing" : "none") + "\" carrier=\"" +
                     (m.carrierHolding ? "holding" : "empty") + "\"";
    std::string s2 = "<status2", s4 = "<status4";
    for (int i = 0; i < 10; ++i)
    {
        // Gives attribute names such as "bina01", "bina01_lamp" and "bina01_info".
        std::string b = std::string("bin") + c_bins[i];
        s1 += " " + b + "=\"" + m.bins[i].state + "\"";
        s2 += " " + b + "_lamp=\"" + m.bins[i].lamp + "\"";
        s4 += " " + b + "_info=\"" + m.bins[i].info + "\"";
    }
    s1 += " preparation=\"" + PreparationLocked() + "\" />";
    return "<?xml version=\"1.0\"?>\n<getlist>\n  <jstatus>\n    " + s1 + "\n    " + s2 +
           " />\n    <status3 package_ver=\"" + m.version + "\" />\n    " + s4 +
           " />\n  </jstatus>\n</getlist>\n";
}

// Moves a cartridge and returns the HTTP status for the reply. The caller holds m_mutex. The model
// is changed only after every check and the backend's load have succeeded.
int ruz_Simulator::Move(const std::string& a_from, const std::string& a_to)
{
    // Positions: 0-9 tray bins, 10 carrier, 11 and 12 drives.
    auto position = [](const std::string& a_name)
    {
        if (TrayBin(a_name) >= 0)
            return TrayBin(a_name);
        if (a_name == "carrier")
            return 10;
        if (a_name == "drive1")
            return 11;
        if (a_name == "drive2")
            return 12;
        return -1;
    };
    int from = position(a_from), to = position(a_to);
    if (from < 0 || to < 0 || from == to)
        return 400;
    ruz_Model& m = m_model;
    if (m.trayOpen || PreparationLocked() == "preparing")
        return 409; // the tray is open or the library is preparing: the carrier cannot work
    // The model keeps only a flag for the carrier. This local text stands in for it so that get
    // can return a reference for every position; the flag is set from it at the end.
    std::string carrier = m.carrierHolding ? "existing" : "none";
    auto get = [&](int p) -> std::string&
    {
        if (p < 10)
            return m.bins[p].state;
        if (p == 10)
            return carrier;
        return m.drive[p - 11];
    };
    std::string cartridge = get(from);
    // 481 stands for an empty source here and for an occupied target below.
    if (cartridge.empty() || cartridge == "none")
        return 481;
    std::string& target = get(to);
    if (!target.empty() && target != "none")
        return 481;
    oda_Backend backend(m_backendRoot);
    if (from >= 11)
    {
        // A drive without a device name has no counterpart in the backend, and only the model
        // changes.
        const std::string& dev = m.driveDevice[from - 11];
        if (!dev.empty())
        {
            auto d = backend.Drive(dev);
            // The medium has to be out of the drive as the backend sees it before the cartridge
            // can be fetched.
            if (d && (*d)["present"] == "1")
                return 492; // the drive still holds it
            backend.Unload(dev);
        }
    }
    if (to >= 11)
    {
        const std::string& dev = m.driveDevice[to - 11];
        if (!dev.empty() && !backend.Load(dev, cartridge))
            return 483;
    }
    // This may write to the local carrier text, when the target is position 10.
    target = cartridge;
    if (from < 10)
        m.bins[from].state = "none";
    else if (from == 10)
        carrier = "none";
    else
        m.drive[from - 11].clear();
    // Covers both directions: set when the carrier was the target, cleared when it was the source.
    m.carrierHolding = carrier != "none";
    return 200;
}

// Carries out a request and returns the status with the body. Bodies of known paths have passed
// Validate by now, so the attributes are read without further checks.
std::pair<int, std::string> ruz_Simulator::Handle(const std::string& a_path,
                                                  const std::string& a_body)
{
    if (a_path == "/webapi/jstatus.php")
        return {200, StatusXml()};
    // Taken after the status request has been dealt with, because StatusXml locks the same mutex
    // and std::mutex cannot be locked twice by one thread. Move below relies on it being held.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (a_path == "/webapi/errorwarning.php")
        return {200, "<?xml version=\"1.0\"?>\n<getlist><errorwarnings><entry date=\"2026-01-01\" "
                     "type=\"warning\" "
                     "code_message=\"none\" /></errorwarnings></getlist>"};
    if (a_path == "/webapi/joperation.php")
    {
        int code = Move(Attribute(a_body, "from"), Attribute(a_body, "to"));
        return {code,
                code == 200 ? "<?xml version=\"1.0\"?>\n<operation result=\"ok\" />" : "<error />"};
    }
    if (a_path == "/webapi/jshutdown.php")
        return {200, "<?xml version=\"1.0\"?>\n<operation result=\"ok\" />"};
    if (a_path == "/webapi/binlamp.php")
    {
        std::string reply = "<?xml version=\"1.0\"?>\n<entry><entries>";
        for (size_t p = a_body.find("<entryset"); p != std::string::npos;
             p = a_body.find("<entryset", p + 1))
        {
            std::string lamp = Attribute(a_body, "lighting", p),
                        bin = Attribute(a_body, "bin_id", p);
            // Lamps of the tray bins are stored and show up in the status; those of other bins are
            // only echoed in the reply.
            if (TrayBin(bin) >= 0)
                m_model.bins[TrayBin(bin)].lamp = lamp;
            reply += "<entryset lighting_status=\"" + lamp + "\" bin_id=\"" + bin + "\" />";
        }
        return {200, reply + "</entries></entry>"};
    }
    if (a_path == "/webapi/bintraylock.php")
    {
        std::string lock = Attribute(a_body, "lock");
        // An open tray cannot be locked: it stays unlocked.
        if (lock == "unlock" || !m_model.trayOpen)
            m_model.locked = lock == "lock";
        // Reports the state after the request, not the word that was sent: asking to lock an
        // unlocked tray while it is open is answered with "unlock".
        return {200, "<?xml version=\"1.0\"?>\n<entry><entries><entryset lock_status=\"" +
                         std::string(m_model.locked ? "lock" : "unlock") +
                         "\" /></entries></entry>"};
    }
    return {404, "<error>no such resource</error>"};
}

// Queues a_count copies behind those already waiting for the path. Each serves one accepted
// request, in order; a count of 0 or less adds nothing.
void ruz_Simulator::Script(const std::string& a_path, const ruz_Action& a_action, int a_count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < a_count; ++i)
        m_scripts[a_path].push_back(a_action);
}

// Drops what is still queued. An action that a worker has already taken runs to its end.
void ruz_Simulator::ClearScripts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.clear();
}

ruz_Model ruz_Simulator::GetModel() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_model;
}

// Replaces the whole model but not m_readyAt, so a preparing phase started by closing the tray
// goes on.
void ruz_Simulator::SetModel(const ruz_Model& a_model)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model = a_model;
}

std::vector<std::string> ruz_Simulator::Rejections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rejections;
}

// The raw text of each request, headers and body, including refused ones; requests to the "/sim/"
// controls are not among them.
std::vector<std::string> ruz_Simulator::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int ruz_Simulator::Count(const std::string& a_path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up with find, so asking about a path that was not requested adds no entry. The path
    // is the one without host and query.
    auto it = m_counts.find(a_path);
    return it == m_counts.end() ? 0 : it->second;
}

std::vector<std::string> ruz_Simulator::Bodies(const std::string& a_path) const
{
    std::vector<std::string> out;
    // Works on the copy that Requests returns, so the lock is not held here.
    for (const std::string& r : Requests())
    {
        std::string line = r.substr(0, r.find("\r\n"));
        // The space after the path marks the end of the target, and searching anywhere in the line
        // also finds targets in absolute form. Recorded requests contain the blank line after the
        // headers, so the position used for the body exists.
        if (line.find(a_path + " ") != std::string::npos)
            out.push_back(r.substr(r.find("\r\n\r\n") + 4));
    }
    return out;
}
