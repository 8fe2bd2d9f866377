#pragma once

#include <cstdint>
#include <string>

// The module version record of a program. The last one constructed is the process's version,
// which i_Component::GetVersion reports.
class zyn_ModVersion
{
public:
    zyn_ModVersion(const std::string& a_name, uint32_t a_major, uint32_t a_minor, uint32_t a_build,
                   const std::string& a_label, const std::string& a_buildTime,
                   const std::string& a_compiler, const std::string& a_machineOS,
                   const char* a_verStr, const char* a_compileTimeStr, const char* a_computerStr,
                   const char* a_compilerStr);
    ~zyn_ModVersion();

    // "tlx-rm 6.02.0 UNKNOWN BUILD (built 2019/12/16 06:58:03 with 4.4.6 on <machine>)"
    std::string ToString() const;
    // The process's record, or nullptr.
    static const zyn_ModVersion* Current();

    std::string m_name;
    uint32_t m_major;
    uint32_t m_minor;
    uint32_t m_build;
    std::string m_label;
    std::string m_buildTime;
    std::string m_compiler;
    std::string m_machineOS;
    const char* const m_verStr;
    const char* const m_compileTimeStr;
    const char* const m_computerStr;
    const char* const m_compilerStr;
};
