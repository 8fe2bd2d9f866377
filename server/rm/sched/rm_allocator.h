#pragma once
// The database's choice of drive, medium and volume, as the queue's type allocations call it.
// rm_DBAllocator runs the dbo_Allocate* records; tests script their own answers.

#include <cstdint>
#include <memory>
#include <vector>

#include "rmdb.h"

class rm_DBThread;
class rm_MediumStates;

class rm_Allocator
{
public:
    virtual ~rm_Allocator() = default;
    virtual void AllocateRecall(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                bool a_includeUnusable, rm_ResourceTable_t& a_table,
                                uint32_t& a_countLoadedOK, bool a_background) = 0;
    virtual void OfflineResCheck(rm_ResourceTable_t& a_table) = 0;
    // The offline check answered from memory kept beside the catalogue: false when there is none
    // (then OfflineResCheck asks the catalogue); else a_allOffline is what the catalogue answers.
    virtual bool OfflineFromMemory(const rm_ResourceTable_t&, bool& /*a_allOffline*/)
    {
        return false;
    }
    // True when memory shows that AllocateRecall of loaded media only refuses the table without
    // an error and with no loaded copy (false also when there is no memory).
    virtual bool NoneLoadedFromMemory(const rm_ResourceTable_t&) { return false; }
    // Before a pass, without the queue's locks: fills that memory when it holds nothing.
    virtual void PrepareMemory() {}
    // The job the next allocations grant to; the catalogue records each grant for it in the
    // allocation's own transaction.
    virtual void SetHolder(const rm_GrantHolder_t&) {}
    // Records the grant of a record's cloud volume for that job.
    virtual void RecordCloudGrant(const rm_Resource_t&) {}
    virtual void AllocateMigration(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                   bool a_singleOpenVol, bool a_poolOffline,
                                   rm_ResourceTable_t& a_table, bool& a_aborted,
                                   bool& a_allocatedFree) = 0;
    virtual void AllocateAdmin(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                               rm_ResourceTable_t& a_table) = 0;
    virtual void AllocateMaint(const rm_LibKeys_t& a_libKeys, rm_ResourceTable_t& a_table) = 0;
    virtual void AllocateMagFill(rm_ResourceTable_t& a_table) = 0;
    virtual void AllocateInventory(rm_ResourceTable_t& a_table) = 0;
};

class rm_DBAllocator : public rm_Allocator
{
public:
    // Watches the database thread for changes of the media's offline state.
    explicit rm_DBAllocator(rm_DBThread& a_db);
    ~rm_DBAllocator() override;
    rm_DBAllocator(const rm_DBAllocator&) = delete;
    rm_DBAllocator& operator=(const rm_DBAllocator&) = delete;
    void AllocateRecall(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly, bool a_includeUnusable,
                        rm_ResourceTable_t& a_table, uint32_t& a_countLoadedOK,
                        bool a_background) override;
    void OfflineResCheck(rm_ResourceTable_t& a_table) override;
    bool OfflineFromMemory(const rm_ResourceTable_t& a_table, bool& a_allOffline) override;
    bool NoneLoadedFromMemory(const rm_ResourceTable_t& a_table) override;
    void PrepareMemory() override;
    void SetHolder(const rm_GrantHolder_t& a_holder) override { m_holder = a_holder; }
    void RecordCloudGrant(const rm_Resource_t& a_res) override;
    // The memory of the media's offline state (figures for tests and the bench).
    const rm_MediumStates& MediumStates() const { return *m_media; }
    rm_MediumStates& MediumStates() { return *m_media; }
    void AllocateMigration(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly, bool a_singleOpenVol,
                           bool a_poolOffline, rm_ResourceTable_t& a_table, bool& a_aborted,
                           bool& a_allocatedFree) override;
    void AllocateAdmin(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                       rm_ResourceTable_t& a_table) override;
    void AllocateMaint(const rm_LibKeys_t& a_libKeys, rm_ResourceTable_t& a_table) override;
    void AllocateMagFill(rm_ResourceTable_t& a_table) override;
    void AllocateInventory(rm_ResourceTable_t& a_table) override;

private:
    rm_DBThread& m_db;
    std::shared_ptr<rm_MediumStates> m_media;
    rm_GrantHolder_t m_holder; // set by the queue before a job's allocation
};
