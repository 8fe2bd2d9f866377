// Catalogue operations on media pools and pool templates.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "literals.h"
#include "rm_cat.h"

// Stores the pool through a dbo record, which gets a_mediaPool by non-const reference and may
// change it, so the type is tested after Execute and not before. An exception from Execute leaves
// the lambda at once, so a pool that could not be stored does not wake the pool monitor.
void i_ResourceManager_i::AddMediaPool(tlx::i_MediaPool_t& a_mediaPool)
{
    rm_OP_ID_m(AddMediaPool);
    // Own errors thrown inside the lambda are turned into tlx::i_ZynException by the frame, so
    // work that can fail belongs inside it. Capturing by reference is enough because the frame
    // runs the lambda before this method returns.
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Adding MediaPool\n" << ipc_Log::LogMediaPool(a_mediaPool));
                         dbo_AddMediaPool op(a_mediaPool, *m_DBThread);
                         op.Execute();
                         // The type as the database left it.
                         if (tlx_IsDataPool(a_mediaPool.mediaPoolType))
                         {
                             rm_CatWakePoolMonitor([&] { CheckFreeMedia(0); });
                         }
                     });
}

// Same path as AddMediaPool with a different record. A template does not wake the pool monitor,
// whatever its type.
void i_ResourceManager_i::AddMediaPoolTemplate(tlx::i_MediaPool_t& a_mediaPool)
{
    rm_OP_ID_m(AddMediaPoolTemplate);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Adding MediaPool template:\n"
                                                << ipc_Log::LogMediaPool(a_mediaPool));
                         dbo_AddMediaPoolTemplate op(a_mediaPool, *m_DBThread);
                         op.Execute();
                     });
}

void i_ResourceManager_i::RemoveMediaPool(const char* a_poolUUID)
{
    rm_OP_ID_m(RemoveMediaPool);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // The raw pointer becomes a std::string inside the frame, so an error
                         // raised by the conversion reaches the caller the same way as a database
                         // error. The second argument names the value being converted.
                         const std::string uuid = rm_CatText(a_poolUUID, "pool UUID");
                         log_DBG_m(dbg_LOW, "Removing MediaPool: " << uuid);
                         dbo_RemoveMediaPool op(uuid, *m_DBThread);
                         op.Execute();
                     });
}

// The const reference means that the caller's record stays as it was, unlike in AddMediaPool; to
// see the stored state, select the pool again. The pool monitor is not woken here, not even for a
// data pool.
void i_ResourceManager_i::UpdateMediaPool(const tlx::i_MediaPool_t& a_mediaPool)
{
    rm_OP_ID_m(UpdateMediaPool);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Update MediaPool\n" << ipc_Log::LogMediaPool(a_mediaPool));
                         dbo_UpdateMediaPool op(a_mediaPool, *m_DBThread);
                         op.Execute();
                     });
}

// Looks a pool up by its name together with a partition name. Under the CORBA C++ mapping the
// returned pointer passes to the caller, so code calling this in the same process must release it,
// for instance by holding it in a _var.
tlx::i_MediaPool_t* i_ResourceManager_i::SelectMediaPool(const char* a_mediaPoolName,
                                                         const char* a_partName)
{
    rm_OP_ID_m(SelectMediaPool);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string pool = rm_CatText(a_mediaPoolName, "pool name");
                                const std::string part = rm_CatText(a_partName, "partition name");
                                log_DBG_m(dbg_LOW, "Select MediaPool '" << pool
                                                                        << "' assigned to partition '"
                                                                        << part << "'");
                                // The lambda only fills the record it is handed; rm_CatResult
                                // supplies that record and the pointer to return. The names are
                                // captured by reference, as both locals live until rm_CatResult
                                // has returned.
                                return rm_CatResult<tlx::i_MediaPool_t>(
                                    [&](tlx::i_MediaPool_t& a_rec)
                                    {
                                        dbo_SelectMediaPool op(pool, part, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// rm_ServantHost::SelectMediaPoolbyUUID runs the same dbo record without this frame, so a change
// to how the record is used has to be made in both places.
tlx::i_MediaPool_t* i_ResourceManager_i::SelectMediaPoolbyUUID(const char* a_mediaPoolUUID)
{
    rm_OP_ID_m(SelectMediaPoolbyUUID);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string uuid = rm_CatText(a_mediaPoolUUID, "pool UUID");
                                log_DBG_m(dbg_LOW, "Select MediaPool  " << uuid);
                                return rm_CatResult<tlx::i_MediaPool_t>(
                                    [&](tlx::i_MediaPool_t& a_rec)
                                    {
                                        dbo_SelectMediaPoolbyUUID op(uuid, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// Returns a sequence since several pools can share a type. The type goes to the record as it came,
// with no conversion step.
tlx::i_MediaPoolSeq_t* i_ResourceManager_i::SelectMediaPoolByType(tlx::i_Type_t a_poolType)
{
    rm_OP_ID_m(SelectMediaPoolByType);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select MediaPool by Type: " << a_poolType);
                                return rm_CatResult<tlx::i_MediaPoolSeq_t>(
                                    [&](tlx::i_MediaPoolSeq_t& a_seq)
                                    {
                                        dbo_SelectMediaPoolByType op(a_poolType, a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// Filters on the partition's UUID, whereas SelectMediaPool takes the partition's name; the two are
// not interchangeable.
tlx::i_MediaPoolSeq_t* i_ResourceManager_i::SelectMediaPoolByPartition(const char* a_partitionUUID)
{
    rm_OP_ID_m(SelectMediaPoolByPartition);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string uuid = rm_CatText(a_partitionUUID, "partition UUID");
                                log_DBG_m(dbg_LOW, "Select MediaPool by Partition: " << uuid);
                                return rm_CatResult<tlx::i_MediaPoolSeq_t>(
                                    [&](tlx::i_MediaPoolSeq_t& a_seq)
                                    {
                                        dbo_SelectMediaPoolByPartition op(uuid, a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_MediaPool_t* i_ResourceManager_i::SelectMediaPoolByKey(tlx::i_DBKey_t a_poolKey)
{
    rm_OP_ID_m(SelectMediaPoolByKey);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select MediaPool by key : " << a_poolKey);
                                return rm_CatResult<tlx::i_MediaPool_t>(
                                    [&](tlx::i_MediaPool_t& a_rec)
                                    {
                                        // The key is converted by rm_CatKey inside the frame, so
                                        // an error raised there is reported like a failed query.
                                        // The log entry written before shows the key as received.
                                        dbo_SelectMediaPoolByKey op(rm_CatKey(a_poolKey), a_rec,
                                                                    *m_DBThread);
                                        op.Execute();
                                    });
                            });
}
