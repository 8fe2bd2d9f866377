#pragma once
// The offline state of the catalogue's media, kept in memory for the offline check of requests
// that get no drive, so that refusing them costs no catalogue read. Each medium keeps what its row
// says (own status, library key, drive); the libraries' states lie in a small table of their own,
// so a library change re-reads that table and drops no medium. Filled in one walk of the
// catalogue before a pass (never inside one: a pass reads what memory lacks request by request).
// Changes come from the database thread's watcher: every written medium row is read again before
// memory answers for it (which also re-checks the entry that holds its barcode), a change of the
// library table re-reads that table, a change by another connection ("*") drops everything.
// Reads that overlap a change of the rows they read (committed or not) answer once and are not
// kept.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cmn.h"
#include "rm_slotindex.h"
#include "rmdb.h"

class rm_MediumStates
{
public:
    // Reads the medium of a key (> 0) or barcode, or every medium.
    using Loader = std::function<void(int64_t a_key, const std::string& a_barcode,
                                      std::vector<rm_MediumOffline_t>& a_out)>;
    // Reads every library's key and status.
    using LibraryLoader = std::function<void(std::vector<rm_LibraryState_t>& a_out)>;
    rm_MediumStates(Loader a_load, LibraryLoader a_libraries)
        : m_load(std::move(a_load)), m_loadLibraries(std::move(a_libraries))
    {
    }

    // A watcher of the database thread (rm_DBThread::AddWatcher).
    void Changed(const char* a_table, int a_op, int64_t a_rowid);
    // The offline check of a table as the catalogue makes it: true when every known medium of
    // its non-cloud records is offline and at least one is known.
    bool AllOffline(const rm_ResourceTable_t& a_table);
    // True when an allocation of loaded media only must refuse the table without an error:
    // some medium known, not all offline, none in a drive.
    bool NoneLoaded(const rm_ResourceTable_t& a_table);
    // Before a pass, without the queue's locks: walks the catalogue when memory is not complete,
    // reads the medium rows written since, and the library table when it changed.
    void Fill();
    // Every medium of the catalogue has an entry (or is awaiting a read of its written row).
    bool Complete() const;
    // Figures for tests and the bench: walks of the whole catalogue, reads of one medium, reads
    // of the library table.
    uint64_t BulkReads() const { return m_bulkReads; }
    uint64_t SingleReads() const { return m_singleReads; }
    uint64_t LibraryReads() const { return m_libraryReads; }
    // Written rows above this many, not yet read again, make memory incomplete (the next walk
    // reads them all) instead of being read one by one.
    static constexpr size_t s_UNRESOLVED_MAX = 4096;

private:
    enum Look
    {
        lk_UNKNOWN,
        lk_ONLINE,
        lk_OFFLINE,
        lk_LOADED, // online and in a drive
        lk_MISS
    };
    struct Entry
    {
        int64_t key = 0;
        std::string barcode;
        int64_t libraryKey = 0;
        bool requested = false; // an offline request is pending
        bool loaded = false;    // in a drive
    };
    using LibMap = std::unordered_map<int64_t, int64_t>; // library key -> status

    // Counts the known and the offline media of a table; a_loaded: one of them is in a drive.
    void Count(const rm_ResourceTable_t& a_table, size_t& a_known, size_t& a_offline,
               bool& a_loaded);
    Look Find(const rm_Resource_t& a_r, const LibMap& a_libs) const; // caller holds m_x
    static Look LookOf(const rm_MediumOffline_t& a_r, const LibMap& a_libs);
    static Look LookOf(int64_t a_libraryKey, bool a_loaded, bool a_requested, const LibMap& a_libs);
    static void Tally(Look a_l, size_t& a_known, size_t& a_offline, bool& a_loaded);
    // Reads (key, barcode) or everything, keeps what no change overlapped; returns the rows read.
    std::vector<rm_MediumOffline_t> Load(int64_t a_key, const std::string& a_barcode);
    // Reads the library table, keeps it when no library change overlapped; returns it.
    LibMap LoadLibraries();
    // Reads the medium rows written since they were last read.
    void Resolve();
    void DropAll(); // caller holds m_x
    // Caller holds m_x: the entry of a barcode or key (rm_SlotIndex::npos when none), dropping
    // one, and keeping a row read.
    uint32_t PosOf(const std::string& a_barcode) const;
    uint32_t PosOf(int64_t a_key) const;
    void Forget(uint32_t a_pos);
    void Keep(const rm_MediumOffline_t& a_r);

    Loader m_load;
    LibraryLoader m_loadLibraries;
    cmn_Mutex m_load_x; // one read at a time; taken before m_x
    mutable cmn_Mutex m_x;
    // A walk saw every medium: each row has an entry, except the rows in m_unresolved.
    bool m_filled = false;
    // The media held, and the free places among them; a request's record is found by one probe
    // of a flat index, by barcode or by key.
    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_free;
    rm_SlotIndex m_byBarcode;
    rm_SlotIndex m_byKey;
    // Medium rows written (inserted, updated, deleted, also by a write later rolled back) and not
    // read since: their entries are gone, and a barcode memory lacks may be one of theirs.
    std::unordered_set<int64_t> m_unresolved;
    // Looked up and found absent (valid until a medium row is written).
    std::unordered_set<std::string> m_absentBarcodes;
    std::unordered_set<int64_t> m_absentKeys;
    // The libraries' states; valid until the library table is written.
    LibMap m_libs;
    bool m_libsValid = false;
    // Medium rows and libraries written in the open transaction (cleared at commit).
    std::unordered_set<int64_t> m_pending;
    bool m_libPending = false;
    // While a read runs: what changed since it began (or was uncommitted when it began).
    bool m_loading = false;
    std::unordered_set<int64_t> m_dirty;
    bool m_dirtyAll = false;
    bool m_libLoading = false;
    bool m_libDirty = false;
    uint64_t m_bulkReads = 0;
    uint64_t m_singleReads = 0;
    uint64_t m_libraryReads = 0;
};
