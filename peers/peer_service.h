#pragma once

// Stand-in of a host's service daemon (tlx::i_Service) that really starts programs: each program
// identifier maps to an executable, fixed leading arguments and extra environment; Execute and
// ExecutePy start it from an argument vector (posix_spawn, no shell) and a reaper thread collects
// every child that ends and reports its end on the error stream ("service daemon: program 4 1 (pid
// 123) ended with status 116"). GetSCSIDevices answers the list the test set. Every call is
// recorded in the script, which may make it fail. Children still running when the servant is
// destroyed are ended (SIGTERM, then SIGKILL) and reaped.
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "i_service.h"
#include "peer_script.h"

// A device record as a host's service daemon lists it: SCSI address a_port:0:a_target:0, device
// a_deviceID at a_deviceName, of type a_type, on a_host; no slots, drives or controller address.
// Vendor, product, revision and media family are left empty for the caller.
tlx::i_Device_t peer_Device(uint32_t a_type, uint32_t a_port, uint32_t a_target,
                            const std::string& a_deviceID, const std::string& a_deviceName,
                            const std::string& a_serial, const std::string& a_host);
// Gives a medium changer's record its drives at the SCSI targets a_targets, in order.
void peer_SetDriveTargets(tlx::i_Device_t& a_changer, const std::vector<uint32_t>& a_targets);

class peer_Service_i : public virtual POA_tlx::i_Service
{
public:
    struct Program
    {
        std::string path;                       // executable, started as is
        std::vector<std::string> leadingArgs;   // placed before the caller's arguments
        std::vector<std::string> trailingArgs;  // placed after them (e.g. "--no-daemon")
        std::map<std::string, std::string> env; // added to (and overriding) our environment
        std::string outFile;                    // standard output and error ("" = ours)
    };
    struct Child
    {
        pid_t pid;
        tlx::i_Binaries_e binary;
        std::vector<std::string> args; // the caller's arguments
        bool ended;
        int status; // exit status, or 128 + signal
    };

    explicit peer_Service_i(peer_Script& a_script);
    ~peer_Service_i() override;

    void SetProgram(tlx::i_Binaries_e a_binary, const Program& a_program);
    void SetDevices(const tlx::i_DeviceSeq_t& a_devices);

    std::vector<Child> Children() const;
    // Waits up to a_seconds until every child started so far has ended; true when they have.
    bool WaitAllEnded(unsigned a_seconds) const;
    // Waits up to a_seconds until the child has ended; true with its status when it has.
    bool WaitEnded(pid_t a_pid, unsigned a_seconds, int& a_status) const;
    // Ends the children still running (SIGTERM, after a_graceSeconds SIGKILL) and reaps them.
    void KillAll(unsigned a_graceSeconds = 5);

    void Execute(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args) override;
    CORBA::Long ExecutePy(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args,
                          CORBA::Boolean a_wait) override;
    tlx::i_DeviceSeq_t* GetSCSIDevices(CORBA::Boolean a_refresh) override;

    static const char* const s_className;

private:
    pid_t Spawn(tlx::i_Binaries_e a_binary, const tlx::i_StringList_t& a_args);
    void Reap();
    void ReaperLoop();

    peer_Script& m_script;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cond;
    std::map<int, Program> m_programs;
    std::vector<Child> m_children;
    tlx::i_DeviceSeq_t m_devices;
    bool m_stop = false;
    std::thread m_reaper;
};
