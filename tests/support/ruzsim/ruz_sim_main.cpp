// tlx-ruzsim [--bind ADDR] [--port N] [--drive1 DEV] [--drive2 DEV] [--bin A01=ID[,INFO]]...
//            [--not-ready] [--unlocked] [--preparing-ms N]
// Prints "port N" once it listens and runs until its standard input closes or it is terminated.
// Each line of standard input is an operator command ("open", "take A01", "insert A01 ID[,INFO]",
// "close"), answered by one line. GET /sim/count?path=P answers the number of requests of path P,
// GET /sim/operator?cmd=C runs operator command C (URL-encoded).
#include "ruz_sim.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    ruz_Model model;
    std::uint16_t port = 0;
    std::string bind = "127.0.0.1";
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--bind")
            bind = v, ++i;
        else if (a == "--unlocked")
            model.locked = false;
        else if (a == "--preparing-ms")
            model.preparingMs = std::stoi(v), ++i;
        else if (a == "--port")
            port = static_cast<std::uint16_t>(std::stoi(v)), ++i;
        else if (a == "--drive1")
            model.driveDevice[0] = v, ++i;
        else if (a == "--drive2")
            model.driveDevice[1] = v, ++i;
        else if (a == "--not-ready")
            model.preparation = "preparing";
        else if (a == "--bin" && v.size() > 4 && v[3] == '=')
        {
            int k = (v[0] == 'B' ? 5 : 0) + std::stoi(v.substr(1, 2)) - 1;
            std::string rest = v.substr(4);
            size_t comma = rest.find(',');
            if (k >= 0 && k < 10)
            {
                model.bins[k].state = rest.substr(0, comma);
                model.bins[k].info = comma == std::string::npos ? "" : rest.substr(comma + 1);
            }
            ++i;
        }
        else
        {
            std::fprintf(stderr, "tlx-ruzsim: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    ruz_Simulator sim(model);
    try
    {
        sim.Start(port, bind);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "tlx-ruzsim: %s\n", e.what());
        return 1;
    }
    std::printf("port %u\n", sim.Port());
    std::fflush(stdout);
    std::string pending;
    char buf[256];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0)
    {
        pending.append(buf, static_cast<size_t>(n));
        for (size_t e; (e = pending.find('\n')) != std::string::npos; pending.erase(0, e + 1))
        {
            std::printf("%s\n", sim.Operator(pending.substr(0, e)).c_str());
            std::fflush(stdout);
        }
    }
    sim.Stop();
    return 0;
}
