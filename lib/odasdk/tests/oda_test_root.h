/*
 * Points TLX_ROOT and TLX_ODA_BACKEND into a new temporary directory for the object's lifetime;
 * both are process-wide, so create it before anything that reads them and never let two overlap.
 */
#pragma once
// A fresh system root and backend root per test, removed afterwards.

#include "tlx_test_tmp.h"
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class oda_TestRoot
{
public:
    oda_TestRoot()
    {
        m_dir = tlx_TestTempDir("tlx-oda-");
        ::setenv("TLX_ROOT", m_dir.c_str(), 1);
        ::setenv("TLX_ODA_BACKEND", (m_dir + "/backend").c_str(), 1);
        std::filesystem::create_directories(m_dir + "/media");
    }
    ~oda_TestRoot()
    {
        ::unsetenv("TLX_ROOT");
        ::unsetenv("TLX_ODA_BACKEND");
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};
