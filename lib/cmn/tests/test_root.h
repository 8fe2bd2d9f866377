/*
 * Gives a test its own directory tree by redirecting the global g_cmn, so two live objects would
 * compete for the same paths.
 */
#pragma once

#include <cstdlib>
#include <string>

#include "cmn.h"
#include "tlx_test_tmp.h"

// A temporary root with the system's directories; g_cmn points there while it lives.
class cmn_TestRoot
{
public:
    cmn_TestRoot()
    {
        m_dir = tlx_TestTempDir("tlx_cmn_test.");
        // Must come before the cmn_CreatePath calls, which take their paths from g_cmn.dirs.
        g_cmn.dirs.SetRoot(m_dir);
        cmn_CreatePath(g_cmn.dirs.log);
        cmn_CreatePath(g_cmn.dirs.dbg);
        cmn_CreatePath(g_cmn.dirs.lock);
        cmn_CreatePath(g_cmn.dirs.tmp);
    }
    ~cmn_TestRoot()
    {
        // Goes back to "/", not to a root set earlier.
        g_cmn.dirs.SetRoot("/");
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (std::system(cmd.c_str()) != 0)
        {
        }
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};
