// The allocation rules (lib/rmdb/README.md, "Allocation"): one piece of code for the choice of
// drive, medium and volume, used by every dbo_Allocate* record.
#pragma once

#include <optional>
#include <string>

#include "rm_sqlite.h"
#include "rmdb.h"

namespace rm_alloc
{

struct Medium
{
    int64_t key = 0;
    std::string barcode, barcode2;
    int64_t status = 0;
    int64_t libraryKey = 0;
    std::string libraryName, libraryHost;
    int64_t libraryStatus = 0;
    int64_t slotKey = 0;
    std::string slotAddr;
    int64_t slotType = 0;
    int64_t driveKey = 0;
    int64_t mediumType = 0;
    int64_t blockSize = 0;
    int64_t poolKey = 0;
    int64_t setKey = 0;
    int64_t poolType = 0;
    // Media family of the medium: its type code divided by ten (LTO 31 -> 3, UDO 60 -> 6).
    int64_t Family() const { return mediumType / 10; }
};

struct Drive
{
    int64_t key = 0;
    std::string name, index;
    int64_t status = 0;
    int64_t libraryKey = 0;
    int64_t family = 0;
    // The medium now in the drive (0: empty).
    int64_t loadedKey = 0;
    int64_t loadedStatus = 0;
    std::string loadedBarcode, loadedBarcode2, loadedSlotAddr;
    int64_t loadedSlotType = 0;
};

// Why a copy or medium could not be taken.
enum Reason
{
    r_OK,
    r_UNKNOWN,
    r_OFFLINE,
    r_UNUSABLE,
    r_BUSY,
    r_NO_DRIVE
};

// The select of a medium (alias m) for ReadMedium; append a WHERE clause naming m.
const char* MediumSql();
Medium ReadMedium(const rm_Stmt& a_st);
std::optional<Medium> MediumByKey(rm_SqlDB& a_db, int64_t a_key);
std::optional<Medium> MediumByBarcode(rm_SqlDB& a_db, const std::string& a_bc);
// The medium a resource record names (by key, else by barcode).
std::optional<Medium> MediumOf(rm_SqlDB& a_db, const rm_Resource_t& a_res);

// Offline: the medium lies in no library (not in a slot of one, not in a drive), or its
// library is disabled or in error, or an offline request is pending for it.
bool IsOffline(const Medium& a_m);

// The drive for a medium: the drive that holds it when that drive is free; otherwise (unless
// loaded-only) the lowest free drive of the medium's library of a matching family, an empty
// one before one holding an idle medium. Only libraries in a_libKeys; a free drive has no
// bit of dst_IN_USE | dst_UNAVAILABLE.
std::optional<Drive> ChooseDrive(rm_SqlDB& a_db, const rm_LibKeys_t& a_libKeys, const Medium& a_m,
                                 bool a_loadedOnly, Reason& a_why);
// A free drive of a library for work without a medium.
std::optional<Drive> AnyFreeDrive(rm_SqlDB& a_db, const rm_LibKeys_t& a_libKeys);

// Checks one medium as a candidate (offline, unusable, busy).
Reason Check(const Medium& a_m, bool a_includeUnusable);

// Fills the record from the choice, marks medium and drive in use, sets resAllocated and
// records the grant for its holder (RecordGrant).
void Grant(rm_SqlDB& a_db, const rm_GrantHolder_t& a_holder, rm_Resource_t& a_res,
           const Medium* a_m, const Drive& a_d);
// The grant row of the holder's job resource (none for job 0); an agent row reserved for that job
// resource takes its drive and medium.
void RecordGrant(rm_SqlDB& a_db, const rm_GrantHolder_t& a_holder, const rm_Resource_t& a_res);

// The drive and medium an agent row held before it changed: named by no grant row and no agent
// row now, they are held by nobody and lose their in-use marks (what a restart kept for an
// agent's last hand-over, replaced by its next grant or ended by its release).
void DropAgentHold(rm_SqlDB& a_db, int64_t a_oldDrive, int64_t a_oldMedium);

// The first volume of the medium that is not full (0 when the medium has no volume).
int64_t OpenVolume(rm_SqlDB& a_db, int64_t a_mediumKey);

// The scratch pool type for a pool type (regular and backup -> scratch, WORM -> scratch WORM,
// CWO -> scratch CWO); 0 when the type takes no scratch media.
int64_t ScratchTypeFor(int64_t a_poolType);

} // namespace rm_alloc
