/*
 * Runs the catalogue's resource allocations for the queue, one dbo_ operation per request,
 * executed at once on the database thread m_db. All allocations but AllocateMagFill also get
 * m_holder, the job a grant is recorded for, so SetHolder has to come before them. Beside that it
 * keeps m_media, a memory of the media's offline state that answers two checks; a watcher on the
 * database thread reports table changes to it, and PrepareMemory readies it before a pass.
 */
#include "rm_allocator.h"

#include "rm_mediumstates.h"
#include "rmdb.h"

// The two loaders reach the catalogue through this very object's m_db. Copying is deleted; a copy
// sharing m_media would still load through the first object.
rm_DBAllocator::rm_DBAllocator(rm_DBThread& a_db)
    : m_db(a_db), m_media(std::make_shared<rm_MediumStates>(
                      [this](int64_t a_key, const std::string& a_barcode,
                             std::vector<rm_MediumOffline_t>& a_out)
                      { dbo_SelectMediaOffline(a_key, a_barcode, a_out, m_db).Execute(); },
                      [this](std::vector<rm_LibraryState_t>& a_out)
                      { dbo_SelectLibraryStates(a_out, m_db).Execute(); }))
{
    // The servant deletes its database thread before its queue: the watcher only holds the
    // memory weakly and asks to be removed once it is gone.
    std::weak_ptr<rm_MediumStates> media = m_media;
    m_db.AddWatcher(
        [media](const char* a_table, int a_op, int64_t a_rowid)
        {
            // The locked pointer keeps the memory alive until Changed has returned, even if the
            // allocator lets go of it meanwhile.
            std::shared_ptr<rm_MediumStates> m = media.lock();
            if (!m)
            {
                return false;
            }
            m->Changed(a_table, a_op, a_rowid);
            return true;
        });
}

rm_DBAllocator::~rm_DBAllocator() = default;

bool rm_DBAllocator::NoneLoadedFromMemory(const rm_ResourceTable_t& a_table)
{
    return m_media->NoneLoaded(a_table);
}

void rm_DBAllocator::PrepareMemory()
{
    // A write by another connection fires no hook here: noticed once per pass, it drops memory.
    m_db.NoticeOtherWriters();
    // Filling comes second: in the other order the check above could drop what was just loaded,
    // and the pass would start without memory.
    m_media->Fill();
}

bool rm_DBAllocator::OfflineFromMemory(const rm_ResourceTable_t& a_table, bool& a_allOffline)
{
    a_allOffline = m_media->AllOffline(a_table);
    // The memory exists as long as this object, so the caller gets its answer here and need not go
    // on to OfflineResCheck.
    return true;
}

void rm_DBAllocator::AllocateRecall(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                    bool a_includeUnusable, rm_ResourceTable_t& a_table,
                                    uint32_t& a_countLoadedOK, bool a_background)
{
    dbo_AllocateRecall(m_db, m_holder, a_libKeys, a_loadedOnly, a_includeUnusable, a_table,
                       a_countLoadedOK, a_background)
        .Execute();
}

void rm_DBAllocator::RecordCloudGrant(const rm_Resource_t& a_res)
{
    dbo_RecordCloudGrant(m_holder, a_res, m_db).Execute();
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
    dbo_AllocateMigration op(m_db, m_holder, a_libKeys, a_loadedOnly, a_singleOpenVol,
                             a_poolOffline, a_table, a_aborted, a_allocatedFree);
    op.Execute();
}

void rm_DBAllocator::AllocateAdmin(const rm_LibKeys_t& a_libKeys, bool a_loadedOnly,
                                   rm_ResourceTable_t& a_table)
{
    dbo_AllocateAdmin(m_db, m_holder, a_libKeys, a_loadedOnly, a_table).Execute();
}

void rm_DBAllocator::AllocateMaint(const rm_LibKeys_t& a_libKeys, rm_ResourceTable_t& a_table)
{
    dbo_AllocateMaint(m_db, m_holder, a_libKeys, a_table).Execute();
}

void rm_DBAllocator::AllocateMagFill(rm_ResourceTable_t& a_table)
{
    dbo_AllocateMagFill(m_db, a_table).Execute();
}

void rm_DBAllocator::AllocateInventory(rm_ResourceTable_t& a_table)
{
    dbo_AllocateInventory(m_holder, a_table, m_db).Execute();
}
