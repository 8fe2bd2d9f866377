/*
 * Runs the resource manager servant inside the test process and lets tests steer and observe it.
 * lib_Fixture creates it as lib_RM, whose overrides note calls the servant makes on itself and
 * mostly pass them on to the real code. A test first adds a library with AddLib, then calls Agent,
 * which needs that record, scripts the agent's answers and starts an inventory with Run. lib_Gate
 * and lib_Hold put threads into a known order. TearDown waits for the follow-up threads before it
 * releases the references and scripts they may still use.
 */
#pragma once
// Frame of the library-operation tests: the servant over a fresh catalogue with scripted library
// agents registered in the system state, a management-daemon stand-in for the follow-up threads,
// and hooks that record the servant's calls to itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent_test_util.h"
#include "catalog_test_util.h"
#include "peer_la.h"
#include "peer_mif.h"
#include "rm_agentthread.h"
#include "rm_libops.h"
#include "tlx_alert.h"

// Lets a_count threads through together: each Arrive waits until all have arrived.
class lib_Gate
{
public:
    // Serves one meeting: the count is never set back, so an Arrive after the last expected one
    // passes at once. With a_count 2 the first thread brings it to 1 and waits, the second to 0
    // and wakes it.
    explicit lib_Gate(int a_count) : m_left(a_count) {}
    void Arrive()
    {
        std::unique_lock<std::mutex> l(m_x);
        if (--m_left <= 0)
        {
            m_c.notify_all();
            return;
        }
        // The condition is checked again after each wake-up, so a spurious one does not let a
        // thread through early.
        m_c.wait(l, [this] { return m_left <= 0; });
    }

private:
    std::mutex m_x;
    std::condition_variable m_c;
    // Arrivals still missing, guarded by m_x; it may fall below zero.
    int m_left;
};

// Holds the next call of an agent operation until released: Entered waits for the call to begin.
class lib_Hold
{
public:
    // The hook keeps a pointer to this object, so the hold must live until the held call has left
    // it. Entered and Release are for one use each, as a promise can be set, and its future
    // fetched, only once.
    lib_Hold(peer_Script& a_script, const std::string& a_op)
        : m_latch(m_release.get_future().share())
    {
        a_script.Next(a_op,
                      [this]
                      {
                          // Reported before waiting, so Entered returns while the call is still
                          // held.
                          m_entered.set_value();
                          m_latch.wait();
                      });
    }
    void Entered() { m_entered.get_future().wait(); }
    // May also come before the call begins; the call then passes without stopping.
    void Release() { m_release.set_value(); }

private:
    // Declared before m_latch because the constructor initialises m_latch from it, and members are
    // initialised in the order of declaration.
    std::promise<void> m_release;
    std::shared_future<void> m_latch;
    std::promise<void> m_entered;
};

// One call of InventoryUpdateAll as the servant made it to itself.
struct lib_InventoryCall
{
    // The list as passed in, copied before the run can change it.
    std::vector<std::string> names;
    std::string flags; // physical, enforce, initLAsInv, autoConfig, refreshCache, scan as T/F
};

// Counters and flags are atomic and the two lists sit behind m_x, because calls may come from
// several threads. The std::function hooks have no such guard, so set them before starting the
// calls that use them.
class lib_RM : public agent_RM
{
public:
    // i_Component_i is a virtual base, which the most derived class has to initialise itself.
    lib_RM() : i_Component_i(nullptr) {}

    // Does not call the real verification, so no hardware is touched. The call is noted before
    // m_cfgFailure runs, so it counts even if the hook throws.
    void CfgVerifyHardware(bool a_refreshSCSICache) override
    {
        ++m_cfgVerify;
        m_cfgRefresh = a_refreshSCSICache;
        m_autocfgSeen = IsAutoCfgActive();
        if (m_cfgFailure)
        {
            m_cfgFailure();
        }
    }
    void HandleLAError(const char* a_libName) override
    {
        {
            // The lock ends before the real handler is called: the handler may lead back into
            // another recording override, and m_x is not recursive.
            std::lock_guard<std::mutex> l(m_x);
            m_laErrors.push_back(a_libName);
        }
        i_ResourceManager_i::HandleLAError(a_libName);
    }
    void InventoryUpdateAll(tlx::i_StringList_t& a_libNames, CORBA::Boolean a_physical,
                            CORBA::Boolean a_enforce, CORBA::Boolean a_initLAsInv,
                            CORBA::Boolean a_autoConfig, CORBA::Boolean a_refreshCache,
                            CORBA::Boolean a_scan) override
    {
        lib_InventoryCall c;
        for (CORBA::ULong i = 0; i < a_libNames.length(); ++i)
        {
            c.names.push_back(a_libNames[i].in());
        }
        // Same order as the letters Run takes, so both can be compared directly; physical and scan
        // alone give TFFFFT.
        for (bool b : {a_physical, a_enforce, a_initLAsInv, a_autoConfig, a_refreshCache, a_scan})
        {
            c.flags += b ? "T" : "F";
        }
        {
            std::lock_guard<std::mutex> l(m_x);
            m_inventories.push_back(c);
        }
        // With m_runInventory off the call is recorded and nothing else happens, which lets a test
        // look at the request without its effects.
        if (m_runInventory)
        {
            i_ResourceManager_i::InventoryUpdateAll(a_libNames, a_physical, a_enforce, a_initLAsInv,
                                                    a_autoConfig, a_refreshCache, a_scan);
        }
    }
    void DisableFailedLib(const std::string& a_libName, bool a_notUnload) override
    {
        ++m_disables;
        // Has to be asked here, on the calling thread, since the lock is checked per thread.
        if (!rm_InventoryLock::HeldByThisThread())
        {
            ++m_disablesUnlocked;
        }
        if (m_onDisable)
        {
            // Runs before the real disabling; if it throws, the library is not disabled.
            m_onDisable();
        }
        i_ResourceManager_i::DisableFailedLib(a_libName, a_notUnload);
    }
    tlx::i_MediumSeq_t* SelectAllMedia() override
    {
        // The failure is raised within ipc_ServantFrame, as one of a servant operation, instead of
        // being thrown directly from the override.
        if (m_failMediaList)
        {
            rm_OP_ID_m(SelectAllMedia);
            return ipc_ServantFrame(s_fnID_,
                                    []() -> tlx::i_MediumSeq_t*
                                    { throw zyn_Error(ie_RMDB_ERROR, "media not readable"); });
        }
        return i_ResourceManager_i::SelectAllMedia();
    }
    void CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated) override
    {
        // Counted on entry, so a wake shows even if the real check then finds nothing to do.
        ++m_poolWakes;
        i_ResourceManager_i::CheckFreeMedia(a_mediaAllocated);
    }
    // Returns a copy made under the lock, so the caller can walk through it while other threads
    // add to the original.
    std::vector<std::string> LAErrors()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_laErrors;
    }
    std::vector<lib_InventoryCall> Inventories()
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_inventories;
    }

    std::atomic<int> m_cfgVerify{0};
    std::atomic<bool> m_cfgRefresh{false};
    // Whether automatic configuration was marked active during the latest CfgVerifyHardware.
    std::atomic<bool> m_autocfgSeen{false};
    std::function<void()> m_cfgFailure;
    std::atomic<bool> m_runInventory{true};
    std::atomic<int> m_disables{0};
    // Calls of DisableFailedLib made without the inventory lock; tests expect zero.
    std::atomic<int> m_disablesUnlocked{0};
    std::function<void()> m_onDisable;
    std::atomic<bool> m_failMediaList{false};
    std::atomic<int> m_poolWakes{0};

private:
    std::mutex m_x;
    std::vector<std::string> m_laErrors;
    std::vector<lib_InventoryCall> m_inventories;
};

// One scripted agent per library, bound in the naming registry and registered in the system state.
struct lib_Agent
{
    // The servant is built on this script, so it has to outlive the servant.
    peer_Script script;
    // Not owned here; the servant is handed to Own of the fixture.
    peer_LA_i* servant = nullptr;
    tlx::i_LibraryAgent_var ref;
};

class lib_Fixture : public agent_Fixture
{
public:
    // Library records carry this host and Agent binds under it; the two must agree for an agent to
    // be found.
    static constexpr const char* c_host = "libhost";

    void SetUp() override
    {
        // The configuration file, the broker and the registry are set up before the servant is
        // created, since it starts in its constructor's wake and is checked just below.
        cfg_Server cfg;
        pf_File file;
        cfg.Revert(file, "test");
        cmn_CreatePath(g_cmn.dirs.cfgSys, 0755);
        file.Write(g_cmn.dirs.cfgSys + "latest");
        rm_test_StartBroker();
        ipc_Corba::Init(false, false, 0, nullptr);
        ipc_Corba::SetResolveWait(2, 10);
        m_previous = ipc_Corba::SetRegistry(&m_registry);
        // Copied before a test changes operMode, runMode or isKVL in the process-wide settings.
        m_saved = g_cmn.envVar;
        m_lib = new lib_RM();
        // The same object twice: m_rm for the base fixture, m_lib for access to the counters and
        // hooks.
        m_rm = m_lib;
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        m_mif = Own(new peer_MIF_i(m_mifScript));
        CORBA::Object_var mif = m_mif->_this();
        // Bound under the name of this host and not under c_host.
        m_registry.Bind(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);
    }
    void TearDown() override
    {
        // Follow-up threads of the inventories end before the peers and the servant go.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Bounded, so that a follow-up thread that hangs fails the check below instead of stopping
        // the test program.
        while (rm_AgentThread::Alive() > 0 && std::chrono::steady_clock::now() < end)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(rm_AgentThread::Alive(), 0);
        m_ref = tlx::i_ResourceManager::_nil();
        for (auto& a : m_agents)
        {
            a.second->ref = tlx::i_LibraryAgent::_nil();
        }
        agent_Fixture::TearDown();
        // Comes after the base TearDown, because the scripts in m_agents were given to the
        // servants.
        m_agents.clear();
    }
    // A library of the catalogue on c_host with drives "<lib>_D<i>" (indexes "256"...) and
    // storage slots "1024"... .
    tlx::i_Library_t AddLib(const std::string& a_name, int a_drives, int a_slots,
                            const std::string& a_vendor = "IBM")
    {
        tlx::i_Library_t l = cat_Library(a_name);
        l.host = c_host;
        l.vendorID = a_vendor.c_str();
        // The library goes in first, as its drives and slots refer to it by name.
        m_rm->AddLibrary(l);
        // For example, AddLib("L1", 2, 4) makes L1_D0 at 256, L1_D1 at 257 and the slots 1024 to
        // 1027.
        for (int i = 0; i < a_drives; ++i)
        {
            tlx::i_Drive_t d =
                cat_Drive(a_name + "_D" + std::to_string(i), a_name, std::to_string(256 + i));
            m_rm->AddDrive(d);
        }
        for (int i = 0; i < a_slots; ++i)
        {
            tlx::i_Slot_t s{};
            s.libraryName = a_name.c_str();
            s.slotAddr = std::to_string(1024 + i).c_str();
            s.slotType = 2;
            m_rm->AddSlot(s);
        }
        // A copy of the record; changes to it take effect only when a test writes it back with
        // UpdateLibrary.
        return l;
    }
    // A medium of the library at home in a_slot ("" for no library).
    void AddMedium(const std::string& a_barcode, const std::string& a_lib,
                   const std::string& a_slot, const std::string& a_drive = "", int32_t a_type = 31)
    {
        tlx::i_Medium_t m{};
        m.barcode = a_barcode.c_str();
        // Set explicitly because a CORBA string must not be null, even where the test has no value
        // for it.
        m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = m.initDriveName = "";
        m.poolUUIDString = "";
        m.libraryName = a_lib.c_str();
        m.slotAddr = a_slot.c_str();
        m.slotType = 2;
        m.driveName = a_drive.c_str();
        m.mediumType = a_type;
        m_rm->AddMedium(m);
    }
    // The library's agent: bound in the registry (VerifyLibraryAgents finds it) and registered.
    lib_Agent& Agent(const std::string& a_lib)
    {
        // Creates an empty entry for a new name; later calls for the same library return the agent
        // made the first time.
        auto& a = m_agents[a_lib];
        if (!a)
        {
            a = std::make_unique<lib_Agent>();
            a->servant = Own(new peer_LA_i(a->script));
            a->ref = a->servant->_this();
            m_registry.Bind(ipc_Corba::PathLA(c_host, a_lib), a->ref.in());
            // The library must already be in the catalogue, as its record is needed for the
            // registration.
            tlx::i_Library_t_var rec = m_rm->SelectLibrary(a_lib.c_str());
            m_rm->RegisterLibrary(rec.in(), a->ref.in());
        }
        return *a;
    }
    static tlx::i_SlotUpdate_t Elem(int32_t a_type, const std::string& a_addr,
                                    const std::string& a_barcode)
    {
        tlx::i_SlotUpdate_t u{};
        u.type = a_type;
        u.slot = a_addr.c_str();
        // Derived from the barcode, so a full element whose barcode could not be read cannot be
        // built with this helper.
        u.isFull = !a_barcode.empty();
        u.barcode = a_barcode.c_str();
        u.library = "";
        u.barcode2 = "";
        u.serialNum = "";
        return u;
    }
    static tlx::i_UpdateList_t Elems(const std::vector<tlx::i_SlotUpdate_t>& a_elems)
    {
        tlx::i_UpdateList_t l;
        // The sequence needs its length before its elements may be assigned.
        l.length(static_cast<CORBA::ULong>(a_elems.size()));
        for (CORBA::ULong i = 0; i < l.length(); ++i)
        {
            l[i] = a_elems[i];
        }
        return l;
    }
    // InventoryUpdateAll through the interface with (physical, enforce, initLAsInv, autoConfig,
    // refreshCache, scan); the error code (-1: none) and the list it gave back.
    int Run(std::vector<std::string>& a_names, const std::string& a_flags,
            std::string* a_text = nullptr)
    {
        tlx::i_StringList_t names;
        names.length(static_cast<CORBA::ULong>(a_names.size()));
        for (CORBA::ULong i = 0; i < names.length(); ++i)
        {
            names[i] = a_names[i].c_str();
        }
        // Six letters are needed, as at() throws on a shorter text; anything but T counts as off.
        auto f = [&](size_t i) { return a_flags.at(i) == 'T'; };
        const int code = cat_CodeOf(
            [&] { m_ref->InventoryUpdateAll(names, f(0), f(1), f(2), f(3), f(4), f(5)); }, a_text);
        // The caller's list is refilled after a failed call as well, so a test can see what the
        // call left in it.
        a_names.clear();
        for (CORBA::ULong i = 0; i < names.length(); ++i)
        {
            a_names.push_back(names[i].in());
        }
        return code;
    }
    int Run(const std::string& a_flags, std::string* a_text = nullptr)
    {
        std::vector<std::string> names;
        return Run(names, a_flags, a_text);
    }
    tlx::i_Medium_t_var Medium(const std::string& a_barcode)
    {
        // Reads the catalogue anew at each call; the result is a snapshot that does not follow
        // later changes.
        return m_rm->SelectMedium(a_barcode.c_str());
    }
    uint32_t LibStatus(const char* a_lib)
    {
        tlx::i_Library_t_var l = m_rm->SelectLibrary(a_lib);
        return l->status;
    }
    uint32_t DriveStatus(const char* a_drive)
    {
        tlx::i_Drive_t_var d = m_rm->SelectDrive(a_drive);
        return d->status;
    }
    // The agent's calls as "Op a b c".
    static std::vector<std::string> Lines(const peer_Script& a_script)
    {
        std::vector<std::string> out;
        for (const auto& c : a_script.Calls())
        {
            // A call BarcodeRescan with the argument true becomes "BarcodeRescan true".
            std::string l = c.op;
            for (const auto& a : c.args)
            {
                l += " " + a;
            }
            out.push_back(l);
        }
        return out;
    }

    lib_RM* m_lib = nullptr;
    tlx::i_ResourceManager_var m_ref;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    std::map<std::string, std::unique_ptr<lib_Agent>> m_agents;
    tlx_Alert::AlertCapture m_alerts;
};
