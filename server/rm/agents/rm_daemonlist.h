#pragma once
// Back-end agents in daemon mode: the numbered tlx-bea processes the resource manager starts
// through a host's service daemon and lends to one job resource at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmn.h"
#include "i_bea.h"
#include "i_job.h"
#include "i_service.h"
#include "rmdb.h"

enum rm_Deamon_Status
{
    rm_DAEMON_UNKNOWN = 0,   // started and not registered yet, or found unusable
    rm_DAEMON_AVAILABLE = 1, // registered and free
    rm_DAEMON_RESERVED = 2   // lent to one resource of one job
};

// Whether a failed call to a_ref tells that its process is gone: the object is not there, or,
// for a peer on this host, the connection was refused at once (a_took under a second). A
// time-out, a cut connection or another host that cannot be reached tells nothing of the process.
bool rm_KnownGone(CORBA::Object_ptr a_ref, const CORBA::SystemException& a_e,
                  std::chrono::steady_clock::duration a_took);

// One agent process, started under its number. Held by pointer, never copied.
class rm_Daemon
{
public:
    // Asks the service daemon of the host (found with FindService) to start the agent with its
    // number as the one argument; does not wait for the registration. Raises when the start fails.
    rm_Daemon(tlx::i_Binaries_e a_binary, const std::string& a_hostname, uint32_t a_daemonNum,
              tlx::i_Service_ptr a_service);
    // An agent of an earlier run, found alive and reserved at start-up: reserved for the job
    // resource it reports, with the reference the catalogue kept. Starts nothing. With
    // a_answered false, one that did not answer: unknown (never reserved) until it registers,
    // its number and the job resource of its record kept, removed with the list.
    rm_Daemon(tlx::i_Binaries_e a_binary, const std::string& a_hostname, uint32_t a_daemonNum,
              tlx::i_BackEndAgent_ptr a_daemon, const std::string& a_ior, uint64_t a_jobID,
              uint32_t a_resNum, bool a_answered = true);
    // A number an earlier run gave out to an agent that is gone: held so that numbers stay
    // positions; never reserved (unknown, no reference).
    rm_Daemon(tlx::i_Binaries_e a_binary, const std::string& a_hostname, uint32_t a_daemonNum);
    // Removes the agent process when it ever registered (RemoveAgent); raises nothing.
    ~rm_Daemon();
    // Ends the agent process (its Remove) once; false when it was not reached and may still run
    // (no answer in time), true when it ended, is known gone or never registered.
    bool RemoveAgent();
    // RemoveAgent once more for an agent it did not reach, each call bounded by a_timeoutMs.
    bool RemoveAgain(CORBA::ULong a_timeoutMs);
    // Whether a call can reach the agent at all (a reference is known).
    bool HasReference() const;
    rm_Daemon(const rm_Daemon&) = delete;
    rm_Daemon& operator=(const rm_Daemon&) = delete;

    // The service daemon of a host, resolved and narrowed; own failures are written as a failed
    // start. Called without any lock of the list: the resolve may wait.
    static tlx::i_Service_ptr FindService(const std::string& a_hostname);

    // Keeps a duplicate of the reference and makes the daemon available; the reservation's job
    // id and resource number stay.
    void Register(tlx::i_BackEndAgent_ptr a_daemon);
    // Reserves the daemon when program, host and state fit and the agent accepts.
    bool Reserve(tlx::i_Binaries_e a_binary, const std::string& a_hostname, tlx::i_Job_ptr a_job,
                 const tlx::i_JobParams& a_jobParams, uint32_t a_resNum);
    // Ends the reservation at the agent; a failure makes the daemon unusable, nothing is raised.
    void Release();
    bool CheckReservedBy(tlx::i_Binaries_e a_binary, uint64_t a_jobID, uint32_t a_resNum) const;
    bool IsRegistered() const { return m_status.load() != rm_DAEMON_UNKNOWN; }
    // An agent of an earlier run that did not answer at start-up and has not answered since.
    bool IsUnanswered() const { return m_unanswered.load(); }
    // The unanswered agent answered: reserved for the job resource it reports (a_jobID 0: it is
    // free or gone, and its reference is dropped: never reserved, not removed).
    void Settle(uint64_t a_jobID, uint32_t a_resNum);
    // The job of the unanswered agent's record gave it back (ReleaseDaemon, or the mark of its
    // record after a restart): once it answers it is ended as a free agent, whatever reservation
    // it reports.
    void GiveBack() { m_givenBack = true; }
    bool IsGivenBack() const { return m_givenBack.load(); }
    bool IsReserved() const { return m_status.load() == rm_DAEMON_RESERVED; }
    // A new duplicate of the agent reference (nil before the registration), owned by the caller.
    tlx::i_BackEndAgent_ptr GetDaemon() const;
    void DbgReport() const;

    // Whether the caller of the request this thread serves may register as this daemon: a call in
    // the process, or a connection from the host that started the agent (the peer address of the
    // start call to its service daemon) or from an address of the daemon's host name.
    bool CallerIsOnHost() const;

    uint32_t GetNum() const { return m_num; }
    tlx::i_Binaries_e GetBinary() const { return m_binary; }
    const std::string& GetHostname() const { return m_hostname; }
    rm_Deamon_Status GetStatus() const { return m_status.load(); }
    uint64_t GetJobID() const { return m_jobID.load(); }
    uint32_t GetResNum() const { return m_resNum.load(); }
    // The catalogue's record of the daemon (reference in string form, current reservation).
    rm_DaemonRecord GetRecord() const;

    static const char* const s_className;

private:
    // RemoveAgent without its failure note: raises the broker's exception of an agent not reached.
    bool TryRemove();

    uint32_t m_num;
    tlx::i_Binaries_e m_binary;
    std::string m_hostname;
    bool m_started = false;       // started by this run through the host's service daemon
    std::string m_startAddress;   // the service daemon's peer address then; "" in this process
    mutable cmn_Mutex m_daemon_x; // the reference may be replaced by a registration at any time
    tlx::i_BackEndAgent_var m_daemon;
    std::string m_ior; // m_daemon in string form; guarded by m_daemon_x
    std::atomic<rm_Deamon_Status> m_status;
    std::atomic<uint64_t> m_jobID;
    std::atomic<uint32_t> m_resNum;
    std::atomic<bool> m_unanswered{false};
    std::atomic<bool> m_givenBack{false};
    bool m_removed = false; // RemoveAgent ran; guarded by m_daemon_x
};

// What a test or a debug line sees of one daemon.
struct rm_DaemonInfo
{
    uint32_t num;
    tlx::i_Binaries_e binary;
    std::string hostname;
    rm_Deamon_Status status;
    uint64_t jobID;
    uint32_t resNum;
    bool unanswered;    // of an earlier run, has not answered yet
    bool toEnd = false; // not reached by RemoveAll; asked again until it has ended
};

// The pool of agent daemons: every daemon ever started, in number order (position = number).
class rm_DaemonList
{
public:
    // Default wait for a starting agent to register, seconds.
    static constexpr unsigned c_registrationWait = 600;

    rm_DaemonList();
    // Removes every agent that registered (RemoveAll); the ones still to be ended are let go.
    ~rm_DaemonList();
    rm_DaemonList(const rm_DaemonList&) = delete;
    rm_DaemonList& operator=(const rm_DaemonList&) = delete;

    // An agent announces itself under the number it was started with; a reserved daemon becomes
    // free (warning naming the job and resource). Refused: a nil reference, a number never
    // started, and any registration once RemoveAll began.
    void Register(uint32_t a_daemonNum, tlx::i_BackEndAgent_ptr a_daemon);
    // Returns once the daemon of that number registered; zyn_Error 10004 when the one deadline
    // (the registration wait from the start of the call) passes first.
    void WaitRegistration(uint32_t a_daemonNum);
    // A free registered daemon of the program and host, or a new one; reserved for the job's
    // resource. The reference is owned by the caller. Refused with 10009 once RemoveAll began.
    tlx::i_BackEndAgent_ptr Reserve(tlx::i_Binaries_e a_binary, std::string a_hostname,
                                    tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                                    uint32_t a_resNum);
    // Releases every daemon reserved for exactly this program, job and resource, and marks an
    // unanswered one whose record names them given back (rm_Daemon::GiveBack, and in its
    // catalogue row before the call returns); raises nothing.
    void Release(tlx::i_Binaries_e a_binary, uint64_t a_jobID, uint32_t a_resNum);
    // Closes the list (a waiting reservation gives up, no daemon is reserved or started again, so
    // no number is given out twice), removes the agents (last number first; failures are logged),
    // the unanswered ones included, and empties it. The catalogue keeps the record of every agent
    // that was not reached; their numbers are returned and named in a warning event. One that has a
    // reference is kept to be ended (ToEnd, EndAgain). The servant calls it at shutdown while the
    // broker still runs.
    std::vector<uint32_t> RemoveAll();
    // The numbers of the agents RemoveAll did not reach and that may still be told to end.
    std::vector<uint32_t> ToEnd() const;
    // Tells that agent to end once more (each call bounded by a_timeoutMs): true once it ended or
    // is known gone; its record is then forgotten and it leaves the list.
    bool EndAgain(uint32_t a_daemonNum, CORBA::ULong a_timeoutMs);

    // From now on every registration, reservation, release and removal is mirrored in the
    // catalogue through a_db (the servant's database thread); a failed write is logged.
    void SetCatalogue(rm_DBThread* a_db) { m_db = a_db; }
    // Start-up: enters the agents of an earlier run that are alive and reserved (already built as
    // adopted daemons, in number order) at their numbers, numbers between them as gone. Called
    // once on an empty list, before anything can register or reserve.
    void Adopt(std::vector<rm_Daemon*> a_adopted);

    // The records of the unanswered agents (IsUnanswered), in number order.
    std::vector<rm_DaemonRecord> Unanswered() const;
    // Settles the unanswered agent of that number (rm_Daemon::Settle) and records it: reserved,
    // its row naming the drive and medium of the hand-over it holds (a_drive, a_medium; 0: its
    // job resource's grant), or forgotten when a_jobID is 0. False when no unanswered agent has
    // that number.
    bool Settle(uint32_t a_daemonNum, uint64_t a_jobID, uint32_t a_resNum, int32_t a_drive = 0,
                int32_t a_medium = 0);
    // Whether the unanswered agent of that number was given back by its job meanwhile.
    bool GivenBack(uint32_t a_daemonNum) const;

    // The registration wait in seconds (tests shorten it).
    void SetRegistrationWait(unsigned a_seconds) { m_registrationWait = a_seconds; }
    unsigned GetRegistrationWait() const { return m_registrationWait.load(); }
    size_t Count() const;
    std::vector<rm_DaemonInfo> Snapshot() const;

    static const char* const s_className;

private:
    // Raises the shutdown refusal once the list is closed; m_registerDaemon_x held.
    void CheckOpen() const;
    // The first daemon that fits and accepts, or nullptr; m_reserveOperation_x held.
    rm_Daemon* ReserveFree(tlx::i_Binaries_e a_binary, const std::string& a_hostname,
                           tlx::i_Job_ptr a_job, const tlx::i_JobParams& a_jobParams,
                           uint32_t a_resNum);

    // Writes the daemon's record (or forgets it) through the catalogue, when there is one.
    void Store(const rm_Daemon& a_daemon, int32_t a_drive = 0, int32_t a_medium = 0) const;
    void Forget(uint32_t a_daemonNum) const;
    // Records that the unanswered daemon of that number was given back by its job.
    void MarkGivenBack(uint32_t a_daemonNum) const;

    std::vector<rm_Daemon*> m_activeDaemons;
    // Not reached by RemoveAll: asked again until they end; guarded by m_registerDaemon_x, their
    // calls made under m_reserveOperation_x.
    std::vector<rm_Daemon*> m_toEnd;
    rm_DBThread* m_db = nullptr;
    bool m_closed = false; // RemoveAll began; guarded by m_registerDaemon_x
    cmn_Mutex m_reserveOperation_x;
    mutable cmn_Mutex m_registerDaemon_x;
    cmn_Condition m_registerDaemon_c;
    std::atomic<unsigned> m_registrationWait;
};
