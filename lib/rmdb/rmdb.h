// The resource manager's database library: the worker thread, the operation base, the value
// types and records exchanged with the database, and (rm_dboperation.h) the dbo_ records.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmn_thread.h"
#include "cmn_util.h"
#include "i_jobdef.h"
#include "i_mediasearch.h"
#include "i_rmtypes.h"
#include "i_types.h"
#include "zyn_exception.h"

class rm_SqlDB;
class rm_SecretSlot;
class rm_DBOperation;

// Codes of the failures this library raises besides the domain codes of the allocations.
constexpr int rmdb_NOT_FOUND = 100;          // zyn_DBException: the selected row does not exist
constexpr int rmdb_DB_ERROR = ie_RMDB_ERROR; // zyn_DBException: any other database failure

// A failure of the database: code 100 (not found) or 1000 (any other database failure).
// Derives from zyn_Error, so handlers for own errors see it.
class zyn_DBException : public zyn_Error
{
public:
    zyn_DBException(int a_code, const std::string& a_context, const std::string& a_detailed = "",
                    bool a_log = false);
    zyn_EXCEPTION_COMMON_m(zyn_DBException)
};

// What the offline rule reads of a medium's row (dbo_SelectMediaOffline); its library's status
// comes from the library's own row (rm_LibraryState_t).
struct rm_MediumOffline_t
{
    int64_t key = 0;
    std::string barcode;
    int64_t status = 0;
    int64_t libraryKey = 0; // 0: in no library
    int64_t driveKey = 0;   // 0: in no drive
};
struct rm_LibraryState_t
{
    int64_t key = 0;
    int64_t status = 0;
};

// Medium status bits.
constexpr uint32_t rmdb_MEDIUM_IN_USE = 0x1;
constexpr uint32_t rmdb_MEDIUM_OPEN = 0x2;
constexpr uint32_t rmdb_MEDIUM_UNUSABLE = 0x4;
constexpr uint32_t rmdb_MEDIUM_UNRELIABLE = 0x8;
constexpr uint32_t rmdb_MEDIUM_CLOSED = 0x10;
constexpr uint32_t rmdb_MEDIUM_NEEDS_SCAN = 0x40;
constexpr uint32_t rmdb_MEDIUM_NOT_IN_POOL_LIBRARY = 0x1000;
constexpr uint32_t rmdb_MEDIUM_CANNOT_UNLOCK = 0x2000;
constexpr uint32_t rmdb_MEDIUM_OFFLINE_REQUESTED = 0x4000;
constexpr uint32_t rmdb_MEDIUM_BG_RECALL = 0x8000;
constexpr uint32_t rmdb_MEDIUM_BG_RECALL_DONE = 0x10000;

// Medium volume status bits.
constexpr uint32_t mvst_FULL = 0x2;

// Slot status bits: the label of the medium in the slot could not be read.
constexpr uint32_t slst_BAD_BARCODE = 0x1;

// Drive status bits.
constexpr uint32_t dst_IN_USE = 0x1;
constexpr uint32_t dst_ERROR = 0x2;
constexpr uint32_t dst_DISABLED = 0x4;
constexpr uint32_t dst_DISABLE_UNLOAD = 0x10;
constexpr uint32_t dst_SERVICE = 0x20;
// A drive with any of these bits does not count as available.
constexpr uint32_t dst_UNAVAILABLE = dst_ERROR | dst_DISABLED | dst_DISABLE_UNLOAD | dst_SERVICE;

// Pool and library status bits.
constexpr uint32_t pst_OFFLINE = 0x1;
constexpr uint32_t lst_ERROR = 0x2;
constexpr uint32_t lst_DISABLED = 0x4;

// The allocations' offline rule: the medium lies in no library and no drive, or its library is
// in error or disabled, or an offline request is pending for it.
inline bool rmdb_IsOffline(int64_t a_libraryKey, int64_t a_driveKey, int64_t a_status,
                           int64_t a_libraryStatus)
{
    return (a_libraryKey == 0 && a_driveKey == 0) ||
           (a_libraryStatus & (lst_ERROR | lst_DISABLED)) != 0 ||
           (a_status & rmdb_MEDIUM_OFFLINE_REQUESTED) != 0;
}

// The library's text type.
using rm_String = std::string;

// A time stamp in seconds since the epoch.
class rm_TimeStamp
{
public:
    rm_TimeStamp() = default;
    rm_TimeStamp(time_t a_t) : m_time(static_cast<int64_t>(a_t)) {}
    rm_TimeStamp& operator=(time_t a_t)
    {
        m_time = static_cast<int64_t>(a_t);
        return *this;
    }
    int64_t Seconds() const { return m_time; }
    bool operator==(const rm_TimeStamp& a_o) const { return m_time == a_o.m_time; }
    bool operator!=(const rm_TimeStamp& a_o) const { return m_time != a_o.m_time; }

private:
    int64_t m_time = 0;
};

// Job-id generator state. The counter itself lives in the database (one atomic statement per
// new id); this holds the last id handed out to this process, for tracing.
struct rm_JobIdGen
{
    uint64_t lastId = 0;
    bool loaded = false;
};

// Migration-id generator state of a partition: the last (time, count) pair handed out.
struct rm_MigIdGen
{
    uint32_t lastTime = 0;
    uint32_t lastCount = 0;
    bool operator==(const rm_MigIdGen& a_o) const
    {
        return lastTime == a_o.lastTime && lastCount == a_o.lastCount;
    }
};

// A partition as stored in the database.
class rm_Partition
{
public:
    // A new partition record with a freshly generated UUID.
    rm_Partition();
    rm_Partition(const rm_Partition&) = default;
    rm_Partition& operator=(const rm_Partition&) = default;
    ~rm_Partition() = default;

    tlx::i_Partition_t Convert2Corba() const;

    rm_MigIdGen m_migIdGen;
    rm_String partitionUUIDString;
    rm_String partitionName;
    int32_t options = 0;
    rm_String fsHost;
    rm_String fsMountpoint;
    int32_t migIdTime = 0;
    int32_t migIdCount = 0;
    int32_t status = 0;
    rm_String fsID;
    int32_t maxRecoveredFileID = 0;
    rm_String nemlockPasswd;
    bool nemlockArchEnable = false;
    int32_t nemlockKeyChecksum = 0;
    rm_String archiveKey;
    cmn_UUID_t partUUID;
};

// One drive, medium and volume (or cloud volume) assignment of a request.
// An aggregate (numbers 0, texts empty, flags false), so that its fields can be counted.
class rm_Resource_t
{
public:
    // Field by field from the IDL record (the three differently ordered flags by name).
    rm_Resource_t& operator=(const tlx::i_Resource_t& a_res);
    tlx::i_Resource_t Convert2Corba() const;

    uint32_t resNum = 0;
    int32_t poolKey = 0;
    rm_String poolUUID;
    uint32_t poolType = 0;
    rm_String libraryName;
    rm_String libraryHost;
    int32_t driveKey = 0;
    rm_String driveCtrlDevice;
    rm_String driveIndex;
    rm_String driveHost;
    int32_t mediumKey = 0;
    rm_String barcode;
    rm_String barcode2;
    int32_t cloudVolKey = 0;
    uint32_t blockSize = 0;
    uint32_t mediumFamily = 0;
    bool load = false;
    rm_String loadSlotAddr;
    uint32_t loadSlotType = 0;
    rm_String unloadSlotAddr;
    uint32_t unloadSlotType = 0;
    rm_String unloadBarcode;
    rm_String unloadBarcode2;
    uint32_t unloadMedVolNr = 0;
    uint32_t medVolNr = 0;
    rm_String medVolId;
    uint32_t medVolType = 0;
    uint32_t medEODPos = 0;
    int32_t dssKey = 0;
    int32_t fileId = 0;
    int32_t blockOffset = 0;
    int64_t splitOffset = 0;
    int32_t mediaSetKey = 0;
    bool resRequested = false;
    bool resAllocated = false;
    bool resAssigned = false;
    bool resBeaStarted = false;
    bool resProcessed = false;
    bool resReleased = false;
    bool resMedOpComplete = false;
};
using rm_ResourceTable_t = std::vector<rm_Resource_t>;

// A medium as stored in the database.
class rm_MediumRecord
{
public:
    int32_t mediumKey = 0;
    int32_t mediaPoolKey = 0;
    int32_t libraryKey = 0;
    int32_t slotKey = 0;
    int32_t diskSubsysKey = 0;
    int32_t driveKey = 0;
    rm_String barcode;
    rm_String barcode2;
    int32_t status = 0;
    rm_String location;
    int32_t mediumType = 0;
    rm_String mediumSerialNo;
    int32_t blockSize = 0;
    int16_t numOfVolumes = 0;
    int16_t idxOfSysVol = 0;
    int32_t sizeOfSysVol = 0;
    int16_t currentVolume = 0;
    rm_TimeStamp lastEntEjcTime;
    int32_t initDriveKey = 0;
    int32_t mediaSetKey = 0;

    bool operator==(const rm_MediumRecord& a_o) const;
    bool operator!=(const rm_MediumRecord& a_o) const { return !(*this == a_o); }
};

class rm_Medium : public rm_MediumRecord
{
public:
    rm_Medium() = default;
};

// The reaction the database returns for a reported hardware operation.
enum hwStateActions
{
    eNoAction = 0,
    eReadFailedSector = 1
};

struct rm_OpFitback
{
    rm_OpFitback()
        : setDriveStatusFlag(0), clearDriveStatusFlag(0), setMediaStatusFlag(0),
          clearMediaStatusFlag(0), setLibraryStatusFlag(0), actionRequested(eNoAction)
    {
    }
    uint32_t setDriveStatusFlag;
    uint32_t clearDriveStatusFlag;
    uint32_t setMediaStatusFlag;
    uint32_t clearMediaStatusFlag;
    uint32_t setLibraryStatusFlag;
    hwStateActions actionRequested;
};

// A pending medium initialisation.
struct InitRequest_t
{
    uint32_t mediumKey;
    uint32_t vol;
    uint32_t poolKey;
};
using InitRequestVec_t = std::vector<InitRequest_t>;

// Where one part of a copy lies on a medium volume.
// A back-end agent daemon of the resource manager as the catalogue keeps it: its number, program,
// host and reference, the job resource it is reserved for (0, 0 when free) and the drive and
// medium it holds (0 when none): those of the queue's grant to its job resource, or what it was
// found holding at a start-up.
struct rm_DaemonRecord
{
    uint32_t daemonNum = 0;
    int32_t binary = 0;
    std::string host;
    std::string ior;
    uint64_t jobID = 0;
    uint32_t resNum = 0;
    int32_t driveKey = 0;
    int32_t mediumKey = 0;
    // Its job gave it back (ReleaseDaemon) while it did not answer: ended once it answers.
    bool givenBack = false;
};
using rm_DaemonRecords_t = std::vector<rm_DaemonRecord>;

// Whom an allocation grants to: the job (its id and its reference in string form). Job 0 records
// no grant (a caller outside the queue).
struct rm_GrantHolder_t
{
    uint64_t jobID = 0;
    std::string jobIOR;
    int32_t jobType = 0; // tlx::i_JobType_e
    std::string partName;
};

// One grant of the queue as the catalogue keeps it from the allocation to its release: the job
// and the resource number it was granted for, the drive and medium (0 once given back), or the
// cloud volume, and the request's job type.
struct rm_GrantRecord
{
    int64_t grantID = 0;
    uint64_t jobID = 0;
    uint32_t resNum = 0;
    std::string jobIOR;
    int32_t driveKey = 0;
    int32_t mediumKey = 0;
    int32_t jobType = 0; // tlx::i_JobType_e; 0 for a row written before types were kept
    std::string partName;
    std::string libraryName; // of the drive ('' without one)
    int32_t cloudVolKey = 0;
};
using rm_GrantRecords_t = std::vector<rm_GrantRecord>;

struct rm_MediumPos_t
{
    int32_t medVolNr;
    int32_t mediumKey;
    rm_Medium medium;
    int32_t blockOffset;
    int64_t splitOffset;
    int64_t splitSize;
};
using rm_MediumPos_v_t = std::vector<rm_MediumPos_t>;

// The positions of one copy of a file.
struct rm_CopyPos_t
{
    int32_t rowNum;
    int32_t status;
    rm_MediumPos_v_t mediumPos;
};
using rm_CopiesPos_v_t = std::vector<rm_CopyPos_t>;

// The database thread: one worker runs every record that writes, and records that only read
// run on the calling thread beside it. The worker takes the queued write records in groups: each
// record in a savepoint of its own inside one transaction (a failing record is undone alone),
// one commit for the group, and only then is each caller woken with its own result. A read
// record runs on a read-only connection of a small pool inside a read transaction, so it sees
// one committed snapshot and never a group's uncommitted part. Execute() blocks until the
// record is complete (and, for a write, durable).
// The owner keeps the object: Start runs the worker undetached and Shutdown joins it.
struct sqlite3;

class rm_DBThread : public cmn_Thread
{
public:
    // The database file in the resource manager's database directory.
    rm_DBThread();
    explicit rm_DBThread(const std::string& a_dbFile);
    virtual ~rm_DBThread();
    rm_DBThread(const rm_DBThread&) = delete;
    rm_DBThread& operator=(const rm_DBThread&) = delete;

    // Opens the database (creating or upgrading its schema) and starts the worker.
    void Start();
    // Lets the running record (or group) and the running reads finish, fails the queued records,
    // stops the worker. Every record executed afterwards fails. Idempotent.
    void Shutdown();

    const std::string& DBFile() const { return m_dbFile; }
    // Runs one record (a write on the worker, a read here); used by rm_DBOperation::Execute.
    void RunOperation(rm_DBOperation& a_op);
    // Writes the WAL back into the main file.
    void Checkpoint();

    // Watchers of changes: told of every row a write record inserts, updates or deletes (table,
    // SQLite operation code, row id; on the worker, inside the write, also when the write is later
    // undone) and, with a null table, after each commit once new reads see it. A watcher runs
    // under the watcher lock and must not run records; it returns false to be removed (so a
    // watcher whose owner is gone needs no call on a thread object that may be gone first).
    // Told through SQLite's pre-update hook where the library has one, so that also the rows
    // that REPLACE conflict resolution deletes are told, and an UPDATE that changes a row's key
    // is told as the deletion of the old key and the insertion of the new one; otherwise through
    // the update hook, which sees neither. The table "*" (row id 0): a change this connection did
    // not make (NoticeOtherWriters); anything may have changed.
    using Watcher = std::function<bool(const char* a_table, int a_op, int64_t a_rowid)>;
    void AddWatcher(Watcher a_fn);
    // Whether another connection (another process: an operator's SQL shell) committed to the
    // file since Start or the last call (SQLite's data_version of the worker's connection). If
    // so, reads begun after the call take a new snapshot and the watchers are told "*". Runs on
    // the worker after the records queued before it.
    bool NoticeOtherWriters();
    // Whether watchers hear of REPLACE deletions and key changes (the pre-update hook).
    static bool TellsEveryRowChange();

    // The path used by the default constructor.
    static std::string DefaultDBFile();

    // A group holds at most a_records records and takes queued ones for at most a_micros after
    // it began (default 64 records, 2000 µs); tests set a long time to make groups predictable.
    void SetGroupBound(size_t a_records, int64_t a_micros);

    // What the thread did so far: commits of groups, write and read records run, writes queued now.
    struct Figures
    {
        uint64_t commits = 0;
        uint64_t writes = 0;
        uint64_t reads = 0;
        size_t queued = 0;
    };
    Figures GetFigures();

    // Shards of read connections, and the idle connections each keeps open for the next readers.
    static constexpr size_t s_READ_SHARDS = 8;
    static constexpr size_t s_IDLE_READERS = 4;
    // A read transaction serves following read records for at most this long (changes made by
    // other processes show within it).
    static constexpr int64_t s_SNAPSHOT_MICROS = 100000;

protected:
    void* RunUndetached(void* a_arg) override;

private:
    struct Job;
    struct Reader;
    struct ReadShard;
    class ReadLease;

    void RunRead(rm_DBOperation& a_op);
    // After a commit or before a checkpoint: the idle read connections leave their snapshots.
    void LeaveIdleSnapshots();
    // Runs a_first and the write records queued after it in one transaction; completes them.
    void RunGroup(Job* a_first);
    // Hands each job its result and wakes its caller.
    void Complete(const std::vector<Job*>& a_jobs);

    std::string m_dbFile;
    std::unique_ptr<rm_SqlDB> m_db;
    std::shared_ptr<rm_SecretSlot> m_secrets;
    cmn_Mutex m_mx;
    cmn_Condition m_cv; // the worker's: a record was queued or Shutdown began
    std::deque<Job*> m_queue;
    bool m_accepting = false;
    bool m_stop = false;
    bool m_started = false;
    size_t m_groupMax = 64;
    int64_t m_groupMicros = 2000;
    Figures m_figures; // commits and writes, under m_mx

    // Read connections in shards, a thread keeps to one: readers on different threads share no
    // lock.
    std::vector<std::unique_ptr<ReadShard>> m_shards;
    // Counts commits (and checkpoints): a read connection keeps its read transaction for the next
    // read record only while this has not moved since the transaction began.
    std::atomic<uint64_t> m_snapshot{0};
    // Set while a checkpoint runs: a read that ends meanwhile leaves its snapshot instead of
    // keeping it idle in the pool, where the checkpoint would wait for it until its busy time-out.
    std::atomic<bool> m_maintenance{false};

    static void UpdateHook(void* a_self, int a_op, const char* a_dbName, const char* a_table,
                           int64_t a_rowid);
    static void PreUpdateHook(void* a_self, sqlite3* a_db, int a_op, const char* a_dbName,
                              const char* a_table, int64_t a_old, int64_t a_new);
    int64_t m_dataVersion =
        0; // of the worker's connection: moves only for other connections' commits
    void TellWatchers(const char* a_table, int a_op, int64_t a_rowid);
    cmn_Mutex m_watch_x;
    std::vector<Watcher> m_watchers;
};

// Base of every database operation record. A record lives on the caller's stack for one
// call; its inputs are copies, its outputs references owned by the caller.
class rm_DBOperation
{
public:
    virtual ~rm_DBOperation();
    // Runs the operation; failures are raised as own exceptions.
    void Execute();

protected:
    explicit rm_DBOperation(rm_DBThread& a_thread) : m_thread(a_thread) {}
    // The operation's work, inside its transaction (a read transaction when it does not write).
    virtual void Run(rm_SqlDB& a_db) = 0;
    // Only maintenance work (a checkpoint) runs outside a transaction.
    virtual bool InTransaction() const { return true; }
    // False for a record that only reads: it runs on a read-only connection, where a write fails.
    virtual bool Writes() const { return true; }

private:
    friend class rm_DBThread;
    rm_DBThread& m_thread;
};

// Flushes the library's cache: a WAL checkpoint of the running database thread, if any.
void rm_dbCacheFlush();

#include "rm_dboperation.h"
