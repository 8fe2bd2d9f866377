#pragma once
// Fault plan for the ODA drive backend: counts what reaches a cartridge, the SDK's drive calls
// (through the backend's call hook) and the operations on the cartridge's mounted file system (its
// files opened, read, written, synced, cut, renamed and removed by this process), and fails the
// k-th of them (or the k-th of one kind) with one answer of a table, saying what the drive did.
// Test side only: the file-system half interposes the C library's calls in the program that
// links it and touches nothing but descriptors and paths below a cartridge's mount directory.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum oda_Fault_e
{
    odf_IO,             // SDK: ERR_IO; file: EIO; not run
    odf_NOT_READY,      // SDK: ERR_NOT_READY (the drive busy); not run
    odf_NO_CARTRIDGE,   // SDK: ERR_NO_CARTRIDGE; not run
    odf_NOT_MOUNTED,    // SDK: ERR_NOT_MOUNTED; not run
    odf_TIMEOUT,        // SDK: the daemon's answer never came (CORBA::TIMEOUT); not run
    odf_TIMEOUT_RUN,    // SDK: the call ran, its answer lost to a time-out
    odf_NO_SPACE,       // write: ENOSPC, nothing written (the disc full)
    odf_WRITE_CUT,      // write: the first half written, EIO for the rest
    odf_WRITE_SHORT,    // write: the first half written, its count answered; the next write of
                        // the file ENOSPC
    odf_LOST_WRITE,     // write: its count answered, nothing written (the drive lost it)
    odf_RUN_EIO,        // write, fsync, ftruncate, rename, unlink: done, answered EIO
    odf_DRIVE_GONE,     // the drive gone from now on: SDK ERR_NO_DEVICE, file EIO
    odf_MEDIUM_CHANGED, // the cartridge taken out and another put in (not mounted) from now on:
                        // the SDK answers for that one, the file system EIO
    odf_UNMOUNTED,      // the cartridge's file system unmounted from now on: the drive answers
                        // not mounted, files opened before EIO; the mount directory stays, an
                        // empty directory of the file system below, where new files go
    odf_DIR_GONE,       // the same, and the mount directory removed: a new file ENOENT
    odf_COUNT
};

const char* oda_FaultName(oda_Fault_e a_fault);
// Whether a_fault is an answer the drive can give to an operation of a_kind ("sdk.<Call>",
// "fs.open", "fs.read", "fs.write", "fs.fsync", "fs.ftruncate", "fs.rename", "fs.unlink").
bool oda_FaultApplies(oda_Fault_e a_fault, const std::string& a_kind);

class oda_FaultPlan
{
public:
    struct Outcome
    {
        bool fired = false;
        std::size_t op = 0; // its number, from 1 after Arm
        std::string kind;
        bool ran = false;  // the drive carried it out (or part of it)
        std::string after; // what the drive did
    };

    // A plan for the cartridge a_serial in drive a_drive ("oda0"), mounted on a_mountDir; the
    // other cartridge a_other is what a medium change puts in. Installs the backend's call hook
    // and the file-system interposition for this cartridge; Uninstall (or the destructor) takes
    // them away.
    oda_FaultPlan(std::string a_drive, std::string a_serial, std::string a_mountDir,
                  std::string a_other);
    ~oda_FaultPlan();
    oda_FaultPlan(const oda_FaultPlan&) = delete;
    oda_FaultPlan& operator=(const oda_FaultPlan&) = delete;

    void StartCounting();
    std::vector<std::string> Counted() const;
    // Fails the a_k-th operation from now (from 1).
    void Arm(std::size_t a_k, oda_Fault_e a_fault);
    // Ends counting and the fault; a gone drive or a changed cartridge is put back (the
    // cartridge in its drive, mounted on its directory).
    void Disarm();
    Outcome GetOutcome() const;
    // What was made in the mount directory while the cartridge was unmounted (off the
    // cartridge; found and taken away by the disarm).
    std::vector<std::string> Strays() const;

    const std::string& Drive() const { return m_drive; }
    const std::string& MountDir() const { return m_dir; }

    // The plan's decision for one operation (used by the hooks): 0 pass on; otherwise the fault
    // fired. a_kind as for oda_FaultApplies.
    oda_Fault_e Decide(const std::string& a_kind);
    // A sticky state (gone drive, changed cartridge, unmounted file system) holds.
    bool Broken() const;
    void Note(bool a_ran, const std::string& a_after);

private:
    void Restore();
    void Unmount(bool a_removeDir);
    void Remount();

    const std::string m_drive, m_serial, m_dir, m_other;
    mutable std::mutex m_x;
    bool m_counting = false;
    std::vector<std::string> m_counted;
    bool m_armed = false;
    std::size_t m_k = 0, m_seen = 0;
    oda_Fault_e m_fault = odf_COUNT;
    bool m_gone = false, m_changed = false, m_unmounted = false;
    std::vector<std::string> m_strays;
    Outcome m_outcome;
};
