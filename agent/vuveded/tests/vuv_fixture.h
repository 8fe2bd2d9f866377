#pragma once
// A private system root for the daemon's code (the library client's test root): the drive
// backend with two ODA drives ("/dev/sdb" and "/dev/sdc", listed in "/dev" as "ODA-sdb" and
// "ODA-sdc"), two cartridges, the stand-in tools, the log directories and a virtual clock.

#include "DiduSystem.h"
#include "oda_backend.h"
#include "oda_paths.h"
#include "odsl_clock.h"
#include "odsl_fixture.h"
#include "vuv_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vuv_test
{
using odsl_test::ID1; // 19 characters, fourth a blank
using odsl_test::ID2;

// The library client's test root, with the daemon's directories besides.
class Root : public odsl_test::Root
{
public:
    Root()
    {
        for (const char* d : {"/etc/opt/tlx", "/var/opt/tlx/log/debug", "/opt/tlx/lbin"})
            std::filesystem::create_directories(Dir() + d);
    }
};

// The stand-in tools and short limits in the library client's settings.
inline void UseStandInTools(int a_mountLimitSeconds, int a_termGraceMs)
{
    Didu::Settings& s = Didu::GetSettings();
    s = Didu::Settings();
    s.mountTool = TLX_FAKE_MOUNT;
    s.umountTool = TLX_FAKE_UMOUNT;
    s.ejectTool = TLX_FAKE_EJECT;
    s.mountLimitSeconds = a_mountLimitSeconds;
    s.termGraceMs = a_termGraceMs;
}

class Drives : public ::testing::Test
{
protected:
    Drives()
    {
        vuv_ResetLastEvent();
        odsl_test::UseClock(&m_clock);
        UseStandInTools(2, 300);
        m_backend.AddDrive("sdb", "DRIVE-SDB");
        m_backend.AddDrive("sdc", "DRIVE-SDC");
        std::ofstream(m_root.Dir() + "/dev/ODA-sdb");
        std::ofstream(m_root.Dir() + "/dev/ODA-sdc");
        m_backend.AddCartridge(ID1, 0xE2, 1000000, "1000000001");
        m_backend.AddCartridge(ID2, 0xE1, 1000000, "2000000002");
    }
    ~Drives() override
    {
        odsl_test::UseClock(nullptr);
        Didu::GetSettings() = Didu::Settings();
        _dbg_.Reset();
    }
    std::string Events() const { return m_root.Read("/var/opt/tlx/log/tlx_oda.log"); }
    std::string ToolLog() const { return m_root.Read("/backend/tools.log"); }
    std::string DriveKey(const std::string& a_drive, const std::string& a_key) const
    {
        auto d = m_backend.Drive(a_drive);
        return d && d->count(a_key) ? d->at(a_key) : std::string();
    }
    std::int64_t Slept() const { return m_clock.SleptSeconds(); }
    std::string MediaDir(const std::string& a_id) const { return oda_MountDir(a_id); }
    int Calls(const std::string& a_drive, const std::string& a_call) const
    {
        const std::string v = DriveKey(a_drive, "calls." + a_call);
        return v.empty() ? 0 : std::stoi(v);
    }
    // A cartridge mounted without the daemon (the backend's record and its directory).
    void MountDirect(const std::string& a_drive, const std::string& a_id)
    {
        const std::string dir = MediaDir(a_id);
        ::mkdir(dir.c_str(), 0755);
        ASSERT_TRUE(m_backend.Mount(a_drive, dir));
    }

    Root m_root;
    oda_Backend m_backend;
    Didu::VirtualSleeper m_clock;
};
} // namespace vuv_test
