/*
 * Runs the simulator program as a child with its standard input and output on two pipes and talks
 * to it in lines. The constructor waits for the child's first line, which carries the port, so
 * once it returns the port is either known or 0. Operator writes one command line and reads one
 * answer line; Status and Attr open a new TCP connection for each call instead. The child ends
 * when its input pipe closes, and the destructor depends on that.
 */
#include "ruz_sim_process.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

ruz_SimProcess::ruz_SimProcess(const std::string& a_program, const std::vector<std::string>& a_args,
                               const std::map<std::string, std::string>& a_env)
{
    // Close-on-exec, so processes the test starts later do not hold the program's input open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // The pointers borrow the strings of a_program and a_args, and execv needs the list to end in
    // a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(a_program.c_str()));
    for (const std::string& a : a_args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0)
    {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (const auto& e : a_env)
            ::setenv(e.first.c_str(), e.second.c_str(), 1);
        ::execv(a_program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    if (m_pid > 0 && std::sscanf(ReadLine().c_str(), "port %u", &m_port) != 1)
        m_port = 0;
}

ruz_SimProcess::~ruz_SimProcess()
{
    // The input is closed before waitpid because the child leaves its read loop only at end of
    // input; waiting first would hang.
    if (m_in >= 0)
        ::close(m_in);
    if (m_out >= 0)
        ::close(m_out);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

std::string ruz_SimProcess::ReadLine()
{
    std::string line;
    char c;
    // Reads byte by byte so that nothing after the newline is taken and lost to the next call. A
    // closed pipe ends the line too, so a dead child gives "".
    while (::read(m_out, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

std::string ruz_SimProcess::Operator(const std::string& a_command)
{
    const std::string line = a_command + "\n";
    if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "";
    return ReadLine();
}

std::string ruz_SimProcess::Status(const std::string& a_address) const
{
    const std::string host = a_address + ":" + std::to_string(m_port);
    const std::string req = "GET http://" + host + "/webapi/jstatus.php HTTP/1.1\r\nHost: " + host +
                            "\r\nAccept: */*\r\nContent-Type: application/xml; charset=utf-8\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_port));
    std::string reply;
    if (::inet_pton(AF_INET, a_address.c_str(), &a.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()))
    {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

std::string ruz_SimProcess::Attr(const std::string& a_address, const std::string& a_name) const
{
    const std::string s = Status(a_address);
    // The leading space makes the whole name match: asking for "lock" does not find the end of
    // "bin_lock".
    const std::string key = " " + a_name + "=\"";
    const size_t p = s.find(key);
    if (p == std::string::npos)
        return "";
    const size_t v = p + key.size();
    return s.substr(v, s.find('"', v) - v);
}
