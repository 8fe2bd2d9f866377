#pragma once
// The database's choice of drive, medium and volume, as the queue's type allocations call it.
// rm_DBAllocator runs the dbo_Allocate* records; tests script their own answers.

#include <cstdint>
#include <vector>

#include "rmdb.h"

class rm_DBThread;

class rm_Allocator
{
public:
    virtual ~rm_Allocator() = default;
    virtual void AllocateRecall(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                bool a_includeUnusable, rm_ResourceTable_t& a_table,
                                uint32_t& a_countLoadedOK, bool a_background) = 0;
    virtual void OfflineResCheck(rm_ResourceTable_t& a_table) = 0;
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
    explicit rm_DBAllocator(rm_DBThread& a_db) : m_db(a_db) {}
    void AllocateRecall(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly, bool a_includeUnusable,
                        rm_ResourceTable_t& a_table, uint32_t& a_countLoadedOK,
                        bool a_background) override;
    void OfflineResCheck(rm_ResourceTable_t& a_table) override;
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
};
