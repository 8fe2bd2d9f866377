#pragma once
// The job's roads through the resource manager's queue: the job asks (GetResources,
// ExchangeResources), waits for AssignResources or ResourceAllocFailed, has the granted medium
// loaded through the resource manager's Load (which drives the library agent) and reports where
// it went, reserves an agent daemon on the granted drive's host and hands it the grant. Nothing
// here picks a drive, a medium or a volume: every one comes from the queue.

#include <omniORB4/CORBA.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "i_bea.h"
#include "i_rm.h"

class peer_MigJob_i;

// A line for the operator: one per queue decision and robot move.
using peer_Note_f = std::function<void(const std::string&)>;

// Home slots by barcode: where an unload puts a medium whose grant names no slot.
using peer_HomeSlots_t = std::map<std::string, std::string>;

// A tape library as the operator describes it: drives by element address (the catalogue's drive
// index) and tapes in their home slots, one data pool of one partition.
struct peer_TapeLibrary
{
    struct Drive
    {
        std::string index; // element address
        std::string url;   // control device on the host
        std::string name;
    };
    struct Tape
    {
        std::string slot;
        std::string barcode;
        std::string volID;      // set by the seeding
        tlx::i_DBKey_t key = 0; // set by the seeding
    };
    std::string library;
    std::string host;
    std::string changer;
    std::vector<Drive> drives;
    std::vector<Tape> tapes;
    std::string partName = "demo";
    std::string poolName = "demo-data";
    uint32_t blockSize = 0;
    std::string partUUID; // set by the seeding
    std::string poolUUID; // set by the seeding
    peer_HomeSlots_t Home() const;
};

// The catalogue through CORBA: library, drives with their hosts, slots, the partition (when the
// resource manager stores one), the data pool (LTO, the library's block size), the tapes in it with
// one volume each. a_libraryAdded runs once the library is stored, before its drives (to
// register the library first, so that the resource manager counts each drive added).
void peer_SeedTapeLibrary(tlx::i_ResourceManager_ptr a_rm, peer_TapeLibrary& a_lib,
                          const peer_Note_f& a_note,
                          const std::function<void()>& a_libraryAdded = nullptr);
// The library registered (StartLA) and inventoried through its agent (its Inventory handed to
// InventoryUpdate), the partition registered: what a job needs before it asks for anything.
// a_agent resolves the library agent once it was started.
void peer_RegisterTapeLibrary(tlx::i_ResourceManager_ptr a_rm, const peer_TapeLibrary& a_lib,
                              const std::function<CORBA::Object_ptr()>& a_agent,
                              const peer_Note_f& a_note);

// Puts the granted medium into the granted drive: what the drive holds goes back to its slot
// (Unload, MediumUnLoaded), then Load and MediumLoaded, all through the resource manager. A grant
// without a load (the medium sits in the drive already) moves nothing.
void peer_PlaceMedium(tlx::i_ResourceManager_ptr a_rm, const tlx::i_Resource_t& a_grant,
                      tlx::i_JobID_t a_jobID, const peer_HomeSlots_t& a_home,
                      const peer_Note_f& a_note);

// Takes every medium of a_home that the catalogue has in a drive back to its home slot.
void peer_UnloadAll(tlx::i_ResourceManager_ptr a_rm, const std::string& a_library,
                    const std::string& a_libHost, tlx::i_JobID_t a_jobID,
                    const peer_HomeSlots_t& a_home, const peer_Note_f& a_note);

// One job's requests to the queue, with its own i_Job servant (a peer_MigJob_i).
class peer_QueueJob
{
public:
    struct Setup
    {
        tlx::i_ResourceManager_var rm;
        PortableServer::POA_var poa;
        tlx::i_JobParams params{};
        // Family of the job's media: a grant without one (a catalogue that learnt 0 from a drive
        // reporting no known density, as tgtd's tapes) is given this one.
        tlx::i_Type_t mediumFamily = 0;
        peer_HomeSlots_t home;
        peer_Note_f note;
        unsigned timeout = 600; // seconds to wait for a grant
        // Why the queue has not granted yet, for the operator (queue position, pool state);
        // noted every noteEvery seconds of a wait and given with a time-out's error.
        std::function<std::string()> waitReason;
        unsigned noteEvery = 10;
    };

    explicit peer_QueueJob(Setup a_setup);
    ~peer_QueueJob();
    peer_QueueJob(const peer_QueueJob&) = delete;
    peer_QueueJob& operator=(const peer_QueueJob&) = delete;

    peer_MigJob_i& Job() { return *m_job; }
    tlx::i_Job_ptr Ref() const { return m_ref.in(); }
    const tlx::i_JobParams& Params() const { return m_setup.params; }
    const Setup& Config() const { return m_setup; }

    // Queues the request and waits for the queue's answer, noting the wait reason while it
    // waits. ResourceAllocFailed raises zyn_Error with the queue's code and its reason; no answer
    // within the timeout cancels the request (CancelGetResource) and raises ie_TIMEOUT with the
    // wait reason.
    tlx::i_ResourceList_t Get(const tlx::i_ResourceList_t& a_request);
    // Exchanges held resources for the queue's next grant: ExchangeResources gives the held ones
    // back (a_held is emptied once it did), then the answer is waited for as in Get.
    tlx::i_ResourceList_t Exchange(tlx::i_ResourceList_t& a_held);
    void Place(const tlx::i_Resource_t& a_grant);
    // From now on the job talks to a_rm (a resource manager started again).
    void Rebind(tlx::i_ResourceManager_ptr a_rm)
    {
        m_setup.rm = tlx::i_ResourceManager::_duplicate(a_rm);
    }
    // Reserves an agent daemon on the grant's drive host for this job.
    tlx::i_BackEndAgent_ptr Reserve(const tlx::i_Resource_t& a_grant);
    tlx::i_BackEndAgent_ptr Agent() const { return m_bea.in(); }
    // Every agent reserved so far (also after its release), for the job's clean-up.
    const std::vector<tlx::i_BackEndAgent_var>& Agents() const { return m_agents; }
    // ReleaseResource of a_held; ReleaseDaemon of the reserved agent.
    void Release(const tlx::i_ResourceList_t& a_held);
    void ReleaseAgent();
    void Note(const std::string& a_line) const;

private:
    tlx::i_ResourceList_t Wait(const char* a_what);

    Setup m_setup;
    peer_MigJob_i* m_job = nullptr;
    tlx::i_Job_var m_ref;
    tlx::i_BackEndAgent_var m_bea;
    std::vector<tlx::i_BackEndAgent_var> m_agents;
    tlx::i_Index_t m_copy = 0;
};

// A medium the job has initialised (the catalogue's volume it wrote).
struct peer_InitTape
{
    std::string barcode;
    tlx::i_DBKey_t mediumKey = 0;
    tlx::i_Index_t volNr = 1;
};

// Initialises each medium through an init job of the queue: the medium named, the drive granted,
// loaded, Init with the catalogue's volume id, pool and partition, opened for writing
// (MediumStatusSet open), and taken back to its home slot.
void peer_InitMedia(peer_QueueJob& a_job, const std::vector<peer_InitTape>& a_tapes,
                    const std::string& a_poolUUID, uint32_t a_blockSize);

// What the migration road did.
struct peer_Migrated
{
    tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
    bool ended = false; // MediumOperationComplete arrived
    double seconds = 0;
    std::vector<tlx::i_Resource_t> grants; // in the order the queue granted them
    std::string why;                       // the job's reason for aborting the agent, if any
};

// The road of one migration: disk and FRI buffers reserved, GetResources for the pool, the grant
// loaded, ReserveDaemon on its host, UseResources, Migrate; each GetNewResources answered with
// ExchangeResources and the next grant loaded the same way; at the end the held grant released
// (the exchanged ones went back with their exchange), the daemon and the buffers given back,
// also when a step failed.
class peer_MigrationRoad
{
public:
    struct Setup
    {
        std::string poolUUID;
        uint64_t bufSize = 0;
        uint64_t friSize = 1 << 20;
        uint32_t blockSize = 0;
    };
    peer_MigrationRoad(peer_QueueJob& a_job, Setup a_setup);
    // Raises zyn_Error when a buffer, the grant or the agent is refused.
    peer_Migrated Run();

private:
    peer_QueueJob& m_job;
    Setup m_setup;
};
