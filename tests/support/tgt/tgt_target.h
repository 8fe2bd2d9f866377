#pragma once
// A tgtd userspace SCSI target on loopback for tests: one tgtd per object, in its own temporary
// directory, with its own control port; targets, tapes (with medium auxiliary memory), disks and
// a medium changer are made with tgtadm/tgtimg and removed again by Stop().

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

class tgt_Target
{
public:
    struct Changer
    {
        std::vector<int> driveLUNs;            // tape LUNs of this target that the changer serves
        std::vector<std::string> slotBarcodes; // one slot per entry; "" leaves the slot empty
        unsigned slotSizeMB = 32;              // size of the tapes made for the slots
        std::uint16_t driveStart = 0x100;      // first data-transfer element
        std::uint16_t slotStart = 0x400;       // first storage element
        std::uint16_t ieStart = 0; // first import/export element; none when ieCount is 0
        unsigned ieCount = 0;
        unsigned spareDrives = 0; // data-transfer elements after the drives, without a LUN
    };

    tgt_Target();
    ~tgt_Target();
    tgt_Target(const tgt_Target&) = delete;
    tgt_Target& operator=(const tgt_Target&) = delete;

    // Starts tgtd. False (with the reason in a_why) when tgtd cannot run here.
    bool Start(std::string* a_why = nullptr);
    // Removes everything in reverse order, ends tgtd and removes the directory.
    void Stop();
    // Kills tgtd (SIGKILL, as a crash of the target); Stop then removes the directory.
    void Kill();
    // Kills tgtd if it runs (SIGKILL, as a crash of the target) and starts it again on the same
    // portal with the same targets, LUNs and image files, as a restarted target: the sessions are
    // gone and every tape stands at its beginning. False (with the reason) when it does not come
    // back. tgtd ends with the thread that started it: restart from one that outlives its use.
    bool Restart(std::string* a_why = nullptr);
    bool IsRunning() const { return m_pid > 0; }

    std::uint16_t GetPort() const { return m_port; }
    int GetControlPort() const { return m_control; }
    const std::string& GetDir() const { return m_dir; }
    pid_t GetPid() const { return m_pid; }

    // New target "iqn.2026-01.tlx.test:<name>"; returns its tid.
    int AddTarget(const std::string& a_name);
    std::string GetIQN(int a_tid) const;
    // "iscsi://127.0.0.1:<port>/<iqn>/<lun>".
    std::string URL(int a_tid, int a_lun) const;
    // Virtual tape LUN with a new cartridge (tgtimg) loaded, or empty (online=0).
    void AddTape(int a_tid, int a_lun, const std::string& a_barcode, unsigned a_sizeMB,
                 bool a_loaded = true);
    // Disk LUN of a_sizeMB; a_params goes to "--params" (vendor_id=…,product_id=…).
    // a_loaded false: the LUN has no medium (online=0), as a drive of a changer before a load.
    void AddDisk(int a_tid, int a_lun, unsigned a_sizeMB, const std::string& a_params = "",
                 bool a_loaded = true);
    // Optical (MMC, device type 5) LUN: an empty backing file is a blank writable disc (tgtd's
    // DVD+R), a_params as for AddDisk.
    void AddOptical(int a_tid, int a_lun, const std::string& a_params = "");
    // Medium changer LUN: drive elements from driveStart (0x100), picker 1, slots from slotStart
    // (0x400), import/export elements when asked for.
    void AddChanger(int a_tid, int a_lun, const Changer& a_spec);
    // Makes the target reachable for every initiator.
    void Bind(int a_tid);
    // Makes a cartridge file in the directory (its name is the barcode); returns its path.
    std::string MakeTape(const std::string& a_barcode, unsigned a_sizeMB);

    // Runs tgtadm with "-C <control port>" and a_args; raises std::runtime_error on failure.
    std::string Tgtadm(const std::vector<std::string>& a_args);

private:
    struct LUN
    {
        int tid;
        int lun;
    };
    bool StartOnce(std::string& a_why);
    // Starts tgtd in m_dir on m_port and m_control and waits until it answers.
    bool Launch(std::string& a_why);
    void RemoveAll();

    std::string m_dir;
    std::uint16_t m_port = 0;
    int m_control = 0;
    pid_t m_pid = -1;
    std::vector<std::pair<int, std::string>> m_targets; // tid, IQN
    std::vector<int> m_bound;
    std::vector<LUN> m_luns;
    std::vector<std::vector<std::string>> m_setup; // tgtadm calls that made the configuration
};

// Runs a program (no shell) and returns its exit status; output goes to a_output.
int tgt_Run(const std::vector<std::string>& a_argv, std::string* a_output = nullptr);
