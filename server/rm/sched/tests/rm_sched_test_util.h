/*
 * Stands in for what the job queue depends on, so that a test decides every answer and can inspect
 * what was asked for and given back. The host answers from plain fields which the test fills, and
 * the scripted allocator replays the outcome set in its next field on the resource rows it
 * receives. Resources released through the host are recorded and then passed to the queue, if one
 * is attached, which closes the loop from grant to release. The builder functions supply requests
 * and statuses with uniform defaults, and rm_QueueTest calls the queue's inner steps under the
 * locks it takes for them.
 */
#pragma once
// Test doubles of the scheduling tests: a host with settable answers, a scripted allocator, an
// ORB with an active root POA for job servants, and builders of requests and statuses.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "peer_job.h"
#include "rm_mediumstates.h"
#include "rm_queue.h"
#include "rm_schedhost.h"

// Fill the fields before other threads start. Later access from the test to the catalogue, the
// drives, the failure sets or the release lists has to hold mx, because the methods that use them
// lock it too.
class rm_TestHost : public rm_SchedHost
{
public:
    rm_DBThread* GetDBThread() override { return db; }
    bool IsIEStationLocked() override { return ieLocked; }
    bool IsAutoCfgActive() override { return false; }
    bool IsPoolPerLibraryOn() override { return poolPerLibrary; }
    bool IsCloudStartupComplete() override { return cloudStartupComplete; }
    tlx::i_MediaPool_t SelectMediaPoolbyUUID(const std::string& a_uuid) override
    {
        std::lock_guard<std::mutex> l(mx);
        auto it = pools.find(a_uuid);
        if (it == pools.end())
        {
            // An unknown UUID is an error, not an empty pool, so a test has to enter each pool
            // that gets looked up, such as the "pool-1" that rm_TestRequest puts in its resources.
            throw zyn_Error(100, "no pool " + a_uuid);
        }
        return it->second;
    }
    tlx::i_CloudVolume_t SelectCloudVolumeByPoolKey(int32_t a_poolKey) override
    {
        tlx::i_CloudVolume_t cv{};
        // The volume key reveals which pool was asked for: pool key 3 gives 103.
        cv.cloudVolKey = static_cast<CORBA::ULong>(100 + a_poolKey);
        return cv;
    }
    std::vector<uint32_t> SelectMediumStatusByPool(int32_t) override { return mediumStatus; }
    void CheckFreeMedia(int32_t a_key) override { freeMediaChecks.push_back(a_key); }
    int32_t CountDrivesAvailable(const std::string& a_lib) override
    {
        std::lock_guard<std::mutex> l(mx);
        // Looking with count first keeps operator[] from inserting an entry for a library the test
        // never configured; such a library has 0 drives.
        return drivesAvailable.count(a_lib) ? drivesAvailable[a_lib] : 0;
    }
    bool TryGetDriveHWInfo(std::vector<tlx::i_DriveHWInfo_t>& a_drives) override
    {
        std::lock_guard<std::mutex> l(mx);
        // A scripted failure comes before the drivesConfigured test, so it wins even when no
        // drives are configured. The name to script is the string here, without the "Try" of the
        // method.
        Fail("GetDriveHWInfo");
        // False leaves a_drives untouched, which differs from true with an empty list.
        if (!drivesConfigured)
        {
            return false;
        }
        a_drives = drives;
        return true;
    }
    tlx::i_Medium_t SelectMediumByKey(uint32_t a_key) override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("SelectMediumByKey");
        for (const tlx::i_Medium_t& m : media)
        {
            if (static_cast<uint32_t>(m.mediumKey) == a_key)
            {
                return m;
            }
        }
        throw zyn_Error(100, "no medium with key " + std::to_string(a_key));
    }
    tlx::i_Medium_t SelectMedium(const std::string& a_barcode) override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("SelectMedium");
        for (const tlx::i_Medium_t& m : media)
        {
            if (a_barcode == m.barcode.in())
            {
                return m;
            }
        }
        throw zyn_Error(100, "no medium " + a_barcode);
    }
    tlx::i_MediumVol_t SelectMediumVol(const std::string& a_barcode, uint32_t a_volNr) override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("SelectMediumVol");
        for (const tlx::i_MediumVol_t& v : vols)
        {
            // The volume number alone is not unique across media, so both barcode and number must
            // match.
            if (a_barcode == v.mediumBarcode.in() && static_cast<uint32_t>(v.medVolNr) == a_volNr)
            {
                return v;
            }
        }
        throw zyn_Error(100, "no volume " + a_barcode);
    }
    std::vector<tlx::i_Medium_t> SelectAllMedia() override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("SelectAllMedia");
        return media;
    }
    std::vector<tlx::i_MediumVol_t>
    SelectAllMediumVolByBarcode(const std::string& a_barcode) override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("SelectAllMediumVolByBarcode");
        std::vector<tlx::i_MediumVol_t> out;
        for (const tlx::i_MediumVol_t& v : vols)
        {
            if (a_barcode == v.mediumBarcode.in())
            {
                out.push_back(v);
            }
        }
        // A barcode without volumes gives an empty list, whereas SelectMedium throws for an
        // unknown barcode.
        return out;
    }
    std::vector<tlx::i_MediumVol_t> SelectAllMediumVol() override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("SelectAllMediumVol");
        return vols;
    }
    uint32_t GetLastMedSeqNum() override
    {
        std::lock_guard<std::mutex> l(mx);
        Fail("GetLastMedSeqNum");
        return lastMedSeqNum;
    }
    void ReleaseRedundantResources(const tlx::i_ResourceList_t& a_res) override
    {
        std::lock_guard<std::mutex> l(mx);
        // Only recorded: unlike ReleaseResource, this never calls the queue.
        redundant.push_back(a_res);
    }
    void ReleaseResource(const tlx::i_JobParams& a_jp, const tlx::i_ResourceList_t& a_res) override
    {
        {
            // The inner block gives mx up before the queue is called. std::mutex is not recursive,
            // so a call from the queue back into this host would otherwise block on the same
            // thread.
            std::lock_guard<std::mutex> l(mx);
            released.push_back(a_res);
        }
        if (queue != nullptr)
        {
            // The resources go back before Activate, so whatever it sets going finds them
            // returned.
            queue->ReleaseJobResources(a_jp, a_res);
            queue->Activate();
        }
    }

    std::mutex mx;
    rm_DBThread* db = nullptr;
    rm_Queue* queue = nullptr;
    // Atomic because it is read without mx, which lets a test flip it while another thread asks.
    // It starts as true, so a test that needs the station unlocked must clear it.
    std::atomic<bool> ieLocked{true};
    bool poolPerLibrary = false;
    bool cloudStartupComplete = true;
    std::map<std::string, tlx::i_MediaPool_t> pools;
    std::vector<uint32_t> mediumStatus;
    std::vector<int32_t> freeMediaChecks;
    std::map<std::string, int32_t> drivesAvailable;
    std::vector<tlx::i_ResourceList_t> redundant;
    std::vector<tlx::i_ResourceList_t> released;

    // The catalogue and drive of the operator step, and the reads that fail: an own error for
    // the names in failOwn, another exception for those in failOther.
    bool drivesConfigured = true;
    std::vector<tlx::i_DriveHWInfo_t> drives;
    std::vector<tlx::i_Medium_t> media;
    std::vector<tlx::i_MediumVol_t> vols;
    uint32_t lastMedSeqNum = 0;
    // Entries must equal the string a method passes to Fail, for example "SelectMedium"; a name
    // that matches none has no effect. An entry keeps failing each call until it is removed.
    std::set<std::string> failOwn;
    std::set<std::string> failOther;

private:
    // Callers hold mx here, and the lock guard frees it when the exception leaves them. A name in
    // both sets throws zyn_Error, as failOwn is looked at first.
    void Fail(const std::string& a_what) const
    {
        if (failOwn.count(a_what) != 0)
        {
            throw zyn_Error(ie_RMDB_ERROR, a_what, "scripted failure");
        }
        if (failOther.count(a_what) != 0)
        {
            throw std::runtime_error(a_what + ": scripted failure");
        }
    }
};

// What the scripted database answers.
enum rm_Script_e
{
    scr_GRANT,
    scr_GRANT_TWO,
    scr_NONE,
    // Sets the caller's count to 0 and grants nothing. Only AllocateRecall hands a count on, so
    // for the other calls this equals scr_NONE.
    scr_NEED_LOAD,
    scr_9001,
    scr_9008,
    // Raises the abort flag, which only AllocateMigration hands on; for the other calls this
    // equals scr_NONE.
    scr_ABORT
};

// The script is not used up by a call: next applies to all further calls until the test changes
// it.
class rm_ScriptAllocator : public rm_Allocator
{
public:
    rm_Script_e next = scr_GRANT;
    std::map<int32_t, std::string> libNames; // key -> name, for the granted record
    // Counts calls that reach Answer, including those that then throw. AllocateMagFill and
    // OfflineResCheck do not go through it.
    int calls = 0;
    std::vector<bool> loadedOnlySeen;

    // Common path of the allocation calls. A null a_cnt or a_aborted means that the calling method
    // has no such output.
    void Answer(const rm_LibKeys_t& a_keys, bool a_loadedOnly, rm_ResourceTable_t& a_table,
                uint32_t* a_cnt, bool* a_aborted)
    {
        ++calls;
        loadedOnlySeen.push_back(a_loadedOnly);
        switch (next)
        {
        case scr_9001:
            throw zyn_Error(ie_NO_RESOURCE_FOUND, "scripted 9001");
        case scr_9008:
            throw zyn_Error(ie_RESOURCE_OFFLINE, "scripted 9008");
        case scr_ABORT:
            if (a_aborted != nullptr)
            {
                *a_aborted = true;
            }
            return;
        case scr_NONE:
            return;
        case scr_NEED_LOAD:
            if (a_cnt != nullptr)
            {
                *a_cnt = 0;
            }
            return;
        case scr_GRANT:
        case scr_GRANT_TWO:
        {
            size_t n = (next == scr_GRANT_TWO) ? 2 : 1;
            // The table size bounds the grant, so scr_GRANT_TWO on a single row grants just that
            // row.
            for (size_t i = 0; i < a_table.size() && i < n; ++i)
            {
                a_table[i].resAllocated = true;
                a_table[i].driveKey = 10 + static_cast<int32_t>(i);
                // Rows take the library keys in turn. With keys {1, 2}, row 0 gets drive 10,
                // medium 20 and the name of key 1, row 1 gets drive 11, medium 21 and the name of
                // key 2; with {1} alone both get key 1. A grant therefore needs at least one key,
                // and a key absent from libNames yields an empty name.
                a_table[i].libraryName = libNames[a_keys.at(i % a_keys.size())];
                a_table[i].mediumKey = 20 + static_cast<int32_t>(i);
            }
            return;
        }
        }
    }
    void AllocateRecall(const rm_LibKeys_t& k, bool lo, bool, rm_ResourceTable_t& t, uint32_t& c,
                        bool) override
    {
        Answer(k, lo, t, &c, nullptr);
    }
    void OfflineResCheck(rm_ResourceTable_t&) override
    {
        if (next == scr_9008)
        {
            throw zyn_Error(ie_RESOURCE_OFFLINE, "scripted offline");
        }
    }
    void AllocateMigration(const rm_LibKeys_t& k, bool lo, bool, bool, rm_ResourceTable_t& t,
                           bool& ab, bool& fr) override
    {
        Answer(k, lo, t, nullptr, &ab);
        // Reports the state of the first row after the script ran, so the table needs at least one
        // row. If Answer throws, fr keeps its old value.
        fr = t[0].resAllocated;
    }
    void AllocateAdmin(const rm_LibKeys_t& k, bool lo, rm_ResourceTable_t& t) override
    {
        Answer(k, lo, t, nullptr, nullptr);
    }
    void AllocateMaint(const rm_LibKeys_t& k, rm_ResourceTable_t& t) override
    {
        // This call has no loaded-only choice, so false is what loadedOnlySeen records.
        Answer(k, false, t, nullptr, nullptr);
    }
    void AllocateMagFill(rm_ResourceTable_t& t) override
    {
        // Assigned rather than only set, so any script but scr_GRANT, scr_GRANT_TWO included,
        // clears the flag. The error scripts do not throw here.
        t[0].resAllocated = (next == scr_GRANT);
    }
    // The cloud grants recorded (their cloud volume keys); with failCloudGrant the record fails.
    std::vector<int32_t> cloudGrants;
    bool failCloudGrant = false;
    void RecordCloudGrant(const rm_Resource_t& a_res) override
    {
        // Throws before the push, so cloudGrants holds successful records only.
        if (failCloudGrant)
        {
            throw zyn_Error(ie_RMDB_ERROR, "scripted: grant not recorded");
        }
        cloudGrants.push_back(a_res.cloudVolKey);
    }
    void AllocateInventory(rm_ResourceTable_t& t) override
    {
        rm_LibKeys_t k{1};
        // Answer names a granted row from libNames, so the row's own library is entered under key
        // 1 first; otherwise the grant would overwrite it. The entry remains for later calls.
        libNames[1] = t[0].libraryName;
        Answer(k, false, t, nullptr, nullptr);
        t[0].libraryName = libNames[1];
    }
};

// One ORB for the test program, with its root POA active.
inline PortableServer::POA_ptr rm_TestPOA()
{
    static CORBA::ORB_var s_orb;
    static PortableServer::POA_var s_poa;
    // The first call does the set-up and later ones reuse it. That first call should finish before
    // other threads use this function, as the test itself takes no lock.
    if (CORBA::is_nil(s_orb.in()))
    {
        int argc = 3;
        // Loopback with an empty port leaves the port to the ORB, so test programs running side by
        // side do not compete for a fixed one.
        const char* argv[] = {"rm_sched_test", "-ORBendPoint", "giop:tcp:127.0.0.1:"};
        s_orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
        CORBA::Object_var o = s_orb->resolve_initial_references("RootPOA");
        s_poa = PortableServer::POA::_narrow(o.in());
        PortableServer::POAManager_var m = s_poa->the_POAManager();
        // A POA manager starts in the holding state, where requests wait; without this, calls to
        // the job servants would not be dispatched.
        m->activate();
    }
    // The reference is borrowed from the static: callers must not release it or store it in a _var
    // without duplicating it.
    return s_poa.in();
}

// A job servant, activated; the object reference is kept alongside.
struct rm_TestJob
{
    explicit rm_TestJob(uint64_t a_id)
    {
        tlx::i_JobParams jp{};
        jp.jobID = a_id;
        servant = new peer_Job_i(jp);
        PortableServer::POA_ptr poa = rm_TestPOA();
        PortableServer::ObjectId_var id = poa->activate_object(servant);
        CORBA::Object_var o = poa->id_to_reference(id.in());
        ref = tlx::i_Job::_narrow(o.in());
        oid = id;
        // The POA took its own reference on activation. Dropping the creator's one leaves the POA
        // as owner, so deactivation in the destructor lets the servant go.
        servant->_remove_ref();
    }
    ~rm_TestJob() { rm_TestPOA()->deactivate_object(oid.in()); }
    // Not owned here; use it only while this object lives.
    peer_Job_i* servant;
    tlx::i_Job_var ref;
    PortableServer::ObjectId_var oid;
};

// One maximum and one priority are repeated for all job classes, so a test that needs classes to
// differ must construct the status itself.
inline rm_PartitionStatus rm_TestPartition(const std::string& a_name, uint32_t a_maxDrives = 10,
                                           uint32_t a_classMax = 10, uint32_t a_partPrio = 1,
                                           uint32_t a_classPrio = 1, uint32_t a_maxJobs = 10)
{
    return rm_PartitionStatus(a_name, a_maxDrives, a_classMax, a_classMax, a_classMax, a_classMax,
                              a_classMax, 0, 0, 0, 0, 0, 0, a_partPrio, a_classPrio, a_classPrio,
                              a_classPrio, a_classPrio, a_classPrio, a_classPrio, a_maxJobs, false,
                              "", nullptr);
}

// The agent reference is nil, so these statuses suit tests that make no calls to a library agent.
inline rm_LibraryStatus rm_TestLibrary(int32_t a_key, const std::string& a_name, int32_t a_avail,
                                       int32_t a_classMax = 10, int32_t a_resRecall = 0)
{
    return rm_LibraryStatus(a_key, a_name, a_classMax, a_classMax, a_classMax, a_classMax,
                            a_classMax, a_classMax, a_resRecall, a_avail,
                            tlx::i_LibraryAgent::_nil(), nullptr);
}

inline rm_JobParams rm_TestRequest(uint64_t a_id, tlx::i_JobType_e a_type,
                                   const std::string& a_part, size_t a_resources = 1,
                                   tlx::i_Job_ptr a_job = tlx::i_Job::_nil())
{
    rm_JobParams j;
    j.jobID = a_id;
    // The request gets a reference of its own and the caller keeps a_job; duplicating the default
    // nil gives nil again.
    j.iJob = tlx::i_Job::_duplicate(a_job);
    j.jobType = a_type;
    j.partName = a_part;
    // Whole seconds: requests built in quick succession usually share a start time, so tests of
    // ordering by age should set it themselves.
    j.startTime = time(nullptr);
    for (size_t i = 0; i < a_resources; ++i)
    {
        rm_Resource_t r;
        r.resNum = static_cast<uint32_t>(i);
        r.poolUUID = "pool-1";
        // Numbering restarts for each request: two resources give B0 and B1, and a second request
        // asks for B0 again. Zero resources leave the list empty.
        r.barcode = "B" + std::to_string(i);
        j.m_resources.push_back(r);
    }
    return j;
}

// Access to the queue's private pass for tests.
class rm_QueueTest
{
public:
    // Called with no queue lock held, unlike the helpers below that lock for the step they call.
    static void Pass(rm_Queue& a_q) { a_q.RunPass(); }
    // The step before a pass, and the media memory of a queue on a database thread.
    static void PrepareMemory(rm_Queue& a_q) { a_q.Alloc().PrepareMemory(); }
    static rm_MediumStates& MediumMemory(rm_Queue& a_q)
    {
        // Throws std::bad_cast if the queue runs on another allocator, such as rm_ScriptAllocator.
        return dynamic_cast<rm_DBAllocator&>(a_q.Alloc()).MediumStates();
    }
    static void RecalcLocked(rm_Queue& a_q)
    {
        cmn_MutexLock l(a_q.m_queue_x);
        a_q.Recalc();
    }
    static std::vector<std::pair<int32_t, uint64_t>> Keys(rm_Queue& a_q)
    {
        cmn_MutexLock l(a_q.m_queue_x);
        // Copied under the lock, so the test can compare the keys and job IDs after the queue is
        // free again.
        std::vector<std::pair<int32_t, uint64_t>> v;
        for (const auto& e : *a_q.m_allocQueue_p)
        {
            v.emplace_back(e.first, e.second.jobID);
        }
        return v;
    }
    // One request's allocation as a pass makes it, its job then told (hand-over, failures)
    // without the queue's locks.
    static bool AllocateOne(rm_Queue& a_q, rm_JobParams& a_j, uint32_t a_pass)
    {
        uint32_t c = 1;
        bool granted = false;
        try
        {
            // The lock covers the allocation only; the block ends before the flushes, which must
            // run without it.
            cmn_MutexLock l(a_q.m_params_x);
            granted = a_q.AllocateJobResources(a_j, a_pass, c);
        }
        catch (...)
        {
            // Unwinding has already released m_params_x here. What was collected before the
            // failure is still delivered, in the same order as after success, and then the error
            // goes on to the test.
            a_q.FlushAssigns();
            a_q.FlushTells();
            throw;
        }
        a_q.FlushAssigns();
        a_q.FlushTells();
        return granted;
    }
    // Puts a request under a key of the caller's choice, bypassing the priorities.
    static void Put(rm_Queue& a_q, int32_t a_key, const rm_JobParams& a_j)
    {
        cmn_MutexLock l(a_q.m_queue_x);
        a_q.m_allocQueue_p->emplace(a_key, a_j);
    }
    static void RequiredAction(rm_Queue& a_q)
    {
        cmn_MutexLock l(a_q.m_queue_x);
        a_q.GetRequiredAction();
    }
    static void Reset(rm_Queue& a_q)
    {
        // Takes no lock, so call it between passes, to keep counts of one step out of the next.
        a_q.m_SysState.ResetReleaseCnt();
        a_q.m_actQueueCnt.Reset();
    }
};
