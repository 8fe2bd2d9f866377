#pragma once
// Argument helpers of the stand-in programs.

#include <cstdio>
#include <cstdlib>

// Writes "ERROR: <why>" and gives the programs' exit status for wrong arguments (10).
inline int peer_Usage(const char* a_why)
{
    std::fprintf(stderr, "ERROR: %s\n", a_why);
    return 10;
}

// An unsigned decimal number and nothing else.
inline bool peer_ParseNumber(const char* a_text, unsigned long& a_value)
{
    if (a_text == nullptr || *a_text < '0' || *a_text > '9')
        return false;
    char* end = nullptr;
    a_value = std::strtoul(a_text, &end, 10);
    return end != nullptr && *end == '\0';
}
