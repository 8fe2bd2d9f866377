#pragma once
// Shared helpers of the device-layer tests: a relocated system root, scripted tape and disk
// drives, error codes of calls.

#include "bea_volume.h"

#include "cmn.h"
#include "scsi_model.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "tlx_test_tmp.h"
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace bea_test
{

template <class F> int CodeOf(F a_f)
{
    try
    {
        a_f();
    }
    catch (const zyn_BaseException& e)
    {
        return e.GetError();
    }
    return 0;
}

// Every test process works below its own root directory.
class RootEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_dir = tlx_TestTempDir("tlx_bea_test.");
        g_cmn.dirs.SetRoot(m_dir);
        cmn_CreatePath(g_cmn.dirs.fri);
        cmn_CreatePath(g_cmn.dirs.log);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

private:
    std::string m_dir;
};

// Sets an environment variable for the lifetime of the object.
class EnvVar
{
public:
    EnvVar(const std::string& a_name, const std::string& a_value) : m_name(a_name)
    {
        const char* old = std::getenv(a_name.c_str());
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        ::setenv(a_name.c_str(), a_value.c_str(), 1);
    }
    ~EnvVar()
    {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

// A scripted drive "script:<name>" answered by a device model (tape or disk).
template <class Model> struct ScriptedModel
{
    ScriptedModel(const std::string& a_name, const typename Model::Options& a_opt)
        : name(a_name), model(std::make_shared<Model>(a_opt)),
          dev(std::make_shared<scsi_ScriptedDevice>())
    {
        Model::Install(model, *dev);
        scsi_ScriptedDevice::Register(name, dev);
    }
    ~ScriptedModel() { scsi_ScriptedDevice::Unregister(name); }
    std::string ID() const { return "script:" + name; }

    std::string name;
    std::shared_ptr<Model> model;
    std::shared_ptr<scsi_ScriptedDevice> dev;
};
using ScriptedTape = ScriptedModel<scsi_TapeModel>;
using ScriptedDisk = ScriptedModel<scsi_DiskModel>;

// A second-generation UDO cartridge: more than 16 x 297 MB per side.
inline scsi_DiskModel::Options UDO2Options()
{
    scsi_DiskModel::Options o;
    o.sectors = 2600000; // 5,078 MB of 2,048-byte sectors
    return o;
}

// A small MO cartridge (128 MB per side, no medium identification page).
inline scsi_DiskModel::Options MOOptions()
{
    scsi_DiskModel::Options o;
    o.vendor = "FUJITSU";
    o.product = "MCP3130SS";
    o.mediumID.clear();
    return o;
}

inline bea_VolInfo_t NewVolInfo(UInt32_t a_blockSize, UInt32_t a_sysVolNum = 0)
{
    bea_VolInfo_t vi;
    vi.medVolID.Generate();
    vi.poolID.Generate();
    vi.partID.Generate();
    vi.blockSize = a_blockSize;
    vi.sysVolNum = a_sysVolNum;
    return vi;
}

// A full disk buffer for the test's lifetime: no file of this process grows beyond a_bytes (a
// write past it fails with EFBIG, SIGXFSZ ignored). Other processes (tgtd) are not limited. The
// error stream, which a failed write marks broken, is as it was afterwards.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t a_bytes) : m_errBroken(g_cmn.err.IsBroken())
    {
        m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit lim = m_old;
        lim.rlim_cur = a_bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldSignal);
        g_cmn.err.SetBroken(m_errBroken);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    bool m_errBroken;
    rlimit m_old{};
    void (*m_oldSignal)(int) = SIG_DFL;
};

} // namespace bea_test
