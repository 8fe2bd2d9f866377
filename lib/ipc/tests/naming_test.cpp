// Naming layout, resolvers, the component servant base and the scripted servant pattern, on a
// real naming service.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <thread>

#include "ipc.h"
#include "peer_script.h"
#include "tlx_naming_fixture.h"

namespace
{

class Naming : public tlx_NamingFixture
{
public:
    static void SetUpTestSuite()
    {
        tlx_NamingFixture::SetUpTestSuite();
        // Without an ORB from the fixture there is nothing to attach to, so Init is left out.
        if (!CORBA::is_nil(Orb()))
            ipc_Corba::Init(false, true, 0, nullptr);
    }
    static void TearDownTestSuite()
    {
        // Undoes the set-up in reverse order: ipc_Corba lets go of the ORB before the fixture ends
        // it.
        ipc_Corba::Detach();
        tlx_NamingFixture::TearDownTestSuite();
    }
};

// A scripted component: every operation records itself and plays the script.
class ScriptedComponent : public i_Component_i
{
public:
    explicit ScriptedComponent(peer_Script& a_script) : m_script(a_script) {}
    char* GetVersion() override
    {
        static const log_FunctionID s_fnID_("GetVersion", "ScriptedComponent", __FILE__, __LINE__);
        return ipc_ServantFrame(
            s_fnID_,
            [&] {
                // Play returns a temporary string that dies with this statement, and the caller of
                // the operation frees the result, so a CORBA copy is handed out. With nothing
                // scripted the answer is "default".
                return CORBA::string_dup(
                    m_script.Play<std::string>("GetVersion", {}, "default").c_str());
            });
    }
    void SetCompletionStatus(tlx::i_CompletionStatus_e a_status) override
    {
        static const log_FunctionID s_fnID_("SetCompletionStatus", "ScriptedComponent", __FILE__,
                                            __LINE__);
        ipc_ServantFrame(s_fnID_,
                         [&] { m_script.Play("SetCompletionStatus", {std::to_string(a_status)}); });
    }

private:
    // Not owned: the script has to outlive the servant, which is why the tests declare it first
    // and deactivate the object before they end.
    peer_Script& m_script;
};

// A registry in memory that takes the place of the naming service, so that a test decides by
// itself which names exist.
class MemoryRegistry : public ipc_NameRegistry
{
public:
    void Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj) override
    {
        // The caller keeps its own reference, so the map stores a duplicate. Binding a path again
        // replaces the entry and releases the old reference.
        m_entries[a_path] = CORBA::Object::_duplicate(a_obj);
    }
    CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path) override
    {
        auto it = m_entries.find(a_path);
        // An unknown path gives nil instead of an exception; a hit gives a new reference that the
        // caller has to release.
        return it == m_entries.end() ? CORBA::Object::_nil()
                                     : CORBA::Object::_duplicate(it->second);
    }
    void Unbind(const std::vector<std::string>& a_path) override { m_entries.erase(a_path); }
    std::map<std::vector<std::string>, CORBA::Object_var> m_entries;
};

} // namespace

TEST_F(Naming, LayoutPaths)
{
    // Host names are lower-cased and their dots become "@", so different spellings of one host
    // lead to the same entry.
    EXPECT_EQ(ipc_Corba::MangleHost("Node1.Example.COM"), "node1@example@com");
    EXPECT_EQ(ipc_Corba::PathLIF("Node1.example", "Host"),
              (std::vector<std::string>{"TLX", "mgr", "node1@example", "lif_Host"}));
    EXPECT_EQ(ipc_Corba::PathRM(), (std::vector<std::string>{"TLX", "rm"}));
    EXPECT_EQ(ipc_Corba::PathPM("h", "part1").back(), "pm_part1");
}

TEST_F(Naming, RegisterAndResolveByRole)
{
    peer_Script script;
    auto* servant = new ScriptedComponent(script);
    PortableServer::ObjectId_var id = RootPoa()->activate_object(servant);
    // Activation gave the POA its own count on the servant. Dropping the creator's count leaves
    // the POA as the owner, and deactivate_object at the end of the test lets the servant go.
    servant->_remove_ref();
    CORBA::Object_var ref = servant->_this();

    ipc_Corba::Register(ipc_Corba::PathLIF("Node1.example", "Korvoline"), ref);
    // The optical daemon's fixed entry, as another process sees it.
    CORBA::Object_var seen = Resolve("TLX/mgr/node1@example/lif_Korvoline");
    EXPECT_TRUE(seen->_is_equivalent(ref));
    // Registered as "Node1.example" and looked up as "node1.example": both mangle to
    // node1@example, so the entry is found.
    CORBA::Object_var got = ipc_Corba::ResolveLIF("node1.example", "Korvoline", false);
    EXPECT_TRUE(got->_is_equivalent(ref));
    EXPECT_TRUE(ipc_Corba::IsValidRef(got));

    ipc_Corba::RegisterRM(ref);
    CORBA::Object_var rm = ipc_Corba::ResolveRM(false);
    EXPECT_FALSE(CORBA::is_nil(rm));

    // With false as the last argument a missing name comes back at once as nil, in contrast to the
    // waiting form, which throws.
    CORBA::Object_var none = ipc_Corba::ResolveMIF("nohost", false);
    EXPECT_TRUE(CORBA::is_nil(none));
    RootPoa()->deactivate_object(id);
}

TEST_F(Naming, WaitingResolveIsBoundedAndSeesLateRegistration)
{
    // The first value is the bound of the wait in seconds: the failing lookup below has to take at
    // least one second.
    ipc_Corba::SetResolveWait(1, 20);
    const auto t0 = std::chrono::steady_clock::now();
    try
    {
        CORBA::Object_var o = ipc_Corba::ResolveSvc("late-host", true);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_IPC_RESOLVE);
    }
    // Shows that the lookup used up its wait and did not give up at the first miss.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    // The bound is now far longer than the 200 ms until the name is registered, so a slow machine
    // does not make the lookup give up early.
    ipc_Corba::SetResolveWait(60, 20);
    peer_Script script;
    auto* servant = new ScriptedComponent(script);
    PortableServer::ObjectId_var id = RootPoa()->activate_object(servant);
    servant->_remove_ref();
    CORBA::Object_var target = servant->_this();
    std::thread late(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ipc_Corba::Register(ipc_Corba::PathSvc("late-host"), target);
        });
    // Starts while the name is still missing and has to pick it up during the wait. The thread
    // uses target by reference, so it is joined before target goes out of scope.
    CORBA::Object_var o = ipc_Corba::ResolveSvc("late-host", true);
    late.join();
    EXPECT_TRUE(o->_is_equivalent(target));
    RootPoa()->deactivate_object(id);
}

TEST_F(Naming, ShutdownEndsAWaitingResolve)
{
    MemoryRegistry mem;
    // The registry is empty, so the lookup cannot succeed and the shutdown is what has to end it.
    // The previous registry is kept, to be put back before mem is destroyed.
    ipc_NameRegistry* old = ipc_Corba::SetRegistry(&mem);
    ipc_Corba::Detach(); // Shutdown must not stop the shared test ORB
    ipc_Corba::SetResolveWait(60, 20);
    std::thread stopper(
        []
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ipc_Corba::Shutdown();
        });
    // The wait may last 60 seconds, but the shutdown comes after about 200 ms and must turn it
    // into an exception.
    EXPECT_THROW(CORBA::Object_var o = ipc_Corba::ResolveKeyCloud(true), zyn_Error);
    stopper.join();
    EXPECT_TRUE(ipc_Corba::IsInShutdown());
    // Restores the state for the tests that follow: first the real registry, then a fresh Detach
    // and Init, after which the shutdown state is cleared.
    ipc_Corba::SetRegistry(old);
    ipc_Corba::Detach();
    ipc_Corba::Init(false, true, 0, nullptr);
    EXPECT_FALSE(ipc_Corba::IsInShutdown());
}

TEST_F(Naming, ScriptedServantRecordsAndAnswers)
{
    peer_Script script;
    auto* servant = new ScriptedComponent(script);
    PortableServer::ObjectId_var id = RootPoa()->activate_object(servant);
    servant->_remove_ref();
    CORBA::Object_var obj = servant->_this();
    tlx::i_Component_var comp = tlx::i_Component::_narrow(obj);

    // Scripted steps are used up in order: the first GetVersion gives "v1", the second throws, and
    // the third finds nothing left and gives the default.
    script.Answer("GetVersion", std::string("v1"));
    script.Throw("GetVersion", zyn_Error(ie_RESOURCE_OFFLINE, "offline", "drive1"));
    CORBA::String_var v = comp->GetVersion();
    EXPECT_STREQ(v.in(), "v1");
    try
    {
        CORBA::String_var v2 = comp->GetVersion();
        FAIL();
    }
    catch (const tlx::i_ZynException& e)
    {
        EXPECT_EQ(e.exType, tlx::et_ZYN_ERROR);
        EXPECT_EQ(e.errorCode, 9008);
        // The detailed text of zyn_Error, its third argument, arrives as errorText.
        EXPECT_STREQ(e.errorText, "drive1");
    }
    CORBA::String_var v3 = comp->GetVersion();
    EXPECT_STREQ(v3.in(), "default");
    comp->SetCompletionStatus(tlx::i_FAILED);
    // The call that threw and the one that fell back to the default are counted too.
    EXPECT_EQ(script.Count("GetVersion"), 3u);
    ASSERT_EQ(script.Calls("SetCompletionStatus").size(), 1u);
    EXPECT_EQ(script.Calls("SetCompletionStatus")[0].args[0], std::to_string(tlx::i_FAILED));
    EXPECT_EQ(script.Pending(), 0u);
    RootPoa()->deactivate_object(id);
}

TEST_F(Naming, ComponentBaseOperations)
{
    // The servant works on this variable through the pointer, so the test sees a remote change
    // directly. It has to outlive the servant.
    tlx::i_CompletionStatus_e status = tlx::i_SUCCEDED;
    auto* servant = new i_Component_i(&status);
    PortableServer::ObjectId_var id = RootPoa()->activate_object(servant);
    servant->_remove_ref();
    CORBA::Object_var obj = servant->_this();
    tlx::i_Component_var comp = tlx::i_Component::_narrow(obj);

    comp->SetCompletionStatus(tlx::i_RESOURCE_ERROR);
    EXPECT_EQ(status, tlx::i_RESOURCE_ERROR);
    EXPECT_EQ(comp->GetCompletionStatus(), tlx::i_RESOURCE_ERROR);
    CORBA::String_var ver = comp->GetVersion();
    EXPECT_GT(strlen(ver.in()), 0u);

    // Places, names the file system cannot take, and control characters are refused.
    const std::string tooLong(NAME_MAX + 1, 'a');
    // Each name must fail with ie_INVALID_ARG and also leave tracing off; a servant that started
    // tracing before it checked the name would pass the first check but not the second.
    for (const std::string& bad :
         {std::string("../etc/passwd"), std::string("/tmp/x"), std::string("a/b"), tooLong,
          std::string("esc\x1b[2Jname"), std::string("tab\tname"), std::string("line\nbreak"),
          std::string("del\x7f")})
    {
        try
        {
            comp->StartDebug(1, bad.c_str(), "", 0);
            ADD_FAILURE() << bad;
        }
        catch (const tlx::i_ZynException& e)
        {
            EXPECT_EQ(e.errorCode, ie_INVALID_ARG) << bad;
        }
        EXPECT_FALSE(g_cmn.dbg.IsActive()) << bad;
    }
    EXPECT_THROW(comp->StartDebug(9, "", "", 0), tlx::i_ZynException);
    EXPECT_FALSE(g_cmn.dbg.IsActive());
    {
        log_DebugCapture cap(0);
        comp->StartDebug(2, "trace.trc", "", 0);
        EXPECT_TRUE(g_cmn.dbg.IsActive());
        EXPECT_EQ(g_cmn.dbg.GetLevel(), 2);
        // The caller supplies just a file name; the servant puts it into the debug directory.
        EXPECT_EQ(g_cmn.dbg.GetFileName(), (g_cmn.dirs.dbg + "trace.trc").Str());
        comp->StopDebug();
        EXPECT_FALSE(g_cmn.dbg.IsActive());
    }
    // Called directly as a C++ object, without activation, so this covers the class and not the
    // broker.
    i_Component_i plain; // constructible without a status variable
    plain.SetCompletionStatus(tlx::i_FAILED);
    EXPECT_EQ(plain.GetCompletionStatus(), tlx::i_FAILED);
    RootPoa()->deactivate_object(id);
}
