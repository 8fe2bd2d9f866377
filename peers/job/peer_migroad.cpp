/*
 * Carries a tape job from an empty catalogue to a finished migration, with each step a call to the
 * resource manager. Seeding writes the catalogue records and registering starts and inventories
 * the library; both must precede a job's first request. A peer_QueueJob then turns the
 * asynchronous queue into blocking calls: it sends a request with its servant's reference and
 * sleeps until the servant has an answer. peer_InitMedia and peer_MigrationRoad build on it in the
 * same order: get a grant, place the tape, reserve an agent, hand it the grant, give everything
 * back. The servant is the meeting point, since grants, refusals, tape changes and completion all
 * arrive there.
 */
#include "peer_migroad.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "cmn.h"
#include "i_la.h"
#include "ipc.h"
#include "peer_migjob.h"
#include "rmdb.h"
#include "zyn_errorcode.h"
#include "zyn_rmcodes.h"

namespace
{

// The reason of a queue's refusal, for the operator.
std::string RefusalText(int a_code)
{
    // Any code outside the three named ones reads as a dropped request; Wait prints the number
    // beside this text, so an unlisted code can still be told apart.
    switch (a_code)
    {
    case ie_NO_RESOURCE_FOUND:
        return "no resource found";
    case ie_RESOURCE_OFFLINE:
        return "the resources are offline";
    case ie_PARTSTATNF:
        return "the partition is not registered";
    default:
        return "the request was dropped";
    }
}

std::string GrantText(const tlx::i_Resource_t& a_r)
{
    return std::string("drive ") + a_r.driveIndex.in() + " on " + a_r.driveHost.in() + ", tape " +
           a_r.barcode.in() + " volume " + std::to_string(a_r.medVolNr);
}

// The queue's calls take a list even for a single resource. The length is set first because a
// CORBA sequence may only be indexed below its length.
tlx::i_ResourceList_t One(const tlx::i_Resource_t& a_r)
{
    tlx::i_ResourceList_t l;
    l.length(1);
    l[0] = a_r;
    return l;
}

// Raises for an unknown barcode instead of returning an empty slot, so a robot move without a
// destination is not requested.
std::string HomeOf(const peer_HomeSlots_t& a_home, const std::string& a_barcode)
{
    const auto it = a_home.find(a_barcode);
    if (it == a_home.end())
        throw zyn_Error(ie_INVALID_ARG, "No home slot of " + a_barcode);
    return it->second;
}

// The move comes first and the catalogue report second: when the robot call raises, MediumUnLoaded
// is not reached and no move is reported that did not succeed.
void Unload(tlx::i_ResourceManager_ptr a_rm, const std::string& a_libHost,
            const std::string& a_library, const std::string& a_drive, const std::string& a_barcode,
            const std::string& a_slot, tlx::i_Type_t a_slotType, tlx::i_JobID_t a_jobID,
            const peer_Note_f& a_note)
{
    a_rm->Unload(a_libHost.c_str(), a_library.c_str(), a_drive.c_str(), a_slot.c_str(), a_slotType,
                 false, a_barcode.c_str(), a_jobID);
    a_rm->MediumUnLoaded(a_library.c_str(), a_barcode.c_str(), a_slot.c_str(), a_slotType);
    if (a_note)
        a_note("tape " + a_barcode + " unloaded from drive " + a_drive + " to slot " + a_slot);
}

// The longest a migration may run before the job gives up waiting for its completion.
const unsigned c_completionWait = 6 * 3600;

} // namespace

// One entry per barcode; if a barcode were listed twice, the later tape's slot would win.
peer_HomeSlots_t peer_TapeLibrary::Home() const
{
    peer_HomeSlots_t home;
    for (const Tape& t : tapes)
        home[t.barcode] = t.slot;
    return home;
}

// Works from the outside in, so that each record names only what was stored before it: library,
// drives, partition, pool, then slot, medium and volume of each tape. The ids and keys made on the
// way are written back into a_lib, which later steps need for their requests.
void peer_SeedTapeLibrary(tlx::i_ResourceManager_ptr a_rm, peer_TapeLibrary& a_lib,
                          const peer_Note_f& a_note, const std::function<void()>& a_libraryAdded)
{
    tlx::i_Library_t lib{};
    lib.libraryName = a_lib.library.c_str();
    lib.host = a_lib.host.c_str();
    lib.controlDevice = a_lib.changer.c_str();
    lib.libraryType = 1; // SCSI: its agent is started through the host's service daemon
    lib.mediaFamily = ::mf_LTO;
    a_rm->AddLibrary(lib);
    if (a_libraryAdded)
        a_libraryAdded();
    for (const peer_TapeLibrary::Drive& d : a_lib.drives)
    {
        tlx::i_Drive_t rec{};
        rec.libraryName = a_lib.library.c_str();
        rec.driveName = d.name.c_str();
        rec.driveIndex = d.index.c_str();
        rec.mediaFamily = ::mf_LTO;
        rec.drivePath = d.url.c_str();
        a_rm->AddDrive(rec);
        // A drive takes two records: the one above describes it within the library, this one says
        // on which host and under which device path it is reached.
        tlx::i_DriveHost_t h{};
        h.host = a_lib.host.c_str();
        h.driveName = d.name.c_str();
        h.controlDevice = d.url.c_str();
        a_rm->AddDriveHost(h);
    }
    // A resource manager that refuses the partition does not stop the seeding. Only its own
    // i_ZynException is tolerated; a communication failure still ends the call.
    try
    {
        tlx::i_Partition_t part{};
        part.partitionName = a_lib.partName.c_str();
        CORBA::String_var uuid = a_rm->AddPartition(part);
        a_lib.partUUID = uuid.in();
    }
    catch (const tlx::i_ZynException& e)
    {
        if (a_note)
            a_note(std::string("partition: not stored by the resource manager (") +
                   e.errorText.in() + ")");
    }
    // Taken before a substitute id is made up: with no stored partition the pool is linked to
    // none, while a_lib still leaves with a non-empty partUUID for the callers.
    const std::string poolPart = a_lib.partUUID;
    if (a_lib.partUUID.empty())
        a_lib.partUUID = cmn_UUID_t::New().ToString();
    tlx::i_MediaPool_t pool{};
    pool.mediaPoolName = a_lib.poolName.c_str();
    pool.mediaPoolType = 1;
    pool.mediaFamily = ::mf_LTO;
    pool.blockSize = a_lib.blockSize;
    pool.numOfVolumes = 1;
    pool.partitionUUIDString = poolPart.c_str();
    a_rm->AddMediaPool(pool);
    // Read only after AddMediaPool, which fills the pool's id into the struct it was given; the
    // media below are tied to the pool through it.
    a_lib.poolUUID = pool.poolUUIDString.in();
    for (peer_TapeLibrary::Tape& t : a_lib.tapes)
    {
        tlx::i_Slot_t s{};
        s.libraryName = a_lib.library.c_str();
        s.slotAddr = t.slot.c_str();
        s.slotType = 2;
        a_rm->AddSlot(s);
        tlx::i_Medium_t m{};
        m.barcode = t.barcode.c_str();
        m.poolUUIDString = a_lib.poolUUID.c_str();
        m.libraryName = a_lib.library.c_str();
        m.slotAddr = t.slot.c_str();
        m.slotType = 2;
        m.mediumType = 31; // LTO: the family the drives take
        m.numOfVolumes = 1;
        m.blockSize = a_lib.blockSize; // the pool's, which the grants carry
        // The key lets a later request name exactly this medium, as peer_InitMedia does through
        // mediumKey.
        t.key = a_rm->AddMedium(m);
        // The volume id is chosen here and stored in the catalogue before anything is on the tape;
        // peer_InitMedia reads it back and has the agent write it.
        t.volID = cmn_UUID_t::New().ToString();
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = t.barcode.c_str();
        v.medVolNr = 1;
        v.medVolId = t.volID.c_str();
        a_rm->AddMediumVol(v);
    }
    if (a_note)
        a_note("catalogue: library " + a_lib.library + ", " + std::to_string(a_lib.drives.size()) +
               " drives, " + std::to_string(a_lib.tapes.size()) + " tapes, pool " + a_lib.poolName);
}

void peer_RegisterTapeLibrary(tlx::i_ResourceManager_ptr a_rm, const peer_TapeLibrary& a_lib,
                              const std::function<CORBA::Object_ptr()>& a_agent,
                              const peer_Note_f& a_note)
{
    tlx::i_Library_t_var lib = a_rm->SelectLibrary(a_lib.library.c_str());
    // Must come before a_agent is called, because the agent can be resolved only once StartLA has
    // started it.
    a_rm->StartLA(lib.in());
    CORBA::Object_var obj = a_agent();
    tlx::i_LibraryAgent_var la = tlx::i_LibraryAgent::_narrow(obj);
    tlx::i_UpdateList_t_var elems = la->Inventory();
    // The agent's element list is passed on unchanged, so the resource manager's view of slots and
    // drives comes from the library itself and not from the seeding.
    a_rm->InventoryUpdate(a_lib.library.c_str(), elems.in());
    CORBA::String_var part = a_rm->RegisterPartition(a_lib.partName.c_str());
    if (a_note)
        a_note("library " + a_lib.library + " registered (StartLA) and inventoried through its " +
               "agent (" + std::to_string(elems->length()) + " elements); partition " +
               a_lib.partName + " registered");
}

void peer_PlaceMedium(tlx::i_ResourceManager_ptr a_rm, const tlx::i_Resource_t& a_grant,
                      tlx::i_JobID_t a_jobID, const peer_HomeSlots_t& a_home,
                      const peer_Note_f& a_note)
{
    if (!a_grant.load)
        return;
    const std::string lib = a_grant.libraryName.in();
    const std::string host = a_grant.libraryHost.in();
    const std::string drive = a_grant.driveIndex.in();
    const std::string out = a_grant.unloadBarcode.in();
    // A drive holds one tape, so the old one has to leave before the load below. An empty
    // unloadBarcode means there is nothing to take out.
    if (!out.empty())
    {
        std::string slot = a_grant.unloadSlotAddr.in();
        tlx::i_Type_t type = a_grant.unloadSlotType;
        // Without a slot in the grant the tape goes to its home slot, and the type is set to 2
        // along with it, the type under which the seeding stores its slots. Address and type must
        // change together.
        if (slot.empty())
        {
            slot = HomeOf(a_home, out);
            type = 2;
        }
        Unload(a_rm, host, lib, drive, out, slot, type, a_jobID, a_note);
    }
    std::string slot = a_grant.loadSlotAddr.in();
    tlx::i_Type_t type = a_grant.loadSlotType;
    if (slot.empty())
    {
        slot = HomeOf(a_home, a_grant.barcode.in());
        type = 2;
    }
    a_rm->Load(host.c_str(), lib.c_str(), slot.c_str(), type, false, drive.c_str(),
               a_grant.barcode.in(), a_jobID);
    // Reported only after Load has returned, for the same reason as in Unload: a failed move must
    // not appear in the catalogue as done.
    a_rm->MediumLoaded(lib.c_str(), a_grant.barcode.in(), drive.c_str(), false);
    if (a_note)
        a_note(std::string("tape ") + a_grant.barcode.in() + " loaded from slot " + slot +
               " into drive " + drive + " (resource manager's Load)");
}

void peer_UnloadAll(tlx::i_ResourceManager_ptr a_rm, const std::string& a_library,
                    const std::string& a_libHost, tlx::i_JobID_t a_jobID,
                    const peer_HomeSlots_t& a_home, const peer_Note_f& a_note)
{
    for (const auto& t : a_home)
    {
        tlx::i_Medium_t_var m = a_rm->SelectMedium(t.first.c_str());
        // An empty drive name means that the catalogue has the tape in no drive, so there is
        // nothing to move.
        if (m->driveName.in()[0] == '\0')
            continue;
        // The medium's record names its drive, but Unload takes the drive index, hence the extra
        // lookup.
        tlx::i_Drive_t_var d = a_rm->SelectDrive(m->driveName.in());
        Unload(a_rm, a_libHost, a_library, d->driveIndex.in(), t.first, t.second, 2, a_jobID,
               a_note);
    }
}

peer_QueueJob::peer_QueueJob(Setup a_setup) : m_setup(std::move(a_setup))
{
    // The servant is reference counted: this object keeps the reference from new until its
    // destructor drops it, and the POA holds its own while the servant is active. Hence a raw
    // pointer, and no delete.
    m_job = new peer_MigJob_i(m_setup.params);
    PortableServer::ObjectId_var oid = m_setup.poa->activate_object(m_job);
    m_ref = m_job->_this();
}

peer_QueueJob::~peer_QueueJob()
{
    try
    {
        // Done while the servant is still active, since the resource manager was given its
        // reference with ReserveDaemon. CORBA failures are swallowed here and below because a
        // destructor must not throw.
        ReleaseAgent();
    }
    catch (const CORBA::Exception&)
    {
        // the resource manager may be gone
    }
    try
    {
        PortableServer::ObjectId_var oid = m_setup.poa->servant_to_id(m_job);
        m_setup.poa->deactivate_object(oid);
    }
    catch (const CORBA::Exception&)
    {
    }
    // Drops the reference from new; the servant goes away once the last holder has let go, which
    // can be later than this line if a call is still running in it.
    m_job->_remove_ref();
}

void peer_QueueJob::Note(const std::string& a_line) const
{
    if (m_setup.note)
        m_setup.note("job " + std::to_string(m_setup.params.jobID) + ": " + a_line);
}

// Sleeps in slices so that the operator hears from a long wait. With a timeout of 25 and noteEvery
// 10 the slices are 10, 10 and 5 seconds, with notes after 10 and 20; the end of the last slice is
// reported as the time-out instead. A timeout of 0 skips the loop and cancels at once.
tlx::i_ResourceList_t peer_QueueJob::Wait(const char* a_what)
{
    Note(std::string(a_what) + " queued");
    tlx::i_ResourceList_t got;
    int code = 0;
    // Asking for the reason is a courtesy to the operator, so a CORBA failure becomes text and
    // cannot end a wait that may still be granted.
    const auto reason = [this]
    {
        try
        {
            return m_setup.waitReason ? m_setup.waitReason() : std::string();
        }
        catch (const CORBA::Exception&)
        {
            return std::string("the resource manager does not answer");
        }
    };
    bool granted = false;
    for (unsigned waited = 0; waited < m_setup.timeout;)
    {
        // At least one second, or a noteEvery of 0 would never advance the loop; at most what is
        // left, which cannot underflow because waited is below the timeout here.
        const unsigned slice = std::min(std::max(m_setup.noteEvery, 1u), m_setup.timeout - waited);
        granted = m_job->WaitAssigned(got, code, slice);
        // WaitAssigned returns false both for a slice that ran out and for a refusal; only a code
        // other than 0 marks the refusal, which ends the wait early.
        if (granted || code != 0)
            break;
        waited += slice;
        if (waited < m_setup.timeout)
        {
            const std::string why = reason();
            Note(std::string("waiting for the queue (") + std::to_string(waited) + " s)" +
                 (why.empty() ? "" : ": " + why));
        }
    }
    if (!granted)
    {
        if (code != 0)
        {
            const std::string why = "the resource manager refused the request: error " +
                                    std::to_string(code) + " (" + RefusalText(code) + ")";
            Note(why);
            throw zyn_Error(code, why);
        }
        // Withdraws the request, so that it does not stay queued for a job that has stopped
        // waiting.
        m_setup.rm->CancelGetResource(m_setup.params.jobID);
        const std::string cause = reason();
        const std::string why = (cause.empty() ? "" : cause + ": ") +
                                "no resource granted within " + std::to_string(m_setup.timeout) +
                                " s; the request was cancelled";
        Note(why);
        throw zyn_Error(ie_TIMEOUT, why);
    }
    for (CORBA::ULong i = 0; i < got.length(); ++i)
    {
        if (got[i].mediumFamily == 0)
            got[i].mediumFamily = m_setup.mediumFamily;
        Note("granted " + GrantText(got[i]));
    }
    return got;
}

tlx::i_ResourceList_t peer_QueueJob::Get(const tlx::i_ResourceList_t& a_request)
{
    // This call only queues the request; the grant or refusal comes back through the servant
    // behind m_ref, where Wait picks it up.
    m_setup.rm->GetResources(m_ref.in(), m_setup.params, a_request);
    return Wait("request");
}

tlx::i_ResourceList_t peer_QueueJob::Exchange(tlx::i_ResourceList_t& a_held)
{
    m_setup.rm->ExchangeResources(m_ref.in(), m_setup.params, a_held);
    // Reached only when the exchange call succeeded. If it raised, a_held is untouched and the
    // caller still has to release it; once it is emptied, a failure in Wait leaves nothing that
    // could be given back twice.
    m_job->Released(a_held);
    a_held.length(0);
    return Wait("exchange");
}

void peer_QueueJob::Place(const tlx::i_Resource_t& a_grant)
{
    peer_PlaceMedium(m_setup.rm.in(), a_grant, m_setup.params.jobID, m_setup.home,
                     [this](const std::string& a_line) { Note(a_line); });
}

tlx::i_BackEndAgent_ptr peer_QueueJob::Reserve(const tlx::i_Resource_t& a_grant)
{
    // One agent serves the job until ReleaseAgent: later grants get the same one and cause no new
    // reservation. The returned pointer is borrowed from m_bea, so callers must not release it.
    if (CORBA::is_nil(m_bea))
    {
        m_bea = m_setup.rm->ReserveDaemon(tlx::i_ZYNBEA, a_grant.driveHost.in(), m_ref.in(),
                                          m_setup.params, a_grant.resNum);
        // ReleaseDaemon identifies the reservation by job and this number, so it is kept from the
        // grant that caused it.
        m_copy = a_grant.resNum;
        m_job->SetAgent(m_bea);
        m_agents.push_back(tlx::i_BackEndAgent::_duplicate(m_bea));
        Note(std::string("agent daemon reserved on ") + a_grant.driveHost.in() + ": " +
             ipc_PeerText(m_bea.in()));
    }
    return m_bea.in();
}

void peer_QueueJob::Release(const tlx::i_ResourceList_t& a_held)
{
    // An empty list is normal here, for instance after an exchange whose next grant never came.
    if (a_held.length() == 0)
        return;
    m_setup.rm->ReleaseResource(m_setup.params, a_held);
    m_job->Released(a_held);
}

void peer_QueueJob::ReleaseAgent()
{
    if (CORBA::is_nil(m_bea))
        return;
    // Cleared before the remote call, so that a second call, such as the destructor's, does
    // nothing even when ReleaseDaemon raised.
    m_bea = tlx::i_BackEndAgent::_nil();
    m_setup.rm->ReleaseDaemon(tlx::i_ZYNBEA, m_setup.params.jobID, m_copy);
}

// Handles one tape at a time, from its own request to its release, while the agent reserved for
// the first tape is reused for the rest and released after the loop.
void peer_InitMedia(peer_QueueJob& a_job, const std::vector<peer_InitTape>& a_tapes,
                    const std::string& a_poolUUID, uint32_t a_blockSize)
{
    tlx::i_ResourceManager_ptr rm = a_job.Config().rm.in();
    for (const peer_InitTape& t : a_tapes)
    {
        tlx::i_Resource_t req{};
        req.resNum = 1;
        req.mediumKey = t.mediumKey;
        req.barcode = t.barcode.c_str();
        req.medVolNr = t.volNr;
        req.mediumFamily = a_job.Config().mediumFamily;
        req.resRequested = true;
        const tlx::i_ResourceList_t got = a_job.Get(One(req));
        // A copy to work on: its volume id is blanked below, while got stays as the queue granted
        // it and is what gets released.
        tlx::i_Resource_t grant = got[0];
        try
        {
            a_job.Place(grant);
            tlx::i_BackEndAgent_ptr bea = a_job.Reserve(grant);
            tlx::i_MediumVol_t_var vol = rm->SelectMediumVol(t.barcode.c_str(), t.volNr);
            grant.medVolId = ""; // nothing on the tape yet to check it against
            bea->UseResources(grant, false);
            tlx::i_VolInfo_t info{};
            info.volNum = t.volNr;
            info.medVolID = vol->medVolId;
            info.poolID = a_poolUUID.c_str();
            info.partID = a_job.Params().partUUID;
            info.blockSize = a_blockSize;
            info.partname = a_job.Params().partName;
            bea->Init(info);
            bea->ReleaseResources();
            // Opened only after Init and ReleaseResources succeeded, so a tape whose
            // initialisation failed is not offered for writing.
            rm->MediumStatusSet(t.barcode.c_str(), rmdb_MEDIUM_OPEN);
            a_job.Note("tape " + t.barcode + " initialised and opened for writing");
            Unload(rm, grant.libraryHost.in(), grant.libraryName.in(), grant.driveIndex.in(),
                   t.barcode, HomeOf(a_job.Config().home, t.barcode), 2, a_job.Params().jobID,
                   [&](const std::string& a_line) { a_job.Note(a_line); });
        }
        catch (...)
        {
            // The grant goes back before the failure is passed on. The agent stays reserved until
            // ReleaseAgent is called, at the latest by the job's destructor.
            a_job.Release(got);
            throw;
        }
        a_job.Release(got);
    }
    a_job.ReleaseAgent();
}

peer_MigrationRoad::peer_MigrationRoad(peer_QueueJob& a_job, Setup a_setup)
    : m_job(a_job), m_setup(std::move(a_setup))
{
}

// Two parties act on the grant: this thread starts the agent and waits for completion, while the
// function given to SetNext exchanges the full tape when the agent asks for another.
peer_Migrated peer_MigrationRoad::Run()
{
    tlx::i_ResourceManager_ptr rm = m_job.Config().rm.in();
    const tlx::i_JobParams& jp = m_job.Params();
    peer_Migrated out;
    if (!rm->ReserveDiskBuffer(jp.jobID, m_setup.bufSize, tlx::job_MIGRATION))
        throw zyn_Error(ie_RM_ALLOC_DISKBUFF, "The disk buffer has no room for " +
                                                  std::to_string(m_setup.bufSize) + " bytes.");
    CORBA::Boolean shouldWait = false;
    if (!rm->ReserveFRIBuffer(m_setup.friSize, shouldWait))
    {
        // giveBack does not exist yet at this point, so the disk buffer already reserved has to be
        // returned by hand.
        rm->ReleaseDiskBuffer(jp.jobID, m_setup.bufSize);
        throw zyn_Error(ie_RM_ALLOC_DISKBUFF, "The FRI buffer has no room for " +
                                                  std::to_string(m_setup.friSize) + " bytes.");
    }
    m_job.Note("disk buffer (" + std::to_string(m_setup.bufSize) + " bytes) and FRI buffer (" +
               std::to_string(m_setup.friSize) + " bytes) reserved");
    // Keeps a tape exchange and the final clean-up from working on held at the same time; giveBack
    // waits for a running exchange and then releases what that one obtained.
    std::mutex heldMx;
    tlx::i_ResourceList_t held;
    auto giveBack = [&]
    {
        std::lock_guard<std::mutex> l(heldMx);
        // Removes the hand-over first, so that no further exchange starts during the clean-up.
        // Then the agent lets go of the drive before the queue gets it back, and the daemon and
        // buffers follow.
        m_job.Job().SetNext(nullptr);
        try
        {
            if (!CORBA::is_nil(m_job.Agent()))
                m_job.Agent()->ReleaseResources();
        }
        catch (const CORBA::Exception&)
        {
            // the agent gave them back itself
        }
        m_job.Release(held);
        held.length(0);
        m_job.ReleaseAgent();
        rm->ReleaseFRIBuffer(m_setup.friSize);
        rm->ReleaseDiskBuffer(jp.jobID, m_setup.bufSize);
        m_job.Note("resources, agent daemon and buffers given back");
    };
    try
    {
        tlx::i_Resource_t req{};
        req.resNum = 1;
        // Names only the pool and no barcode, so the queue chooses the tape, unlike the request in
        // peer_InitMedia.
        req.poolUUID = m_setup.poolUUID.c_str();
        req.blockSize = m_setup.blockSize;
        req.resRequested = true;
        {
            // The wait for the grant happens before the mutex is taken; only the assignment is
            // done under it.
            const tlx::i_ResourceList_t got = m_job.Get(One(req));
            std::lock_guard<std::mutex> l(heldMx);
            held = got;
        }
        m_job.Place(held[0]);
        out.grants.push_back(held[0]);
        tlx::i_BackEndAgent_ptr bea = m_job.Reserve(held[0]);
        // Set before Migrate, because the agent may ask for the next tape as soon as it writes.
        // The function refers to Run's local variables, so it must be removed before Run returns,
        // which giveBack does.
        m_job.Job().SetNext(
            [&]() -> std::optional<tlx::i_Resource_t>
            {
                std::lock_guard<std::mutex> l(heldMx);
                // Nothing is held after an exchange that gave the old tape back but brought no new
                // one; a further request then ends without a tape.
                if (held.length() == 0)
                    return std::nullopt;
                m_job.Note("volume full on " + std::string(held[0].barcode.in()) +
                           ": exchange through the queue");
                try
                {
                    // Exchange empties held before it waits, so if no grant follows, held stays
                    // empty and giveBack has no resource to release.
                    held = m_job.Exchange(held);
                    m_job.Place(held[0]);
                    out.grants.push_back(held[0]);
                }
                catch (const zyn_BaseException& e)
                {
                    // The agent is aborted; the job ends with its completion status.
                    out.why = "no next tape: " + e.GetFriendly();
                    m_job.Note(out.why);
                    return std::nullopt;
                }
                m_job.Note(std::string("the migration goes on on ") + held[0].barcode.in());
                return held[0];
            });
        // Started after the first grant and load, so seconds leaves out the first wait in the
        // queue but includes later exchanges and their waits.
        const auto start = std::chrono::steady_clock::now();
        bea->UseResources(held[0], false);
        bea->Migrate();
        m_job.Note(std::string("migrating to ") + held[0].barcode.in());
        // Blocks for at most 6 * 3600 = 21600 seconds. Running out of time raises nothing: ended
        // is false and the caller has to check it.
        out.ended = m_job.Job().WaitComplete(out.status, c_completionWait);
        out.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    catch (...)
    {
        try
        {
            // A CORBA failure during the clean-up is dropped, so that the caller sees the error
            // that stopped the migration.
            giveBack();
        }
        catch (const CORBA::Exception&)
        {
            // on the way out of a failure already
        }
        throw;
    }
    // Kept outside the try block, since a failure in here would otherwise run the clean-up a
    // second time.
    giveBack();
    return out;
}
