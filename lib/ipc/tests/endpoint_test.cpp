// The endpoint a daemon's own port setting makes of services.cfg's "endpoint".
#include <gtest/gtest.h>

#include "zyn_endpoint.h"

namespace
{

// An empty result means the endpoint or port cannot be used. The port must lie in 1 to 65535, the
// transport must be exactly tcp or ssl, and a bracketed host must be closed. An empty host is
// kept, so "giop:tcp::" with port 9 gives "giop:tcp::9".
TEST(EndPoint, TheOwnPortReplacesThePortOrRangeAndKeepsTheAddress)
{
    const struct
    {
        const char* endpoint;
        unsigned long port;
        const char* expected;
    } cases[] = {
        {"giop:tcp:10.20.0.12:31001", 31010, "giop:tcp:10.20.0.12:31010"},
        {"giop:tcp:10.20.0.12:31010-31029", 31012, "giop:tcp:10.20.0.12:31012"},
        {"giop:tcp:10.20.0.12:", 5, "giop:tcp:10.20.0.12:5"},
        {"giop:tcp:[fd00::12]:31001", 7, "giop:tcp:[fd00::12]:7"},
        {"giop:tcp::", 9, "giop:tcp::9"},
        {"giop:tcp:[fd00::12", 9, ""},
        {"giop:unix:/tmp/socket", 9, ""},
        {"giop:ssl:10.20.0.12:31010-31029", 31012, "giop:ssl:10.20.0.12:31012"},
        {"giop:ssl:[fd00::12]:", 7, "giop:ssl:[fd00::12]:7"},
        {"giop:sslx:10.20.0.12:1", 7, ""},
        {"giop:tcp:10.20.0.12:1", 0, ""},
        {"giop:tcp:10.20.0.12:1", 65536, ""},
        {"giop:tcp:10.20.0.12:1", 65535, "giop:tcp:10.20.0.12:65535"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zyn_EndPointOnPort(c.endpoint, c.port), c.expected)
            << c.endpoint << " " << c.port;
}

// Zero means no usable port. The range is checked after the offset is added: 65535 with offset 1
// makes 65536 and gives 0. Signs, spaces and letters are refused, as in "31O10", which holds a
// letter O. The huge offset must not wrap round into a valid port.
TEST(EndPoint, APortSettingIsADecimalTcpPortAfterTheOffset)
{
    const struct
    {
        const char* text;
        unsigned long offset;
        unsigned long expected;
    } cases[] = {
        {"31010", 0, 31010}, {"31010", 2, 31012}, {"65535", 0, 65535},    {"65535", 1, 0},
        {"0", 0, 0},         {"", 0, 0},          {"-1", 0, 0},           {"31O10", 0, 0},
        {"123456", 0, 0},    {" 31010", 0, 0},    {"1", 4294967295UL, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zyn_PortSetting(c.text, c.offset), c.expected) << '"' << c.text << '"';
}

} // namespace
