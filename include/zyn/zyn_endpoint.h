// Where a daemon's broker listens, from the host's services.cfg: "endpoint" gives the address and
// a port or a port range ("giop:tcp:10.20.0.12:31010-31029"); a daemon's own port setting
// ("rm_port", "vuveded_port", "bea_base_port" plus the daemon number) replaces the port.
#ifndef ZYN_ENDPOINT_H
#define ZYN_ENDPOINT_H

#include <string>

// a_endPoint with its port (or port range) replaced by a_port; the transport and the address stay.
// "" when the endpoint is neither a "giop:tcp:" nor a "giop:ssl:" one or a_port is no TCP port
// (1-65535).
inline std::string zyn_EndPointOnPort(const std::string& a_endPoint, unsigned long a_port)
{
    static const std::string c_tcp = "giop:tcp:";
    static const std::string c_ssl = "giop:ssl:";
    const std::string transport = a_endPoint.substr(0, c_tcp.size());
    if ((transport != c_tcp && transport != c_ssl) || a_port == 0 || a_port > 65535)
        return "";
    const std::string rest = a_endPoint.substr(c_tcp.size());
    std::string address;
    if (!rest.empty() && rest[0] == '[')
    {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return "";
        address = rest.substr(0, close + 1);
    }
    else
    {
        address = rest.substr(0, rest.rfind(':'));
    }
    return transport + address + ":" + std::to_string(a_port);
}

// The port of a setting's text plus a_offset; 0 when the text is not a decimal number or the sum
// is no TCP port.
inline unsigned long zyn_PortSetting(const std::string& a_text, unsigned long a_offset)
{
    if (a_text.empty() || a_text.size() > 5 ||
        a_text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long port = std::stoul(a_text) + a_offset;
    return port > 0 && port <= 65535 ? port : 0;
}

#endif
