/*
 * Keeps the table of back-end agent processes, starts new ones through a host's service daemon and
 * lends them to jobs. A reservation takes an available agent or starts one and waits until that
 * process registers; a release makes it available again. An agent's number is its index in the
 * list, so single entries are not taken out. The reservation lock comes before the registration
 * lock, which guards the list and the condition that registrations signal. With a database set,
 * changes are recorded too, so that agents of an earlier run can be adopted and settled.
 */
#include "rm_daemonlist.h"

#include "ipc_access.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "ipc.h"
#include "ipc_convert.h"
#include "rm_askpeer.h"

const char* const rm_Daemon::s_className = "rm_Daemon";
const char* const rm_DaemonList::s_className = "rm_DaemonList";

namespace
{

// A failed start of an agent: error-stream line and error event; call inside a catch block of
// zyn_Exception, which then passes on.
void StartFailed(const zyn_Exception& a_e)
{
    log_FUNC_m(StartFailed);
    log_ERR_m(log_ERROR, "Caught error when starting daemon." << std::endl << a_e);
    log_WriteEvent(evt_ERROR, "Problems with daemon (" + a_e.GetFriendly() + ").");
}

// The text of a shutdown refusal.
const char* const c_closed = "Resource manager is shutting down: no back-end agent daemon is "
                             "reserved or registered.";

} // namespace

// True just for failures that show the peer's process has ended. OBJECT_NOT_EXIST means that
// something answers at the address but does not know the object. A TRANSIENT counts if it is a
// failed connect that came back in under a second from an address on this host: a refusal after 5
// ms qualifies, the same failure after 1.5 s or from another host does not.
bool rm_KnownGone(CORBA::Object_ptr a_ref, const CORBA::SystemException& a_e,
                  std::chrono::steady_clock::duration a_took)
{
    if (CORBA::OBJECT_NOT_EXIST::_downcast(&a_e) != nullptr)
    {
        return true;
    }
    if (CORBA::TRANSIENT::_downcast(&a_e) == nullptr ||
        a_e.minor() != omni::TRANSIENT_ConnectFailed || a_took >= std::chrono::seconds(1))
    {
        return false;
    }
    // The broker does not tell a refusal from an unreachable network; on this host only a
    // refusal fails at once.
    const std::string peer = ipc_PeerText(a_ref);
    // The address is what follows " at " in the peer text; adding 4 skips those four characters.
    // Without the marker the host stays empty and the answer is false.
    const size_t at = peer.find(" at ");
    const std::string host = at == std::string::npos ? "" : ipc_AddressHost(peer.substr(at + 4));
    return !host.empty() && ipc_HostIsLocal(host);
}

// strtoul gives 0 for text that does not start with a number, so an unset variable, an unreadable
// one and "0" all end in the default of 10000 ms. "2500" gives 2500.
CORBA::ULong rm_ProbeTimeoutMs()
{
    const std::string v = cmn_GetEnvVariable("TLX_CORBA_PROBE_TIMEOUT");
    const unsigned long ms = v.empty() ? 0 : std::strtoul(v.c_str(), nullptr, 10);
    return ms == 0 ? 10000 : static_cast<CORBA::ULong>(ms);
}

// Asks the agent for its unique id and compares it with the one its number calls for, "TLX:BEA:3"
// for number 3. True stands for a nil reference, another id, or a failure that rm_KnownGone
// accepts. A time-out or an unclear failure gives false, so callers treat a silent agent as one
// that still runs.
bool rm_AgentGone(tlx::i_BackEndAgent_ptr a_ref, uint32_t a_num, CORBA::ULong a_timeoutMs)
{
    log_FUNC_m(rm_AgentGone);
    if (CORBA::is_nil(a_ref))
    {
        return true;
    }
    // Both variables live outside the lambda because AskPeer reads ref after the call has failed,
    // and probe must still own the object by then.
    tlx::i_BackEndAgent_var probe;
    CORBA::Object_ptr ref = CORBA::Object::_nil();
    const Known known =
        AskPeer("Daemon (" + std::to_string(a_num) + ")", ref,
                [&]
                {
                    // A proxy of its own carries the short time-out; the list's reference keeps its
                    // own.
                    CORBA::String_var ior = ipc_Corba::Singleton()->object_to_string(a_ref);
                    CORBA::Object_var obj = ipc_Corba::Singleton()->string_to_object(ior.in());
                    // An unchecked narrow makes no remote call. A checked one could ask the peer
                    // for its type before the short time-out is set.
                    probe = tlx::i_BackEndAgent::_unchecked_narrow(obj);
                    ref = probe.in();
                    omniORB::setClientCallTimeout(probe, a_timeoutMs);
                    CORBA::String_var id = probe->GetUniqueID();
                    return "TLX:BEA:" + std::to_string(a_num) != id.in() ? k_GONE : k_ALIVE;
                });
    return known == k_GONE;
}

// Returns a reference the caller must release. A nil result becomes an exception, so the caller
// need not test for it.
tlx::i_Service_ptr rm_Daemon::FindService(const std::string& a_hostname)
{
    log_FUNC_CLS_m(rm_Daemon, FindService);
    try
    {
        CORBA::Object_var obj = ipc_Corba::ResolveSvc(a_hostname, true);
        tlx::i_Service_var svc = ipc_CALL_m(tlx::i_Service::_narrow(obj));
        if (CORBA::is_nil(svc))
        {
            throw zyn_Error(ie_IPC_RESOLVE, "Service daemon not found on host " + a_hostname + ".");
        }
        return svc._retn();
    }
    catch (const zyn_Exception& e)
    {
        StartFailed(e);
        throw;
    }
}

// Has the service daemon start the process but does not wait for it: the object has no reference
// and stays rm_DAEMON_UNKNOWN until the process registers. If the constructor throws there is no
// object, so the list must take the pointer after it has returned.
rm_Daemon::rm_Daemon(tlx::i_Binaries_e a_binary, const std::string& a_hostname,
                     uint32_t a_daemonNum, tlx::i_Service_ptr a_service)
    : m_num(a_daemonNum), m_binary(a_binary), m_hostname(a_hostname),
      m_daemon(tlx::i_BackEndAgent::_nil()), m_status(rm_DAEMON_UNKNOWN), m_jobID(0), m_resNum(0)
{
    log_FUNC_CLS_m(rm_Daemon, rm_Daemon);
    try
    {
        const std::string num = cmn_Num2Str(m_num, false);
        if (m_binary != tlx::i_ZYNBEA)
        {
            throw zyn_Error(ie_FATAL_ERROR,
                            "Cannot start binary (ID=" + cmn_Num2Str(static_cast<int>(m_binary)) +
                                ") as a daemon.",
                            false);
        }
        tlx::i_StringList_t args;
        args.length(1);
        // The sequence element takes over the pointer and frees it later, hence the copy made with
        // string_dup.
        args[0] = CORBA::string_dup(num.c_str());
        // Broker exceptions and the service daemon's own exception pass on unchanged.
        ipc_ForgetLastCallPeer();
        // The peer of the last call was forgotten just before, so the address read next belongs to
        // this call or is empty, and is not left over from an earlier one. CallerIsOnHost compares
        // registering processes with it.
        a_service->Execute(tlx::i_ZYNBEA, args);
        m_startAddress = ipc_AddressHost(ipc_LastCallPeer());
        m_started = true;
    }
    catch (const zyn_Exception& e)
    {
        StartFailed(e);
        throw;
    }
}

// Takes over an agent of an earlier run. One that answered is reserved at once for its job and
// resource. One that did not is marked unanswered but keeps the recorded job and resource, because
// a release for them may arrive before the agent is heard from.
rm_Daemon::rm_Daemon(tlx::i_Binaries_e a_binary, const std::string& a_hostname,
                     uint32_t a_daemonNum, tlx::i_BackEndAgent_ptr a_daemon,
                     const std::string& a_ior, uint64_t a_jobID, uint32_t a_resNum, bool a_answered)
    : m_num(a_daemonNum), m_binary(a_binary), m_hostname(a_hostname),
      m_daemon(tlx::i_BackEndAgent::_duplicate(a_daemon)), m_ior(a_ior),
      m_status(a_answered ? rm_DAEMON_RESERVED : rm_DAEMON_UNKNOWN), m_jobID(a_jobID),
      m_resNum(a_resNum), m_unanswered(!a_answered)
{
}

// A placeholder without process or reference, used by Adopt to fill gaps in the numbers. Reserve
// passes it over while its status is unknown, yet a process of that number may still register and
// make it available.
rm_Daemon::rm_Daemon(tlx::i_Binaries_e a_binary, const std::string& a_hostname,
                     uint32_t a_daemonNum)
    : m_num(a_daemonNum), m_binary(a_binary), m_hostname(a_hostname),
      m_daemon(tlx::i_BackEndAgent::_nil()), m_status(rm_DAEMON_UNKNOWN), m_jobID(0), m_resNum(0)
{
}

// Judges by the connection whether the calling process runs on this daemon's host. A caller that
// is not remote passes, and a remote one without a known address is refused. The rest are compared
// first with the address the start call reached, then with the host name.
bool rm_Daemon::CallerIsOnHost() const
{
    const ipc_Caller c = ipc_CurrentCaller();
    if (!c.remote)
    {
        return true;
    }
    if (c.ip.empty())
    {
        return false;
    }
    // The start went to this host, or its address is not known. Here any local address of the
    // caller will do, since a machine can reach itself through more than one of its addresses.
    if (m_started && (m_startAddress.empty() || ipc_HostIsLocal(m_startAddress)) &&
        ipc_HostIsLocal(c.ip))
    {
        return true;
    }
    if (m_started && !m_startAddress.empty() && ipc_AddressOfHost(c.ip, m_startAddress))
    {
        return true;
    }
    // The host name decides where the start address is missing or brought no match.
    return ipc_AddressOfHost(c.ip, m_hostname);
}

// The reference text is read under the lock because Register and Settle replace it; job and
// resource are atomics. The drive and medium keys are not set here, as the daemon does not hold
// them: Store adds them.
rm_DaemonRecord rm_Daemon::GetRecord() const
{
    rm_DaemonRecord r;
    r.daemonNum = m_num;
    r.binary = static_cast<int32_t>(m_binary);
    r.host = m_hostname;
    {
        cmn_MutexLock l(m_daemon_x);
        r.ior = m_ior;
    }
    r.jobID = m_jobID.load();
    r.resNum = m_resNum.load();
    // The mark counts as long as the agent has not answered. Once Register or Settle clears
    // m_unanswered, a leftover mark has no effect.
    r.givenBack = m_unanswered.load() && m_givenBack.load();
    return r;
}

// Deleting the object asks the process to end unless that was tried before, so a delete can block
// in a remote call.
rm_Daemon::~rm_Daemon()
{
    RemoveAgent();
}

// Asks the agent process to end. True means there is nothing left to do: it was asked before,
// never registered, has obeyed or is known to be gone. False is left for an unanswered agent
// without a reference; other failures are thrown. A second call returns true even if the first one
// threw, until RemoveAgain or Register clears m_removed.
bool rm_Daemon::TryRemove()
{
    log_FUNC_CLS_m(rm_Daemon, TryRemove);
    tlx::i_BackEndAgent_var daemon;
    {
        // Setting the mark and copying the reference are one locked step, so of two threads just
        // one makes the call. The lock is gone before the call, which may take long and must not
        // hold up GetDaemon.
        cmn_MutexLock l(m_daemon_x);
        if (m_removed)
        {
            return true;
        }
        m_removed = true;
        daemon = tlx::i_BackEndAgent::_duplicate(m_daemon.in());
    }
    if (CORBA::is_nil(daemon))
    {
        // Never registered; or of an earlier run with a reference that cannot be read, which
        // nothing can reach.
        return !m_unanswered.load();
    }
    log_DBG_m(dbg_NORM, "Removing daemon (" << m_num << ")!");
    for (int attempt = 0;; ++attempt)
    {
        // Taken anew for each attempt, because rm_KnownGone judges a failed connect by how long it
        // took and the first attempt must not count.
        const auto start = std::chrono::steady_clock::now();
        try
        {
            daemon->Remove();
            return true;
        }
        catch (const CORBA::COMM_FAILURE&)
        {
            // A connection kept from before and found broken: once more on a new one.
            if (attempt == 0)
            {
                continue;
            }
            // No need to ask rm_KnownGone here: it answers false for a COMM_FAILURE.
            throw;
        }
        catch (const CORBA::SystemException& e)
        {
            if (!rm_KnownGone(daemon.in(), e, std::chrono::steady_clock::now() - start))
            {
                throw;
            }
            log_ERR_m(log_NOTE, "Failed to stop/remove a daemon ("
                                    << m_num << ") of type " << static_cast<int>(m_binary)
                                    << "! Description: " << ipc_CORBAExceptionToString(e)
                                    << " (it is gone)");
            return true;
        }
    }
}

// Turns the CORBA exceptions of TryRemove into a yes or no, which the destructor and RemoveAll
// need. A system exception gives false, as the process may still run. An exception raised by the
// agent itself gives true, and RemoveAll then drops its record.
bool rm_Daemon::RemoveAgent()
{
    log_FUNC_CLS_m(rm_Daemon, RemoveAgent);
    try
    {
        return TryRemove();
    }
    catch (const CORBA::SystemException& e)
    {
        log_ERR_m(log_NOTE, "Failed to stop/remove a daemon ("
                                << m_num << ") of type " << static_cast<int>(m_binary)
                                << "! Description: " << ipc_CORBAExceptionToString(e));
        return false;
    }
    catch (const CORBA::Exception& e)
    {
        // The agent answered.
        log_ERR_m(log_NOTE, "Failed to stop/remove a daemon ("
                                << m_num << ") of type " << static_cast<int>(m_binary)
                                << "! Description: " << ipc_CORBAExceptionToString(e));
        return true;
    }
}

// Clears m_removed first; otherwise TryRemove would return true without a call and the process
// would count as ended. The time-out is set on the daemon's own reference and so stays in force
// for later calls on it.
bool rm_Daemon::RemoveAgain(CORBA::ULong a_timeoutMs)
{
    {
        cmn_MutexLock l(m_daemon_x);
        m_removed = false;
        if (!CORBA::is_nil(m_daemon))
        {
            omniORB::setClientCallTimeout(m_daemon, a_timeoutMs);
        }
    }
    return RemoveAgent();
}

bool rm_Daemon::HasReference() const
{
    cmn_MutexLock l(m_daemon_x);
    return !CORBA::is_nil(m_daemon);
}

// Ends the unanswered state. Settle(42, 1) leaves the daemon reserved for job 42, resource 1.
// Settle(0, 1) drops the reference, sets job and resource to 0 and leaves a placeholder in which a
// new process may register.
void rm_Daemon::Settle(uint64_t a_jobID, uint32_t a_resNum)
{
    if (a_jobID == 0)
    {
        cmn_MutexLock l(m_daemon_x);
        m_daemon = tlx::i_BackEndAgent::_nil();
        m_ior.clear();
    }
    m_jobID = a_jobID;
    m_resNum = a_jobID == 0 ? 0 : a_resNum;
    m_status = a_jobID == 0 ? rm_DAEMON_UNKNOWN : rm_DAEMON_RESERVED;
    // Cleared last, so that a thread which finds the agent no longer unanswered also finds the job
    // and status set above.
    m_unanswered = false;
}

// Takes the reference of a started process and makes the daemon available. Its string form is
// built before the lock is taken. If that fails the agent is still usable in this run, but its
// record carries no reference for the next one.
void rm_Daemon::Register(tlx::i_BackEndAgent_ptr a_daemon)
{
    log_FUNC_CLS_m(rm_Daemon, Register);
    std::string ior;
    try
    {
        CORBA::String_var text = ipc_Corba::Singleton()->object_to_string(a_daemon);
        ior = text.in();
    }
    catch (const CORBA::Exception& e)
    {
        log_ERR_m(log_WARNING, "Daemon (" << m_num << ") reference has no string form: "
                                          << ipc_CORBAExceptionToString(e));
    }
    {
        cmn_MutexLock l(m_daemon_x);
        m_daemon = tlx::i_BackEndAgent::_duplicate(a_daemon);
        m_ior = ior;
        // The slot may now belong to a new process that has to be ended in its turn, so an earlier
        // removal no longer counts.
        m_removed = false;
    }
    m_unanswered = false;
    // The status comes last: Reserve reads it without this lock and may use the daemon at once,
    // and it must then find the new reference.
    m_status = rm_DAEMON_AVAILABLE;
}

// The caller gets a reference of its own, possibly nil, which stays valid when Register or Settle
// replaces the member.
tlx::i_BackEndAgent_ptr rm_Daemon::GetDaemon() const
{
    cmn_MutexLock l(m_daemon_x);
    return tlx::i_BackEndAgent::_duplicate(m_daemon.in());
}

// Returns false without a call if binary, host or status does not fit. If the call to the agent
// fails, the daemon becomes unknown and is passed over until it registers again, and the caller
// can try the next one.
bool rm_Daemon::Reserve(tlx::i_Binaries_e a_binary, const std::string& a_hostname,
                        tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                        uint32_t a_resNum)
{
    if (m_binary != a_binary || m_hostname != a_hostname || m_status.load() != rm_DAEMON_AVAILABLE)
    {
        return false;
    }
    log_FUNC_CLS_m(rm_Daemon, Reserve);
    log_DBG_m(dbg_NORM, "Reserving daemon " << m_num << " for job " << a_jobParams.jobID
                                            << ", resource " << a_resNum);
    try
    {
        tlx::i_BackEndAgent_var daemon = GetDaemon();
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           CORBA::String_var ior = ipc_Corba::Singleton()->object_to_string(a_job);
                           daemon->Reserve(ior.in(), a_resNum);
                       });
        // Set before the status: a registration runs under another lock, and if it sees the daemon
        // reserved it must find the job that goes with it.
        m_jobID = a_jobParams.jobID;
        m_resNum = a_resNum;
        m_status = rm_DAEMON_RESERVED;
        return true;
    }
    catch (const zyn_Exception& e)
    {
        // The event should carry the id the job itself gives. The request's id is the fallback,
        // and the inner try keeps a failed query from hiding the first error.
        uint64_t jobID = a_jobParams.jobID;
        try
        {
            jobID = ipc_CALL_m(a_job->GetJobId());
        }
        catch (const zyn_Exception& je)
        {
            log_DBG_m(dbg_LOW, "Job id not available, using the request's: " << je.GetFriendly());
        }
        std::ostringstream os;
        os << "Got error while trying to reserve daemon (" << m_num << "). "
           << "Won't use this one any more! "
           << "Error: " << e.GetFriendly();
        log_WriteEvent(evt_WARNING, os.str(), "", jobID, "");
        DbgReport();
        m_status = rm_DAEMON_UNKNOWN;
        return false;
    }
}

// The list calls this under its reservation lock, so no Reserve can slip in between the new status
// and the clearing of job and resource.
void rm_Daemon::Release()
{
    log_FUNC_CLS_m(rm_Daemon, Release);
    log_DBG_m(dbg_NORM, "Releasing daemon " << m_num << " from job " << m_jobID.load()
                                            << ", resource " << m_resNum.load());
    try
    {
        tlx::i_BackEndAgent_var daemon = GetDaemon();
        ipc_CALL_m(daemon->Release());
        m_status = rm_DAEMON_AVAILABLE;
        m_jobID = 0;
        m_resNum = 0;
    }
    catch (const zyn_Exception& e)
    {
        std::ostringstream os;
        os << "Got error while trying to release daemon (" << m_num << "). "
           << "Won't use this one any more! "
           << "Error: " << e.GetFriendly();
        log_WriteEvent(evt_WARNING, os.str());
        DbgReport();
        // Job and resource keep their values here, but CheckReservedBy no longer matches because
        // it asks for the reserved status.
        m_status = rm_DAEMON_UNKNOWN;
    }
}

// All four must agree: a release for job 42, resource 1 leaves the agent of job 42, resource 2
// reserved.
bool rm_Daemon::CheckReservedBy(tlx::i_Binaries_e a_binary, uint64_t a_jobID,
                                uint32_t a_resNum) const
{
    return m_status.load() == rm_DAEMON_RESERVED && m_binary == a_binary &&
           m_jobID.load() == a_jobID && m_resNum.load() == a_resNum;
}

void rm_Daemon::DbgReport() const
{
    log_FUNC_CLS_m(rm_Daemon, DbgReport);
    log_DBG_m(dbg_NORM, "Daemon (" << m_num << ") parameters: " << std::endl
                                   << "m_binary   = " << static_cast<int>(m_binary) << std::endl
                                   << "m_hostname = " << m_hostname << std::endl
                                   << "m_status   = " << static_cast<int>(m_status.load())
                                   << std::endl
                                   << "m_jobID    = " << m_jobID.load() << std::endl
                                   << "m_resNum   = " << m_resNum.load());
}

rm_DaemonList::rm_DaemonList()
    : m_registerDaemon_c(m_registerDaemon_x), m_registrationWait(c_registrationWait)
{
}

rm_DaemonList::~rm_DaemonList()
{
    // Agents that could not be reached are moved to m_toEnd by this call. Deleting them below
    // makes no further remote call, since m_removed is still set from the last attempt.
    RemoveAll();
    // Their records stay in the catalogue for the next run.
    for (rm_Daemon* d : m_toEnd)
    {
        delete d;
    }
}

// Accepts a process for its slot if the slot has no reference, already holds an equivalent one, or
// holds one whose process was found gone. The probe runs without the lock because it may last the
// full time-out.
void rm_DaemonList::Register(uint32_t a_daemonNum, tlx::i_BackEndAgent_ptr a_daemon)
{
    log_FUNC_CLS_m(rm_DaemonList, Register);
    log_DBG_m(dbg_DETAIL, "Daemon (" << a_daemonNum << ") registering with RM");
    if (CORBA::is_nil(a_daemon))
    {
        throw zyn_Error(ie_INVALID_ARG, "Back-end agent daemon registered a nil reference.");
    }
    // The process registered under this number before, if another one: asked outside the lock
    // whether it still lives.
    tlx::i_BackEndAgent_var earlier;
    for (;;)
    {
        {
            cmn_MutexLock l(m_registerDaemon_x);
            rm_Daemon* d = Registrant(a_daemonNum);
            tlx::i_BackEndAgent_var now = d->GetDaemon();
            // The slot is read again after each probe. Say it holds A and B registers: the first
            // round notes A and probes it. If A is gone, the second round finds A still there and
            // gives the slot to B. If C got in meanwhile, it matches neither, and C is probed
            // next.
            if (CORBA::is_nil(now) || now->_is_equivalent(a_daemon) ||
                (!CORBA::is_nil(earlier) && now->_is_equivalent(earlier)))
            {
                Register(*d, a_daemon);
                return;
            }
            earlier = now._retn();
        }
        if (!rm_AgentGone(earlier.in(), a_daemonNum, rm_ProbeTimeoutMs()))
        {
            // Two processes of one number: the one the list knows may hold a reservation and
            // write; the newcomer is refused and ends.
            const std::string text =
                "Back-end agent daemon (" + std::to_string(a_daemonNum) +
                ") is registered by a process that still runs or does not answer; a second "
                "process of its number is refused.";
            log_ERR_m(log_WARNING, text);
            log_WriteEvent(evt_WARNING, text);
            throw zyn_Error(ie_FATAL_ERROR, text, false);
        }
    }
}

// The caller must hold m_registerDaemon_x, which guards the list and the closed flag. With three
// daemons the numbers 0 to 2 are known, and 3 is refused.
rm_Daemon* rm_DaemonList::Registrant(uint32_t a_daemonNum) const
{
    CheckOpen();
    if (a_daemonNum >= m_activeDaemons.size())
    {
        throw zyn_Error(ie_FATAL_ERROR, "Unexpected daemon attempted to register with RM.", false);
    }
    rm_Daemon* d = m_activeDaemons[a_daemonNum];
    // Only the agent started on the daemon's host takes its place: the connection's peer counts,
    // not what the reference says.
    if (!d->CallerIsOnHost())
    {
        const std::string text = "Daemon (" + std::to_string(a_daemonNum) + ") of host " +
                                 d->GetHostname() + " may not register from " +
                                 ipc_CurrentCaller().address + ".";
        log_WriteEvent(evt_ERROR, text, "access");
        throw zyn_Error(ipc_c_accessRefused, text, false);
    }
    return d;
}

// Needs the registration lock held by the caller, so that the change of state and the wake-up are
// one step for a thread in WaitRegistration.
void rm_DaemonList::Register(rm_Daemon& a_d, tlx::i_BackEndAgent_ptr a_daemon)
{
    log_FUNC_CLS_m(rm_DaemonList, Register);
    if (a_d.IsReserved())
    {
        // The agent was started anew: the old process and its reservation are gone. The job's own
        // release later finds the daemon free and changes nothing.
        log_ERR_m(log_WARNING, "Reserved daemon (" << a_d.GetNum() << ") of job " << a_d.GetJobID()
                                                   << ", resource " << a_d.GetResNum()
                                                   << " registered again; it is free now.");
    }
    a_d.Register(a_daemon);
    // Recorded before a waiting reservation wakes: the reservation's record comes after it.
    Store(a_d);
    m_registerDaemon_c.Broadcast();
}

// A catalogue error is logged and not thrown, so a registration or reservation already made
// stands. Without a database nothing is done.
void rm_DaemonList::Store(const rm_Daemon& a_daemon, int32_t a_drive, int32_t a_medium) const
{
    if (m_db == nullptr)
    {
        return;
    }
    log_FUNC_CLS_m(rm_DaemonList, Store);
    try
    {
        rm_DaemonRecord rec = a_daemon.GetRecord();
        rec.driveKey = a_drive;
        rec.mediumKey = a_medium;
        dbo_DaemonStore op(rec, *m_db);
        op.Execute();
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Daemon (" << a_daemon.GetNum()
                                        << ") not recorded in the catalogue: " << e.GetFriendly());
    }
}

// Follows the rule of Store: if the catalogue fails, the give-back still holds in memory for this
// run.
void rm_DaemonList::MarkGivenBack(uint32_t a_daemonNum) const
{
    if (m_db == nullptr)
    {
        return;
    }
    log_FUNC_CLS_m(rm_DaemonList, MarkGivenBack);
    try
    {
        dbo_DaemonGiveBack op(a_daemonNum, *m_db);
        op.Execute();
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Daemon (" << a_daemonNum << ") not marked given back in the "
                                        << "catalogue: " << e.GetFriendly());
    }
}

void rm_DaemonList::Forget(uint32_t a_daemonNum) const
{
    if (m_db == nullptr)
    {
        return;
    }
    log_FUNC_CLS_m(rm_DaemonList, Forget);
    try
    {
        dbo_DaemonForget op(a_daemonNum, *m_db);
        op.Execute();
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR, "Daemon (" << a_daemonNum
                                        << ") not removed from the catalogue: " << e.GetFriendly());
    }
}

// Appends agents of an earlier run so that each index equals the agent's number. The input must
// rise by number without duplicates. On an empty list, 0 and 3 give placeholders at 1 and 2; 3
// followed by 1 throws, because the list already has four entries. The list owns the pointers it
// takes.
void rm_DaemonList::Adopt(std::vector<rm_Daemon*> a_adopted)
{
    log_FUNC_CLS_m(rm_DaemonList, Adopt);
    // Both locks in the same order as in Reserve, RemoveAll and Settle; the reverse order could
    // deadlock with them.
    cmn_MutexLock l(m_reserveOperation_x);
    cmn_MutexLock rl(m_registerDaemon_x);
    for (rm_Daemon* d : a_adopted)
    {
        while (m_activeDaemons.size() < d->GetNum())
        {
            const uint32_t gone = static_cast<uint32_t>(m_activeDaemons.size());
            // A placeholder takes binary and host from the adopted agent that follows it, and a
            // process registering under its number is checked against that host.
            m_activeDaemons.push_back(new rm_Daemon(d->GetBinary(), d->GetHostname(), gone));
        }
        if (m_activeDaemons.size() != d->GetNum())
        {
            delete d;
            throw zyn_InternalError(ie_IMPOSSIBLE, "Adopted daemons out of number order.");
        }
        log_DBG_m(dbg_LOW, "Adopted daemon (" << d->GetNum() << ") of job " << d->GetJobID()
                                              << ", resource " << d->GetResNum());
        m_activeDaemons.push_back(d);
    }
}

// Blocks until the daemon has registered, the deadline passes or the list is closed. Reserve calls
// it with the reservation lock held. That does not shut the agent out, because Register needs just
// the registration lock, which the timed wait gives up while it sleeps.
void rm_DaemonList::WaitRegistration(uint32_t a_daemonNum)
{
    log_FUNC_CLS_m(rm_DaemonList, WaitRegistration);
    cmn_MutexLock l(m_registerDaemon_x);
    if (a_daemonNum >= m_activeDaemons.size())
    {
        throw zyn_InternalError(ie_IMPOSSIBLE,
                                "No daemon " + cmn_Num2Str(a_daemonNum) + " to wait for.");
    }
    // One deadline for the whole wait: wake-ups by other registrations do not extend it.
    unsigned long sec = 0;
    unsigned long nsec = 0;
    cmn_Thread::GetTime(sec, nsec, m_registrationWait.load());
    while (!m_activeDaemons[a_daemonNum]->IsRegistered())
    {
        log_DBG_m(dbg_NORM, "Waiting for daemon to register (" << a_daemonNum << ")");
        // Checked before the wait too: a broadcast sent by RemoveAll before the wait began would
        // be missed, and the whole time-out would pass.
        CheckOpen();
        const bool timedOut = m_registerDaemon_c.TimedWait(sec, nsec) == 0;
        // RemoveAll wakes the wait as well. Asking here first reports a shutdown as such and not
        // as an agent that failed to register.
        CheckOpen();
        // A time-out alone is no failure: the registration may have come in just as the wait
        // ended.
        if (timedOut && !m_activeDaemons[a_daemonNum]->IsRegistered())
        {
            throw zyn_Error(
                ie_JOB_FAILED,
                "TIMEOUT waiting for daemon to register (" + cmn_Num2Str(a_daemonNum) + ")", false);
        }
    }
}

// Callers hold m_registerDaemon_x, under which RemoveAll sets the flag.
void rm_DaemonList::CheckOpen() const
{
    if (m_closed)
    {
        throw zyn_Error(ie_NOT_RUNNING, c_closed, false);
    }
}

// The caller must hold the reservation lock. It keeps the list steady during the loop, as the
// places that change the list hold both locks, and it keeps the returned pointer valid, as
// RemoveAll deletes under it.
rm_Daemon* rm_DaemonList::ReserveFree(tlx::i_Binaries_e a_binary, const std::string& a_hostname,
                                      tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                                      uint32_t a_resNum)
{
    {
        // Held for the check alone: the loop makes remote calls, and registrations must be able to
        // go on meanwhile.
        cmn_MutexLock rl(m_registerDaemon_x);
        CheckOpen();
    }
    for (rm_Daemon* d : m_activeDaemons)
    {
        d->DbgReport();
        if (d->Reserve(a_binary, a_hostname, a_job, a_jobParams, a_resNum))
        {
            Store(*d);
            return d;
        }
    }
    return nullptr;
}

// Returns a reference the caller owns, to an agent reserved for the job. It tries the free agents,
// finds the service daemon, tries again and then starts a process. From the second try on the
// reservation lock is held throughout, so that no other reservation can take the new agent once it
// registers.
tlx::i_BackEndAgent_ptr rm_DaemonList::Reserve(tlx::i_Binaries_e a_binary, std::string a_hostname,
                                               tlx::i_Job_ptr a_job,
                                               const tlx::i_JobParams& a_jobParams,
                                               uint32_t a_resNum)
{
    log_FUNC_CLS_m(rm_DaemonList, Reserve);
    tlx::i_Job_var job = tlx::i_Job::_duplicate(a_job);
    {
        cmn_MutexLock l(m_reserveOperation_x);
        if (rm_Daemon* d = ReserveFree(a_binary, a_hostname, job.in(), a_jobParams, a_resNum))
        {
            return d->GetDaemon();
        }
    }
    // The service daemon is found without the reservation lock: a host whose service daemon is
    // slow to resolve holds up no reservation for another host.
    tlx::i_Service_var svc = rm_Daemon::FindService(a_hostname);
    cmn_MutexLock l(m_reserveOperation_x);
    // A daemon may have become free meanwhile.
    if (rm_Daemon* d = ReserveFree(a_binary, a_hostname, job.in(), a_jobParams, a_resNum))
    {
        return d->GetDaemon();
    }
    rm_Daemon* started = nullptr;
    uint32_t number = 0;
    {
        // Held from the choice of the number until the entry is in the list: a process that starts
        // fast and registers at once has to wait here and then finds its slot.
        cmn_MutexLock rl(m_registerDaemon_x);
        CheckOpen();
        number = static_cast<uint32_t>(m_activeDaemons.size());
        log_DBG_m(dbg_DETAIL, "No daemons available, starting new.");
        // If the start fails, the exception leaves before push_back and the number is free for the
        // next attempt.
        started = new rm_Daemon(a_binary, a_hostname, number, svc.in());
        m_activeDaemons.push_back(started);
    }
    // After a time-out the entry stays in the list, so a process that registers late can still
    // serve a later reservation.
    WaitRegistration(number);
    if (!started->Reserve(a_binary, a_hostname, job.in(), a_jobParams, a_resNum))
    {
        throw zyn_Error(ie_FATAL_ERROR, "Failed to reserve a daemon.", false);
    }
    Store(*started);
    return started->GetDaemon();
}

// Goes through the whole list and does not stop at the first match. A reserved agent is released
// by a call; one not heard from since the restart is just marked.
void rm_DaemonList::Release(tlx::i_Binaries_e a_binary, uint64_t a_jobID, uint32_t a_resNum)
{
    log_FUNC_CLS_m(rm_DaemonList, Release);
    cmn_MutexLock l(m_reserveOperation_x);
    size_t released = 0;
    for (rm_Daemon* d : m_activeDaemons)
    {
        d->DbgReport();
        if (d->CheckReservedBy(a_binary, a_jobID, a_resNum))
        {
            d->Release();
            Store(*d);
            // Counted even if the agent could not be reached: Release has then set it to unknown,
            // and the reservation is over on this side.
            ++released;
        }
        else if (d->IsUnanswered() && !d->IsGivenBack() && d->GetBinary() == a_binary &&
                 d->GetJobID() == a_jobID && d->GetResNum() == a_resNum)
        {
            // Not heard from since the restart: the reservation it may report ends when it
            // answers, also after another restart.
            d->GiveBack();
            MarkGivenBack(d->GetNum());
            ++released;
        }
    }
    if (released > 0)
    {
        return;
    }
    // No match is logged but not thrown. It can happen in normal running, when an agent has
    // registered again and its reservation ended with that.
    std::ostringstream os;
    os << "Got invalid daemon release request!" << std::endl << "Current reservations: ";
    for (const rm_Daemon* d : m_activeDaemons)
    {
        os << (d->IsReserved() ? "true" : "false") << " (" << d->GetJobID() << " ,"
           << d->GetResNum() << ")" << std::endl;
    }
    os << std::endl << "Release request: (" << a_jobID << " ," << a_resNum << ")" << std::endl;
    log_ERR_m(log_WARNING, os.str());
}

// Closes the list for good, ends the agents and returns the numbers of those that could not be
// reached. Later reservations and registrations are refused. A second call finds an empty list and
// returns nothing.
std::vector<uint32_t> rm_DaemonList::RemoveAll()
{
    log_FUNC_CLS_m(rm_DaemonList, RemoveAll);
    {
        // Closed first: a reservation waiting for a registration wakes and gives up the
        // reservation lock.
        cmn_MutexLock rl(m_registerDaemon_x);
        m_closed = true;
        m_registerDaemon_c.Broadcast();
    }
    cmn_MutexLock l(m_reserveOperation_x);
    std::vector<rm_Daemon*> daemons;
    {
        cmn_MutexLock rl(m_registerDaemon_x);
        // Taken out under the lock and ended outside it, so that slow remote calls do not block
        // Snapshot or Count.
        daemons.swap(m_activeDaemons);
    }
    std::vector<uint32_t> unreached;
    for (auto it = daemons.rbegin(); it != daemons.rend(); ++it)
    {
        const uint32_t num = (*it)->GetNum();
        if ((*it)->RemoveAgent())
        {
            Forget(num);
        }
        else
        {
            // The walk goes from the highest number down, so inserting at the front gives rising
            // order: if 4 and then 1 fail, the result is 1, 4.
            unreached.insert(unreached.begin(), num);
            // With a reference the agent can be asked again, so the object is kept for EndAgain.
            // Without one its number is reported, but the object is of no further use.
            if ((*it)->HasReference())
            {
                cmn_MutexLock rl(m_registerDaemon_x);
                m_toEnd.insert(m_toEnd.begin(), *it);
                continue;
            }
        }
        // The destructor makes no second remote call, as m_removed is set by now.
        delete *it;
    }
    if (!unreached.empty())
    {
        std::string nums;
        for (uint32_t n : unreached)
        {
            nums += (nums.empty() ? "" : ", ") + std::to_string(n);
        }
        const std::string text = "Back-end agent daemon(s) " + nums +
                                 " could not be reached to end them and may still run; the "
                                 "catalogue keeps what they hold, and each that can be asked is "
                                 "asked again and ended before the resource manager exits.";
        log_ERR_m(log_WARNING, text);
        log_WriteEvent(evt_WARNING, text);
    }
    return unreached;
}

std::vector<uint32_t> rm_DaemonList::ToEnd() const
{
    cmn_MutexLock l(m_registerDaemon_x);
    std::vector<uint32_t> out;
    for (const rm_Daemon* d : m_toEnd)
    {
        out.push_back(d->GetNum());
    }
    return out;
}

// Tries again to end an agent that RemoveAll could not reach. False means the number is not
// waiting to be ended or the agent still cannot be reached; it then stays for another try. The
// reservation lock is held throughout, so a second call cannot delete the object while this one
// uses it.
bool rm_DaemonList::EndAgain(uint32_t a_daemonNum, CORBA::ULong a_timeoutMs)
{
    log_FUNC_CLS_m(rm_DaemonList, EndAgain);
    cmn_MutexLock l(m_reserveOperation_x);
    rm_Daemon* d = nullptr;
    {
        cmn_MutexLock rl(m_registerDaemon_x);
        for (rm_Daemon* t : m_toEnd)
        {
            if (t->GetNum() == a_daemonNum)
            {
                d = t;
            }
        }
    }
    if (d == nullptr || !d->RemoveAgain(a_timeoutMs))
    {
        return false;
    }
    Forget(a_daemonNum);
    {
        cmn_MutexLock rl(m_registerDaemon_x);
        // The search cannot miss, as the entry was found above and the reservation lock has been
        // held since.
        m_toEnd.erase(std::find(m_toEnd.begin(), m_toEnd.end(), d));
    }
    delete d;
    return true;
}

// Hands out copies, so the agents can be asked without a lock. Things may change meanwhile, which
// is why Settle checks the state again.
std::vector<rm_DaemonRecord> rm_DaemonList::Unanswered() const
{
    cmn_MutexLock l(m_registerDaemon_x);
    std::vector<rm_DaemonRecord> out;
    for (const rm_Daemon* d : m_activeDaemons)
    {
        if (d->IsUnanswered())
        {
            out.push_back(d->GetRecord());
        }
    }
    return out;
}

// Enters what an agent of an earlier run turned out to hold; job 0 drops its record. False means
// the report came too late and nothing was changed: the list is closed, the number is unknown, the
// agent is no longer unanswered, or its reservation was given back.
bool rm_DaemonList::Settle(uint32_t a_daemonNum, uint64_t a_jobID, uint32_t a_resNum,
                           int32_t a_drive, int32_t a_medium)
{
    log_FUNC_CLS_m(rm_DaemonList, Settle);
    cmn_MutexLock l(m_reserveOperation_x);
    rm_Daemon* d = nullptr;
    {
        cmn_MutexLock rl(m_registerDaemon_x);
        if (m_closed || a_daemonNum >= m_activeDaemons.size() ||
            !m_activeDaemons[a_daemonNum]->IsUnanswered())
        {
            return false;
        }
        // Stays valid after the inner lock ends, because RemoveAll needs the reservation lock to
        // delete it.
        d = m_activeDaemons[a_daemonNum];
    }
    // Under the reservation lock, as the job's release: a reservation given back since the agent
    // was asked is not taken up.
    if (a_jobID != 0 && d->IsGivenBack())
    {
        // The agent stays unanswered and marked as given back; a later call with job 0 still goes
        // through.
        return false;
    }
    d->Settle(a_jobID, a_resNum);
    if (a_jobID == 0)
    {
        Forget(a_daemonNum);
    }
    else
    {
        Store(*d, a_drive, a_medium);
    }
    return true;
}

bool rm_DaemonList::GivenBack(uint32_t a_daemonNum) const
{
    // The size test must come first, as it guards the index in the tests after it; an unknown
    // number gives false.
    cmn_MutexLock l(m_registerDaemon_x);
    return a_daemonNum < m_activeDaemons.size() && m_activeDaemons[a_daemonNum]->IsUnanswered() &&
           m_activeDaemons[a_daemonNum]->IsGivenBack();
}

// Placeholders and agents of unknown status are included, so this is the next number to be given
// out and not the number of running agents.
size_t rm_DaemonList::Count() const
{
    cmn_MutexLock l(m_registerDaemon_x);
    return m_activeDaemons.size();
}

std::vector<rm_DaemonInfo> rm_DaemonList::Snapshot() const
{
    cmn_MutexLock l(m_registerDaemon_x);
    std::vector<rm_DaemonInfo> out;
    // Active agents come first, then those still to be ended. The last field of an entry tells the
    // two apart by the list it came from.
    for (const std::vector<rm_Daemon*>* list : {&m_activeDaemons, &m_toEnd})
    {
        for (const rm_Daemon* d : *list)
        {
            out.push_back({d->GetNum(), d->GetBinary(), d->GetHostname(), d->GetStatus(),
                           d->GetJobID(), d->GetResNum(), d->IsUnanswered(), list == &m_toEnd});
        }
    }
    return out;
}
