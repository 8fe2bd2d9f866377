#include "rm_allocator.h"

#include "rmdb.h"

void rm_DBAllocator::AllocateRecall(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                    bool a_includeUnusable, rm_ResourceTable_t& a_table,
                                    uint32_t& a_countLoadedOK, bool a_background)
{
    dbo_AllocateRecall(m_db, a_libKeys, a_loadedOnly, a_includeUnusable, a_table, a_countLoadedOK,
                       a_background)
        .Execute();
}

void rm_DBAllocator::OfflineResCheck(rm_ResourceTable_t& a_table)
{
    dbo_OfflineResCheck(a_table, m_db).Execute();
}

void rm_DBAllocator::AllocateMigration(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                       bool a_singleOpenVol, bool a_poolOffline,
                                       rm_ResourceTable_t& a_table, bool& a_aborted,
                                       bool& a_allocatedFree)
{
    dbo_AllocateMigration op(m_db, a_libKeys, a_loadedOnly, a_singleOpenVol, a_poolOffline, a_table,
                             a_aborted, a_allocatedFree);
    op.Execute();
}

void rm_DBAllocator::AllocateAdmin(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                   rm_ResourceTable_t& a_table)
{
    dbo_AllocateAdmin(m_db, a_libKeys, a_loadedOnly, a_table).Execute();
}

void rm_DBAllocator::AllocateMaint(const rm_LibKeys_t& a_libKeys, rm_ResourceTable_t& a_table)
{
    dbo_AllocateMaint(m_db, a_libKeys, a_table).Execute();
}

void rm_DBAllocator::AllocateMagFill(rm_ResourceTable_t& a_table)
{
    dbo_AllocateMagFill(m_db, a_table).Execute();
}

void rm_DBAllocator::AllocateInventory(rm_ResourceTable_t& a_table)
{
    dbo_AllocateInventory(a_table, m_db).Execute();
}
