#pragma once
// A private system root with the drive backend, two ODA drives ("/dev/ODA-sdb" and
// "/dev/ODA-sdc" below the root), the stand-in tools, a virtual clock and a web API simulator
// whose drive slots are linked crosswise: slot 1001 to sdc, slot 1002 to sdb.

#include "DiduServiceFacade.h"
#include "DiduSystem.h"
#include "oda_backend.h"
#include "oda_paths.h"
#include "odsl_clock.h"
#include "ruz_sim.h"

#include "tlx_test_tmp.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace odsl_test
{
inline const char* const ID1 = "001 CARTRIDGE0001AB"; // 19 characters, fourth a blank
inline const char* const ID2 = "001 CARTRIDGE0002CD";

class Root
{
public:
    Root()
    {
        m_dir = tlx_TestTempDir("tlx-odsl-");
        ::setenv("TLX_ROOT", m_dir.c_str(), 1);
        ::setenv("TLX_ODA_BACKEND", (m_dir + "/backend").c_str(), 1);
        for (const char* d : {"/media", "/dev", "/etc", "/var/opt/tlx/tmp", "/var/log/sony/odaudf"})
            std::filesystem::create_directories(m_dir + d);
    }
    ~Root()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_dir, ec);
        ::unsetenv("TLX_ROOT");
        ::unsetenv("TLX_ODA_BACKEND");
    }
    const std::string& Dir() const { return m_dir; }
    std::string Read(const std::string& a_rel) const
    {
        std::string s;
        oda_ReadFile(m_dir + a_rel, s);
        return s;
    }

private:
    std::string m_dir;
};

class Library : public ::testing::Test
{
protected:
    Library()
    {
        // These are program-wide, so a binding left by an earlier test would otherwise carry over.
        Didu::drive0_id.clear();
        Didu::drive1_id.clear();
        Didu::drive_dev[0].clear();
        Didu::drive_dev[1].clear();
        odsl_test::UseClock(&m_clock);
        Didu::Settings& s = Didu::GetSettings();
        // Back to defaults first, so that a field not set below does not keep an earlier test's
        // value.
        s = Didu::Settings();
        s.mountTool = TLX_FAKE_MOUNT;
        s.umountTool = TLX_FAKE_UMOUNT;
        s.ejectTool = TLX_FAKE_EJECT;
        s.mountLimitSeconds = 2;
        s.termGraceMs = 500;
        s.shortTimeout = 3;
        s.longTimeout = 3;
        m_backend.AddDrive("sdb", "DRIVE-SDB");
        m_backend.AddDrive("sdc", "DRIVE-SDC");
        std::ofstream(m_root.Dir() + "/dev/ODA-sdb");
        std::ofstream(m_root.Dir() + "/dev/ODA-sdc");
        m_backend.AddCartridge(ID1, 0xE2, 1000000, "1000000001");
        m_backend.AddCartridge(ID2, 0xE2, 1000000, "2000000002");
        ruz_Model model;
        model.bins[0].state = ID1;
        model.bins[0].info = "AQIDBA==";
        model.bins[1].state = ID2;
        model.driveDevice[0] = "sdc";
        model.driveDevice[1] = "sdb";
        m_sim = std::make_unique<ruz_Simulator>(model);
        m_sim->Start();
    }
    ~Library() override
    {
        // The facade goes while its simulator still runs, and the clock is taken out of use before
        // m_clock is destroyed.
        m_facade.reset();
        m_sim->Stop();
        odsl_test::UseClock(nullptr);
        Didu::GetSettings() = Didu::Settings();
    }

    // A facade on the simulator; a_mapped: the drive mapping is known (crosswise).
    Didu::DiduServiceFacade& MakeFacade(std::uint32_t a_retries = 3, bool a_mapped = true)
    {
        // A second call replaces the facade, so a reference from an earlier call dangles.
        m_facade = std::make_unique<Didu::DiduServiceFacade>(m_sim->Address(), a_retries, false);
        m_facade->initialize(false);
        if (a_mapped)
        {
            m_facade->drive_name_cache[0] = "sdc";
            m_facade->drive_name_cache[1] = "sdb";
        }
        return *m_facade;
    }
    int Moves() const { return m_sim->Count("/webapi/joperation.php"); }
    std::string ToolLog() const { return m_root.Read("/backend/tools.log"); }

    // Declared first, hence built first and destroyed last: the environment variables are set
    // before m_backend is constructed.
    Root m_root;
    oda_Backend m_backend;
    Didu::VirtualSleeper m_clock;
    std::unique_ptr<ruz_Simulator> m_sim;
    std::unique_ptr<Didu::DiduServiceFacade> m_facade;
};
} // namespace odsl_test
