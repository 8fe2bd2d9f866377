// tlx-ruzsim [--address A] [--port N] [--drive1 DEV] [--drive2 DEV] [--bin A01=ID[,INFO]]...
//            [--not-ready]
// Prints "port N" once it listens and runs until its standard input closes or it is terminated.
// GET /sim/count?path=P answers the number of requests of path P.
#include "ruz_sim.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    ruz_Model model;
    std::uint16_t port = 0;
    std::string address = "127.0.0.1";
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        std::string v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--address")
            address = v, ++i;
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
    sim.Start(port, address);
    std::printf("port %u\n", sim.Port());
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0)
    {
    }
    sim.Stop();
    return 0;
}
