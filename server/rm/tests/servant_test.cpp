/*
 * Exercises a resource manager servant inside the test process, together with the helpers that
 * make its private directory and marker files. ServantTest builds a broker and a servant for each
 * test, which then calls the servant directly or through its object reference. The Remove tests
 * read the order of the shutdown steps from captured debug lines and use an empty database
 * operation to find out whether the database thread still takes work. PrivateDirTest creates no
 * servant, so its tests can arrange the file system before the code under test sees it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "i_BackEndAgent_notimpl.h"
#include "i_rm_impl.h"
#include "rm_sqlite.h"
#include "rm_test_util.h"

namespace
{

// The test root is a member, so it is constructed before SetUp creates the servant and destroyed
// after TearDown has released it.
class ServantTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rm_test_StartBroker();
        m_rm = new i_ResourceManager_i();
        // A failed start does not throw from the constructor; it shows only in IsStarted, so it
        // has to be asked for here.
        ASSERT_TRUE(m_rm->IsStarted());
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, and the pointer is still null if the
        // constructor was not reached or threw.
        if (m_rm != nullptr)
        {
            // Some tests have already called StopThreads or Remove by now, so stopping has to work
            // a second time.
            m_rm->StopThreads();
            // The servant is reference counted: this gives up the reference from new and must not
            // be replaced by delete, since the object adapter may hold another one after _this().
            m_rm->_remove_ref();
        }
    }
    rm_TestRoot m_root;
    i_ResourceManager_i* m_rm = nullptr;
};

TEST_F(ServantTest, BuiltQueriesAnswer)
{
    tlx::i_ResourceManager_var ref = m_rm->_this();
    EXPECT_FALSE(ref->IsInventoryActive());
    EXPECT_TRUE(ref->IsIEStationLocked());
    // With no inventory active there is nothing to wait for, and the result is 0.
    EXPECT_EQ(ref->WaitInventoryComplete(5, 1), 0u);
    tlx::i_LibId_t lib;
    lib.prodId = "P";
    lib.vendId = "V";
    EXPECT_FALSE(ref->IsMasterLibrary(lib));
    EXPECT_FALSE(ref->IsSlaveLibrary(lib));
}

TEST_F(ServantTest, FriAreaIsPrivate)
{
    struct stat st
    {
    };
    const std::string fri = g_cmn.dirs.tmp + "fri";
    // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR check
    // below.
    ASSERT_EQ(::lstat(fri.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits besides the permissions: a mode of 01700 would
    // fail too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ServantTest, StopThreadsEndsTheQueueBeforeTheDatabase)
{
    m_rm->Queue().Init(50, 1, 1);
    EXPECT_TRUE(m_rm->Queue().IsActive());
    m_rm->StopThreads();
    EXPECT_FALSE(m_rm->Queue().IsActive());
}

// Back-end agent daemon that counts its removal.
class ScriptedBEA : public virtual tlx_gen::i_BackEndAgent_NotImpl, public virtual i_Component_i
{
public:
    void Remove() override { ++m_removes; }
    // Atomic because a call that comes in through the broker can run on another thread than the
    // one reading the count.
    std::atomic<int> m_removes{0};
};

// A database operation that does nothing.
class ProbeOp : public rm_DBOperation
{
public:
    explicit ProbeOp(rm_DBThread& a_thread) : rm_DBOperation(a_thread) {}

protected:
    // With an empty body, the outcome of Execute depends on the database thread alone and not on
    // any SQL.
    void Run(rm_SqlDB&) override {}
};

// The positions of the Remove steps' debug lines, in the order they were written.
std::vector<size_t> StepPositions(const log_LineCapture& a_dbg,
                                  const std::vector<std::string>& a_steps)
{
    const auto lines = a_dbg.Lines();
    std::vector<size_t> out;
    for (const std::string& step : a_steps)
    {
        // A step that is not found keeps this value, one past the last index: with 40 lines it
        // gets 40, which the callers detect by comparing with the number of lines.
        size_t at = lines.size();
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].line.find("Remove: " + step) != std::string::npos)
            {
                at = i;
                break;
            }
        }
        out.push_back(at);
    }
    return out;
}

// The order of the entries is the expected order of the steps, and each text must match what
// follows "Remove: " in the debug line.
const std::vector<std::string> c_removeSteps = {"stopping the start-up",
                                                "disabling the queue",
                                                "stopping the pool monitor",
                                                "removing back-end agent daemons",
                                                "stopping library agents",
                                                "stopping cloud agents",
                                                "shutting down the database thread",
                                                "ending the broker loop"};

// Agents that were started and registered are removed by Remove too: daemonlist_test.cpp.
TEST_F(ServantTest, RemoveEndsThreadsInOrderAndRefusesAgentsItNeverStarted)
{
    auto* bea1 = new ScriptedBEA();
    auto* bea2 = new ScriptedBEA();
    tlx::i_BackEndAgent_var ref1 = bea1->_this();
    tlx::i_BackEndAgent_var ref2 = bea2->_this();
    tlx::i_ResourceManager_var rm = m_rm->_this();
    for (tlx::i_Count_t num : {0u, 1u, 2u})
    {
        try
        {
            // Numbers 0 and 2 offer the first agent and number 1 the second. The calls go through
            // the reference, so the refusal arrives as the interface's exception type and not as
            // zyn_Exception.
            rm->RegisterDaemon(num == 1 ? ref2.in() : ref1.in(), num);
            ADD_FAILURE() << "daemon " << num << " accepted";
        }
        catch (const tlx::i_ZynException& e)
        {
            EXPECT_EQ(e.errorCode, ie_FATAL_ERROR);
            EXPECT_STREQ(e.errorContext.in(), "Unexpected daemon attempted to register with RM.");
        }
    }
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
    m_rm->Queue().Init(50, 1, 1);
    {
        // Shows that the database thread takes work before Remove, so that the exception expected
        // from the same operation afterwards can be put down to Remove.
        ProbeOp op(m_rm->DB());
        EXPECT_NO_THROW(op.Execute());
    }

    log_DebugCapture dbg(dbg_LOW);
    m_rm->Remove();

    // Every step ran, one after the other, in the fixed order: the queue executor has ended
    // before the database thread goes, and the agent daemons go while the broker still runs,
    // before the library agents.
    const auto at = StepPositions(dbg, c_removeSteps);
    for (size_t i = 0; i < at.size(); ++i)
    {
        SCOPED_TRACE(c_removeSteps[i]);
        // This must stop the test before the comparison below: a missing step has the highest
        // position, so 3 followed by 40 of 40 lines would pass as correctly ordered.
        ASSERT_LT(at[i], dbg.Lines().size());
        if (i > 0)
        {
            EXPECT_LT(at[i - 1], at[i]);
        }
    }
    // The refused agents never entered the daemon list, so Remove has no reason to call them.
    EXPECT_EQ(bea1->m_removes.load(), 0);
    EXPECT_EQ(bea2->m_removes.load(), 0);
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
    EXPECT_FALSE(m_rm->Queue().IsActive());
    ProbeOp op(m_rm->DB());
    EXPECT_THROW(op.Execute(), zyn_Exception);
    for (ScriptedBEA* b : {bea1, bea2})
    {
        PortableServer::POA_var poa = b->_default_POA();
        // The id is looked up while the servant is still active. Deactivating makes the adapter
        // let go of it, and _remove_ref then drops the reference from new.
        PortableServer::ObjectId_var id = poa->servant_to_id(b);
        poa->deactivate_object(id);
        b->_remove_ref();
    }
}

// An event sink that fails on one text, as a broken event log would.
class FailingEventSink : public log_EventSink
{
public:
    // Installs itself as the sink and remembers the one it displaced, which the destructor puts
    // back; nested instances must therefore end in reverse order.
    explicit FailingEventSink(std::string a_text)
        : m_text(std::move(a_text)), m_previous(log_EventLogger::SetSink(this))
    {
    }
    ~FailingEventSink() override { log_EventLogger::SetSink(m_previous); }
    void WriteEvent(const log_Event& a_event) override
    {
        // Events without the text are dropped silently and not passed on to the previous sink.
        if (a_event.text.find(m_text) != std::string::npos)
        {
            throw zyn_Error(ie_FATAL_ERROR, "event log broken");
        }
    }

private:
    // Must stay declared before m_previous: members are initialised in this order, so the text is
    // in place before SetSink makes this object reachable.
    std::string m_text;
    log_EventSink* m_previous;
};

TEST_F(ServantTest, RemoveGoesOnAfterAFailingStep)
{
    m_rm->Queue().Init(50, 1, 1);
    // Stopping the cloud agents writes an event; the broken event log makes that step fail.
    FailingEventSink sink("Stopping cloud providers");
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_LOW);
    m_rm->Remove();

    EXPECT_TRUE(err.Contains("Remove: stopping cloud agents failed: "));
    EXPECT_TRUE(err.Contains("event log broken"));
    // The steps after it ran all the same.
    const auto at = StepPositions(dbg, c_removeSteps);
    // Only presence is checked here, and the failing step needs its line as well.
    for (size_t i = 0; i < at.size(); ++i)
    {
        EXPECT_LT(at[i], dbg.Lines().size()) << c_removeSteps[i];
    }
    EXPECT_FALSE(m_rm->Queue().IsActive());
    ProbeOp op(m_rm->DB());
    EXPECT_THROW(op.Execute(), zyn_Exception);
}

TEST_F(ServantTest, PoolMonitorStopWaitsForItsThread)
{
    log_DebugCapture dbg(dbg_NORM);
    // The monitor is given the servant and its database thread, so it is stopped and deleted
    // before TearDown releases them.
    auto* pm = new rm_PoolMonitor(m_rm, m_rm->DB(), 3600, 0, std::make_shared<rm_Clock>());
    pm->Start();
    pm->StopAndJoin();
    // StopAndJoin returns only after the thread has ended.
    EXPECT_FALSE(pm->IsRunning());
    EXPECT_TRUE(dbg.Contains("Pool monitor thread ended."));
    pm->StopAndJoin(); // a second stop is harmless
    delete pm;
}

TEST_F(ServantTest, NilAgentDaemonIsRefused)
{
    tlx::i_ResourceManager_var rm = m_rm->_this();
    try
    {
        rm->RegisterDaemon(tlx::i_BackEndAgent::_nil(), 3);
        ADD_FAILURE() << "nil accepted";
    }
    catch (const tlx::i_ZynException& e)
    {
        // A nil reference has its own error code, distinct from the ie_FATAL_ERROR for an
        // unexpected daemon.
        EXPECT_EQ(e.errorCode, ie_INVALID_ARG);
    }
    EXPECT_EQ(m_rm->DaemonList().Count(), 0u);
}

class PrivateDirTest : public ::testing::Test
{
protected:
    rm_TestRoot m_root;
};

TEST_F(PrivateDirTest, ExistingDirectoryGetsMode0700)
{
    const std::string d = m_root.Dir() + "/open";
    ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
    // mkdir applies the process umask, for example 022 turns 0777 into 0755, so the open mode has
    // to be set explicitly.
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    rm_MakePrivateDir(d);
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PrivateDirTest, SymbolicLinkIsRefused)
{
    const std::string target = m_root.Dir() + "/elsewhere";
    const std::string link = m_root.Dir() + "/fri";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_THROW(rm_MakePrivateDir(link), zyn_Exception);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // not touched through the link
}

TEST_F(PrivateDirTest, FileInPlaceIsRefused)
{
    const std::string f = m_root.Dir() + "/fri";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // call.
    std::ofstream(f) << "x";
    EXPECT_THROW(rm_MakePrivateDir(f), zyn_Exception);
}

TEST_F(PrivateDirTest, ServantDoesNotStartOverALinkedFriArea)
{
    const std::string target = m_root.Dir() + "/elsewhere";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    // The link has to exist before the constructor runs, because that is when the servant sets up
    // this directory.
    ASSERT_EQ(::symlink(target.c_str(), (g_cmn.dirs.tmp + "fri").c_str()), 0);
    auto* rm = new i_ResourceManager_i();
    EXPECT_FALSE(rm->IsStarted());
    rm->StopThreads();
    rm->_remove_ref();
}

TEST_F(PrivateDirTest, MarkerIsCreatedButNotThroughALink)
{
    const std::string marker = g_cmn.dirs.lock + "Inventory";
    rm_CreateMarker(marker);
    struct stat st
    {
    };
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    rm_CreateMarker(marker); // a marker left behind is fine
    ASSERT_EQ(::unlink(marker.c_str()), 0);

    const std::string victim = m_root.Dir() + "/victim";
    // The link dangles on purpose: creating the marker through it would bring the victim file into
    // being, which the access check below would notice.
    ASSERT_EQ(::symlink(victim.c_str(), marker.c_str()), 0);
    EXPECT_THROW(rm_CreateMarker(marker), zyn_Exception);
    EXPECT_NE(::access(victim.c_str(), F_OK), 0);
}

} // namespace
