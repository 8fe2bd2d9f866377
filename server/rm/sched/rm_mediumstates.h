#pragma once
// The offline state of the catalogue's media, kept in memory for the offline check of requests
// that get no drive, so that refusing them costs no catalogue read. Filled in one walk of the
// catalogue on first need (and after a change of the libraries), a missing medium read alone.
// Changes come from the database thread's watcher: a written medium row drops its entry, a change
// of the library table or a removed drive drops everything. Reads that overlap a change of the
// rows they read (committed or not) answer once and are not kept.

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
    // Reads the offline state of the medium of a key (> 0) or barcode, or of every medium.
    using Loader = std::function<void(int64_t a_key, const std::string& a_barcode,
                                      std::vector<rm_MediumOffline_t>& a_out)>;
    explicit rm_MediumStates(Loader a_load) : m_load(std::move(a_load)) {}

    // A watcher of the database thread (rm_DBThread::AddWatcher).
    void Changed(const char* a_table, int a_op, int64_t a_rowid);
    // The offline check of a table as the catalogue makes it: true when every known medium of
    // its non-cloud records is offline and at least one is known.
    bool AllOffline(const rm_ResourceTable_t& a_table);
    // True when an allocation of loaded media only must refuse the table without an error:
    // some medium known, not all offline, none in a drive.
    bool NoneLoaded(const rm_ResourceTable_t& a_table);
    // Reads every medium when nothing is held (the pass calls it before it takes the queue lock).
    void Fill();
    // Figures for tests and the bench: walks of the whole catalogue, reads of one medium.
    uint64_t BulkReads() const { return m_bulkReads; }
    uint64_t SingleReads() const { return m_singleReads; }

private:
    enum Look
    {
        lk_UNKNOWN,
        lk_ONLINE,
        lk_OFFLINE,
        lk_LOADED, // online (as far as its row tells) and in a drive
        lk_MISS
    };
    struct Entry
    {
        int64_t key = 0;
        std::string barcode;
        bool offline = false;
        bool loaded = false;
    };
    // Counts the known and the offline media of a table; a_loaded: one of them is in a drive.
    void Count(const rm_ResourceTable_t& a_table, size_t& a_known, size_t& a_offline, bool& a_loaded);
    Look Find(const rm_Resource_t& a_r); // caller holds m_x
    static void Tally(Look a_l, size_t& a_known, size_t& a_offline, bool& a_loaded);
    // Reads (key, barcode) or everything, keeps what no change overlapped; returns the rows read.
    std::vector<rm_MediumOffline_t> Load(int64_t a_key, const std::string& a_barcode);
    void DropAll(); // caller holds m_x
    // Caller holds m_x: the entry of a barcode or key (rm_SlotIndex::npos when none), dropping
    // one, and keeping a row read.
    uint32_t PosOf(const std::string& a_barcode) const;
    uint32_t PosOf(int64_t a_key) const;
    void Forget(uint32_t a_pos);
    void Keep(const rm_MediumOffline_t& a_r);

    Loader m_load;
    cmn_Mutex m_load_x; // one read at a time; taken before m_x
    cmn_Mutex m_x;
    bool m_complete = false; // every medium of the catalogue has an entry
    // The media held, and the free places among them; a request's record is found by one probe
    // of a flat index, by barcode or by key.
    std::vector<Entry> m_entries;
    std::vector<uint32_t> m_free;
    rm_SlotIndex m_byBarcode;
    rm_SlotIndex m_byKey;
    // Looked up and found absent (valid until a medium row is written).
    std::unordered_set<std::string> m_absentBarcodes;
    std::unordered_set<int64_t> m_absentKeys;
    // Medium rows written in the open transaction, and whether it changed more (cleared at commit).
    std::unordered_set<int64_t> m_pending;
    bool m_pendingAll = false;
    bool m_pendingNew = false;
    // While a read runs: what changed since it began (or was uncommitted when it began).
    bool m_loading = false;
    std::unordered_set<int64_t> m_dirty;
    bool m_dirtyAll = false;
    bool m_dirtyNew = false;
    uint64_t m_bulkReads = 0;
    uint64_t m_singleReads = 0;
};
