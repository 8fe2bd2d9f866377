/*
 * Stores a module's version data and publishes the latest constructed object through an atomic
 * pointer that Current reads. The object itself is not copied, so it must outlive the use of that
 * pointer.
 */
#include "zyn_modversion.h"

#include <atomic>
#include <cstdio>

static std::atomic<const zyn_ModVersion*> s_current{nullptr};

zyn_ModVersion::zyn_ModVersion(const std::string& a_name, uint32_t a_major, uint32_t a_minor,
                               uint32_t a_build, const std::string& a_label,
                               const std::string& a_buildTime, const std::string& a_compiler,
                               const std::string& a_machineOS, const char* a_verStr,
                               const char* a_compileTimeStr, const char* a_computerStr,
                               const char* a_compilerStr)
    : m_name(a_name), m_major(a_major), m_minor(a_minor), m_build(a_build), m_label(a_label),
      m_buildTime(a_buildTime), m_compiler(a_compiler), m_machineOS(a_machineOS),
      m_verStr(a_verStr), m_compileTimeStr(a_compileTimeStr), m_computerStr(a_computerStr),
      m_compilerStr(a_compilerStr)
{
    s_current.store(this);
}

zyn_ModVersion::~zyn_ModVersion()
{
    const zyn_ModVersion* self = this;
    // Clears the pointer only if it still names this object; if a later one has registered, the
    // exchange fails and that one stays current.
    s_current.compare_exchange_strong(self, nullptr);
}

std::string zyn_ModVersion::ToString() const
{
    char num[64];
    // The minor number is padded to two digits: 3, 4, 120 gives "3.04.120".
    snprintf(num, sizeof num, "%u.%02u.%u", m_major, m_minor, m_build);
    return m_name + " " + num + " " + m_label + " (built " + m_buildTime + " with " + m_compiler +
           " on " + m_machineOS + ")";
}

const zyn_ModVersion* zyn_ModVersion::Current()
{
    return s_current.load();
}
