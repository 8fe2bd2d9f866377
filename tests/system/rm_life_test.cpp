// Media lifecycle across processes: the resource manager runs in a process of its own
// (tlx-sys-rmhost) with "L1" registered with a library agent that lives here and is found by
// name; an agent process (tlx-peer-bea --report) sends its volume and medium reports; a client
// (this test) takes a drive into service mode and back. Afterwards the daemon tlx-rm, started
// over the same catalogue, rebuilds the background-recall list and reserves the flagged medium.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cfg_records.h"
#include "cmn.h"
#include "i_la.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_la.h"
#include "peer_mif.h"
#include "peer_script.h"
#include "pf_file.h"
#include "sys_process.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

const unsigned c_timeout = 120; // seconds; only a hung process reaches it
const char* const c_probePath = "TLX/test/rmprobe";

class RmLifeTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_rm_life.");
        ASSERT_FALSE(m_root.empty());
        m_la = new peer_LA_i(m_laScript);
        m_laId = RootPoa()->activate_object(m_la);
        CORBA::Object_var laRef = RootPoa()->id_to_reference(m_laId);
        Bind(ipc_Corba::PathLA("h", "L1"), laRef);
        m_mif = new peer_MIF_i(m_mifScript);
        m_mifId = RootPoa()->activate_object(m_mif);
        CORBA::Object_var mifRef = RootPoa()->id_to_reference(m_mifId);
        Bind(ipc_Corba::PathMIF("rmhost"), mifRef);
    }
    void TearDown() override
    {
        m_host.reset();
        RootPoa()->deactivate_object(m_laId);
        m_la->_remove_ref();
        RootPoa()->deactivate_object(m_mifId);
        m_mif->_remove_ref();
        const std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::map<std::string, std::string> Env() const
    {
        return {{"TLX_ROOT", m_root},
                {"TLX_HOSTNAME", "rmhost"},
                {"TLX_NAMING", Naming().Corbaloc()},
                {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                {"TLX_RESOLVE_WAIT", "30"},
                {"TLX_SYS_RMHOST_LA", "h"}};
    }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/host.out") + sys_ReadFile(m_root + "/host.err") +
               sys_ReadFile(m_root + "/bea.out") + sys_ReadFile(m_root + "/bea.err");
    }
    // Starts a_program and waits until the resource manager (and, for the host, its probe)
    // answers.
    tlx::i_ResourceManager_ptr Start(const std::string& a_program,
                                     const std::vector<std::string>& a_args, bool a_probe)
    {
        m_host = std::make_unique<sys_Process>(a_program, a_args, Env(), m_root + "/host.out",
                                               m_root + "/host.err");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end && m_host->IsRunning())
        {
            try
            {
                if (a_probe)
                {
                    CORBA::Object_var probe = Resolve(c_probePath);
                    m_probe = tlx::i_Component::_narrow(probe);
                }
                CORBA::Object_var obj = Resolve(ipc_Corba::PathRM());
                tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
                if ((!a_probe || !m_probe->_non_existent()) && !rm->_non_existent())
                    return rm._retn();
            }
            catch (const CORBA::Exception&)
            {
                // not registered yet, or not answering yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return tlx::i_ResourceManager::_nil();
    }
    std::string Probe()
    {
        CORBA::String_var v = m_probe->GetVersion();
        return v.in();
    }
    bool RemoveAndWait(tlx::i_ResourceManager_ptr a_rm)
    {
        try
        {
            a_rm->Remove();
        }
        catch (const CORBA::Exception&)
        {
            // the process may end before its answer is sent
        }
        int status = -1;
        EXPECT_TRUE(m_host->Wait(c_timeout, status)) << Output();
        EXPECT_EQ(status, 0) << Output();
        return status == 0;
    }
    // Runs the agent with the report lines; its recorded outcomes.
    std::vector<std::string> Report(const std::vector<std::string>& a_lines)
    {
        const std::string file = m_root + "/reports";
        {
            std::ofstream out(file);
            for (const std::string& l : a_lines)
                out << l << "\n";
        }
        const std::string rec = m_root + "/bea.rec";
        std::remove(rec.c_str());
        sys_Process bea(TLX_PEER_BEA_PATH,
                        {"--never-register", "--report", file, "--record", rec, "1"}, Env(),
                        m_root + "/bea.out", m_root + "/bea.err");
        int status = -1;
        EXPECT_TRUE(bea.Wait(c_timeout, status)) << Output();
        EXPECT_EQ(status, 0) << Output();
        std::vector<std::string> lines;
        std::istringstream in(sys_ReadFile(rec));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    std::string m_root;
    peer_Script m_laScript;
    peer_LA_i* m_la = nullptr;
    PortableServer::ObjectId_var m_laId;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    PortableServer::ObjectId_var m_mifId;
    std::unique_ptr<sys_Process> m_host;
    tlx::i_Component_var m_probe;
};

TEST_F(RmLifeTest, AgentReportsServiceModeAndARestartedResourceManager)
{
    // The system configuration both resource managers read (background-recall limits).
    {
        zyn_Directories dirs;
        dirs.SetRoot(m_root);
        const std::string mk = "mkdir -p '" + std::string(dirs.cfgSys) + "'";
        ASSERT_EQ(std::system(mk.c_str()), 0);
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(dirs.cfgSys + "latest");
    }
    tlx::i_ResourceManager_var rm = Start(TLX_SYS_RMHOST_PATH, {}, true);
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    const std::string start = Probe();
    ASSERT_NE(start.find(" libAvail=1"), std::string::npos) << start;

    // The seeded pool joins the partition, so that its media can be recalled in the background.
    tlx::i_Partition_t_var part = rm->SelectPartition("part1");
    tlx::i_MediaPoolSeq_t_var pools = rm->SelectAllMediaPools();
    ASSERT_EQ(pools->length(), 1u);
    pools[0].partitionUUIDString = part->partitionUUIDString;
    rm->UpdateMediaPool(pools[0]);
    tlx::i_Medium_t_var before = rm->SelectMedium("M0001L5");

    const std::vector<std::string> outcomes = Report(
        {"VolumeUsage M0001L5-v1 -5 4096 1700000000", "VolumeFullEx M0001L5-v1 1700000100",
         "MediumStatusSet M0001L5 0x2000", "MediumStatusSet NOPE 0x4", "SetMediumUnusable NOPE",
         "MediumStatusClear M0001L5 0x2000", "MediumEjected M0001L5",
         "MediumUnLoaded L1 M0001L5 s1 2", "MediumStatusSet M0001L5 0x8000"});
    const std::vector<std::string> expected = {
        "1 report VolumeUsage M0001L5-v1 -5 4096 1700000000 -> ok",
        "1 report VolumeFullEx M0001L5-v1 1700000100 -> ok",
        "1 report MediumStatusSet M0001L5 0x2000 -> ok",
        "1 report MediumStatusSet NOPE 0x4 -> error 100",
        "1 report SetMediumUnusable NOPE -> error 100",
        "1 report MediumStatusClear M0001L5 0x2000 -> ok",
        "1 report MediumEjected M0001L5 -> ok",
        "1 report MediumUnLoaded L1 M0001L5 s1 2 -> ok",
        "1 report MediumStatusSet M0001L5 0x8000 -> ok"};
    EXPECT_EQ(outcomes, expected) << Output();

    tlx::i_MediumVol_t_var vol = rm->SelectMediumVol("M0001L5", 1);
    EXPECT_EQ(vol->volUsed, 0xFFFFFFFBu); // -5, bit for bit
    EXPECT_EQ(vol->endOfData, 4096u);
    EXPECT_EQ(vol->closeTime, 1700000100);
    EXPECT_EQ(vol->status & 0x2u, 0x2u);
    tlx::i_Medium_t_var m = rm->SelectMedium("M0001L5");
    EXPECT_EQ(m->status, before->status | 0x8000u);
    EXPECT_STREQ(m->libraryName.in(), "L1");
    EXPECT_STREQ(m->slotAddr.in(), "s1");

    // Service mode: the loaded medium goes back to its slot through the agent, then the drive
    // is put into service; the library's available drives follow, and come back.
    rm->MediumLoaded("L1", "M0001L5", "1", false);
    rm->DriveStatusSet("D1", 0x20);
    tlx::i_Drive_t_var d = rm->SelectDrive("D1");
    EXPECT_EQ(d->status, 0x24u);
    EXPECT_NE(Probe().find(" libAvail=0"), std::string::npos) << Probe();
    ASSERT_EQ(m_laScript.Calls().size(), 2u);
    EXPECT_EQ(m_laScript.Calls()[0].op, "Unload");
    EXPECT_EQ(m_laScript.Calls()[0].args,
              (std::vector<std::string>{"1", "s1", "2", "0", "M0001L5", "1"}));
    EXPECT_EQ(m_laScript.Calls()[1].op, "ServiceDrive");
    rm->DriveStatusClear("D1", 0x24);
    d = rm->SelectDrive("D1");
    EXPECT_EQ(d->status, 0u);
    EXPECT_NE(Probe().find(" libAvail=1"), std::string::npos) << Probe();

    // The agent fails the unload: 15007 to the client, drive and count as before.
    m_laScript.Throw("Unload", tlx::i_ZynException(tlx::et_ZYN_ERROR, 15001, "robot", "jam", 0));
    try
    {
        rm->DriveStatusSet("D1", 0x10);
        ADD_FAILURE() << "no failure";
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.errorCode, 15007);
    }
    d = rm->SelectDrive("D1");
    EXPECT_EQ(d->status, 0u);
    rm->MediumUnLoaded("L1", "M0001L5", "s1", 2);
    EXPECT_EQ(Probe(), start);
    ASSERT_TRUE(RemoveAndWait(rm));

    // The daemon over the same catalogue: the flagged medium is in the rebuilt list.
    rm = Start(TLX_RM_PATH, {"--no-daemon"}, false);
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // The list is rebuilt just before the management daemon is asked to restart the recalls.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
    while (m_mifScript.Count("RestartBackgroundRecall") == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_mifScript.Count("RestartBackgroundRecall"), 1u) << Output();
    tlx::i_DBKey_t key = 0;
    tlx::i_Index_t volNr = 0;
    EXPECT_FALSE(rm->ReserveBckgrndRecallResource("part1", key, volNr));
    EXPECT_EQ(key, m->mediumKey);
    EXPECT_TRUE(rm->ReserveBckgrndRecallResource("part1", key, volNr)); // nothing left
    EXPECT_EQ(key, 0u);
    rm->ReleaseBckgrndRecallResource("part1", m->mediumKey);
    ASSERT_TRUE(RemoveAndWait(rm));
}

} // namespace
