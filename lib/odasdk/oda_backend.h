#pragma once
// The drive backend below our ODA drive SDK. Each drive and each cartridge is a directory with a
// state file of "key=value" lines under one root:
//   <root>/drives/<name>/state        the drive "/dev/<name>"
//   <root>/cartridges/<id>/state      a cartridge, named by its identifier (serial number)
// Every change is one transaction under the root's lock file, so the SDK calls of the optical
// processes, the test tools and the library simulator can share a backend.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef std::map<std::string, std::string> oda_State;

// Drive keys: serial, model, firmware, alarmMain, alarmSub, cartridge (identifier of the cartridge
// in the drive, empty when none), present (1 while the cartridge is in the drive and not ejected),
// mountDir (path its file system is mounted on, empty when not mounted), answerDelayMs (after a
// load the drive answers information calls only once that much time has passed on the clock),
// readyAtMs, calls.<Call> (how often the call was made), fail.<Call> ("status[:count]": the call
// returns status, count times or always), and the counters ejects, flushes, finalizes, formats.
// Cartridge keys: mediumType, capacity, available, used, numberOfDiscs, initializationCount,
// initializationId, modificationId, mountStatus, writeProtectReason, accessMode, volumeType,
// index, condition, barcode, discs.<file name> ("disc:size,disc:size..."), usedFromFiles ("1":
// used is the size of the regular files in the mount directory and available what the capacity
// leaves, as on a disc that fills).
class oda_Backend
{
public:
    // a_root empty: oda_BackendRoot().
    explicit oda_Backend(const std::string& a_root = std::string());

    const std::string& Root() const { return m_root; }

    void AddDrive(const std::string& a_name, const std::string& a_serial,
                  const std::string& a_model = "ODS-D380U", const std::string& a_firmware = "0103");
    void AddCartridge(const std::string& a_id, std::uint8_t a_mediumType = 0xE2,
                      std::uint64_t a_capacity = 3300000000000ULL,
                      const std::string& a_barcode = std::string());
    // Puts a cartridge into a drive (present, not mounted); false when the drive holds one.
    bool Load(const std::string& a_drive, const std::string& a_id);
    // Takes the cartridge out of a drive (ejected or not); its identifier, empty when none.
    std::string Unload(const std::string& a_drive);
    // Records the file system of the drive's cartridge as mounted on a_dir; false without one.
    bool Mount(const std::string& a_drive, const std::string& a_dir);
    // Clears the mount of the drive named "/dev/<name>" or mounted on a_target; false when none.
    bool Unmount(const std::string& a_target);
    // Ejects: the cartridge stays in the drive slot but the drive reports it absent.
    bool Eject(const std::string& a_drive);

    std::optional<oda_State> Drive(const std::string& a_name) const;
    std::optional<oda_State> Cartridge(const std::string& a_id) const;
    std::vector<std::string> Drives() const;
    // The drive whose cartridge is mounted on a_dir, empty when none.
    std::string DriveMountedOn(const std::string& a_dir) const;

    void SetDrive(const std::string& a_name, const std::string& a_key, const std::string& a_value);
    void SetCartridge(const std::string& a_id, const std::string& a_key,
                      const std::string& a_value);
    // Scripts a failure: the call (e.g. "DoEject") of the drive returns a_status, a_count times
    // (negative: always). The drive "" scripts the calls without a drive (GetDriverLog).
    void ScriptFailure(const std::string& a_drive, const std::string& a_call,
                       std::uint64_t a_status, int a_count = -1);
    void SetDiscs(const std::string& a_id, const std::string& a_file,
                  const std::vector<std::pair<std::uint32_t, std::uint64_t>>& a_discs);

    // One transaction on a state file: a_fn may change the state; it is written when a_fn returns
    // true. False when the name is invalid, the entry does not exist (a_create false) or the
    // state cannot be written.
    bool Update(const std::string& a_kind, const std::string& a_name, bool a_create,
                const std::function<bool(oda_State&)>& a_fn);
    // As Update, over a drive and the cartridge it holds (empty state when none).
    bool UpdateDriveAndCartridge(const std::string& a_drive,
                                 const std::function<bool(oda_State&, oda_State&)>& a_fn);

private:
    std::string StatePath(const std::string& a_kind, const std::string& a_name) const;
    std::optional<oda_State> Read(const std::string& a_kind, const std::string& a_name) const;
    bool Write(const std::string& a_kind, const std::string& a_name, const oda_State& a_state);
    std::string m_root;
};

// The backend root: TLX_ODA_BACKEND, or "var/opt/tlx/odadrives" below the system root.
std::string oda_BackendRoot();
// Clock in milliseconds read by the backend's timed scripts; the default is the steady clock.
void oda_SetClock(std::function<std::int64_t()> a_nowMs);
std::int64_t oda_NowMs();
// Test hook around every drive call of the SDK: a_run makes the call (its transaction on the
// backend, the scripted failure first) and returns its status; the hook returns the status the
// caller gets and may change the backend's state before a_run (outside its lock). Null: the calls
// run as they are. oda_RunCall runs a call through the hook.
using oda_CallHook =
    std::function<std::uint64_t(const std::string& a_call, const std::string& a_drive,
                                const std::function<std::uint64_t()>& a_run)>;
void oda_SetCallHook(oda_CallHook a_hook);
std::uint64_t oda_RunCall(const std::string& a_call, const std::string& a_drive,
                          const std::function<std::uint64_t()>& a_run);

// The mount table ("/etc/mtab" below the system root) as the backend's mounts change it: entries
// of "<device> <directory> odaudf rw 0 0", blanks written as "\040". Drop removes the entries whose
// device or directory is a_name.
void oda_MountTableAdd(const std::string& a_device, const std::string& a_dir);
void oda_MountTableDrop(const std::string& a_name);

std::string oda_StateText(const oda_State& a_state);
oda_State oda_ParseState(const std::string& a_text);
std::uint64_t oda_StateNumber(const oda_State& a_state, const std::string& a_key,
                              std::uint64_t a_default = 0);
