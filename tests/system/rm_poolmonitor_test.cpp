// The pool monitor of the daemon tlx-rm: its passes reach the management-daemon stand-in that
// lives in this test (found by name), a full volume reported over IIOP gives a pass, and Remove
// during a held pass ends the process cleanly once the pass is over.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_mif.h"
#include "peer_script.h"
#include "pf_file.h"
#include "sys_process.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{

const unsigned c_timeout = 120; // seconds; only a hung process reaches it

// Each test gets a private root directory and a management-daemon servant bound in the naming
// service under host "rmhost". Start launches the process against both, and the tests follow its
// passes by counting CheckForJobAborts calls in m_mifScript.
class RmPoolMonitorTest : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_rm_pm.");
        ASSERT_FALSE(m_root.empty());
        m_mif = new peer_MIF_i(m_mifScript);
        m_mifId = RootPoa()->activate_object(m_mif);
        CORBA::Object_var mifRef = RootPoa()->id_to_reference(m_mifId);
        // The entry must exist before Start, and its host name must equal the TLX_HOSTNAME given
        // there, because the process finds the servant by this name alone.
        Bind(ipc_Corba::PathMIF("rmhost"), mifRef);
        zyn_Directories dirs;
        dirs.SetRoot(m_root);
        const std::string mk =
            "mkdir -p '" + std::string(dirs.cfgSys) + "' '" + std::string(dirs.diskbuf) + "'";
        ASSERT_EQ(std::system(mk.c_str()), 0);
        pf_File file;
        cfg_Server().Revert(file, "test");
        file.Write(dirs.cfgSys + "latest");
    }
    void TearDown() override
    {
        // The process handle goes first, as the process was given both the servant and the
        // directory that are taken away next.
        m_host.reset();
        RootPoa()->deactivate_object(m_mifId);
        // Gives back the reference that came with new; the object adapter holds its own until the
        // deactivation is done.
        m_mif->_remove_ref();
        const std::string cmd = "rm -rf '" + m_root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string Output() const
    {
        return sys_ReadFile(m_root + "/rm.out") + sys_ReadFile(m_root + "/rm.err");
    }
    // Polls every 100 ms until the naming entry leads to an object that answers. The result is nil
    // when the process ends or c_timeout passes first. The caller owns the returned reference and
    // takes it in a _var.
    tlx::i_ResourceManager_ptr Start()
    {
        m_host = std::make_unique<sys_Process>(
            TLX_RM_PATH, std::vector<std::string>{"--no-daemon"},
            std::map<std::string, std::string>{{"TLX_ROOT", m_root},
                                               {"TLX_HOSTNAME", "rmhost"},
                                               {"TLX_NAMING", Naming().Corbaloc()},
                                               {"TLX_ORB_ENDPOINT", "giop:tcp:127.0.0.1:"},
                                               {"TLX_RESOLVE_WAIT", "30"}},
            m_root + "/rm.out", m_root + "/rm.err");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (std::chrono::steady_clock::now() < end && m_host->IsRunning())
        {
            try
            {
                CORBA::Object_var obj = Resolve(ipc_Corba::PathRM());
                tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
                // A naming entry alone proves little; this call goes to the process itself, so a
                // true answer comes from a running servant.
                if (!rm->_non_existent())
                {
                    return rm._retn();
                }
            }
            catch (const CORBA::Exception&)
            {
                // not registered or not answering yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return tlx::i_ResourceManager::_nil();
    }
    // Waits until at least a_count passes have been seen since the test began, not a_count further
    // ones. The count is tested before the process state, so a pass that arrived just before the
    // process ended still counts.
    bool WaitPasses(size_t a_count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c_timeout);
        while (m_mifScript.Count("CheckForJobAborts") < a_count)
        {
            if (std::chrono::steady_clock::now() > end || !m_host->IsRunning())
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string m_root;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    PortableServer::ObjectId_var m_mifId;
    std::unique_ptr<sys_Process> m_host;
};

TEST_F(RmPoolMonitorTest, PassesOnStartAndWakeUpAndACleanEndMidPass)
{
    tlx::i_ResourceManager_var rm = Start();
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // Waiting here keeps the start-up pass apart from the next one: with the count at 1, reaching
    // 2 later can be put down to VolumeFull.
    ASSERT_TRUE(WaitPasses(1)) << Output(); // the pass at start-up

    tlx::i_Medium_t m{};
    m.barcode = "PM0001L5";
    m.barcode2 = m.poolUUIDString = m.libraryName = m.slotAddr = m.diskSubsysName = "";
    m.driveName = m.location = m.mediumSerialNo = m.initDriveName = "";
    rm->AddMedium(m);
    tlx::i_MediumVol_t v{};
    // The volume is tied to the medium by this barcode, and VolumeFull below names it by medVolId,
    // so the three texts have to agree.
    v.mediumBarcode = "PM0001L5";
    v.mediumBarcode2 = v.udoID = "";
    v.medVolNr = 1;
    v.medVolId = "PM0001L5-v1";
    rm->AddMediumVol(v);
    rm->VolumeFull("PM0001L5-v1");
    ASSERT_TRUE(WaitPasses(2)) << Output();

    // A held pass: Remove waits for it, then the process ends with 0.
    std::mutex mx;
    // One condition variable serves two flags, both guarded by mx: held tells the test that the
    // pass has arrived, open lets the pass go on. While the callback waits, mx is free, so the
    // test can read one and set the other.
    std::condition_variable cv;
    bool held = false, open = false;
    // The action has to be in place before VolumeFull, or the pass could run through without being
    // held.
    m_mifScript.Next("CheckForJobAborts",
                     [&]
                     {
                         std::unique_lock<std::mutex> l(mx);
                         held = true;
                         cv.notify_all();
                         cv.wait(l, [&] { return open; });
                     });
    rm->VolumeFull("PM0001L5-v1");
    {
        std::unique_lock<std::mutex> l(mx);
        // Remove may be called only once the pass is known to be inside the callback; otherwise
        // the test could end the process before there is a pass to wait for.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(c_timeout), [&] { return held; }))
            << Output();
    }
    // Remove needs a thread of its own because it may block until the pass ends, and this thread
    // has to open the pass. A deferred launch would run it only at removed.wait(), after the pass
    // was opened.
    auto removed = std::async(std::launch::async,
                              [&]
                              {
                                  try
                                  {
                                      rm->Remove();
                                  }
                                  catch (const CORBA::Exception&)
                                  {
                                      // the process may end before its answer is sent
                                  }
                              });
    // Gives Remove time to reach the process. With the pass still held, the process must not have
    // ended by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(m_host->IsRunning());
    {
        std::lock_guard<std::mutex> l(mx);
        open = true;
        cv.notify_all();
    }
    removed.wait();
    // The start value of -1 cannot be mistaken for the clean end, which is 0.
    int status = -1;
    ASSERT_TRUE(m_host->Wait(c_timeout, status)) << Output();
    EXPECT_EQ(status, 0) << Output();
    // One pass at start-up, one for the first VolumeFull and the held one make 3; a further pass
    // after Remove would show here.
    EXPECT_EQ(m_mifScript.Count("CheckForJobAborts"), 3u);
    EXPECT_EQ(Output().find("Could not verify available storage"), std::string::npos) << Output();
}

} // namespace
