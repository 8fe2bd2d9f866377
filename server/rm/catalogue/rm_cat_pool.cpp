// Catalogue operations on media pools and pool templates.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "literals.h"
#include "rm_cat.h"

// Adds, removes and updates media pools, adds pool templates, and looks pools up by name and
// partition, UUID, type, partition or key. Each method hands a database operation its arguments
// through a lambda, with changes going through rm_CatChange and lookups through rm_CatSelect.
// Adding a pool is the one step with a consequence outside the catalogue: for a data pool,
// CheckFreeMedia is called once the row is stored. That decision reads the caller's record after
// the operation, so the record must be passed by reference.
void i_ResourceManager_i::AddMediaPool(tlx::i_MediaPool_t& a_mediaPool)
{
    rm_OP_ID_m(AddMediaPool);
    rm_CatChange<dbo_AddMediaPool>(
        s_fnID_, *m_DBThread,
        [&]
        {
            rm_CatBarcode(a_mediaPool.mediaPoolName.in(), "pool name", false);
            log_DBG_m(dbg_LOW, "Adding MediaPool\n" << ipc_Log::LogMediaPool(a_mediaPool));
            // A reference, because the lambda below tests mediaPoolType after the operation has
            // run. With a copy it would test the type the caller sent.
            return std::tie(a_mediaPool);
        },
        [&]
        {
            // The type as the database left it.
            if (tlx_IsDataPool(a_mediaPool.mediaPoolType))
            {
                // Only data pools lead to a check of the free media. The pool is already stored by
                // now, so this comes as a follow-up and not as part of adding it.
                rm_CatFollowUp("Pool monitor not woken", [&] { CheckFreeMedia(0); });
            }
        });
}

void i_ResourceManager_i::AddMediaPoolTemplate(tlx::i_MediaPool_t& a_mediaPool)
{
    rm_OP_ID_m(AddMediaPoolTemplate);
    rm_CatChange<dbo_AddMediaPoolTemplate>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // A template's name obeys the same rules as a pool's name, so it may not be empty
            // either.
            rm_CatBarcode(a_mediaPool.mediaPoolName.in(), "pool name", false);
            log_DBG_m(dbg_LOW, "Adding MediaPool template:\n"
                                   << ipc_Log::LogMediaPool(a_mediaPool));
            // A copy is enough here: no later step reads the record, and a template does not call
            // for a look at the free media.
            return std::make_tuple(a_mediaPool);
        });
}

void i_ResourceManager_i::RemoveMediaPool(const char* a_poolUUID)
{
    rm_OP_ID_m(RemoveMediaPool);
    rm_CatChange<dbo_RemoveMediaPool>(s_fnID_, *m_DBThread,
                                      [&]
                                      {
                                          const std::string uuid =
                                              rm_CatText(a_poolUUID, "pool UUID");
                                          log_DBG_m(dbg_LOW, "Removing MediaPool: " << uuid);
                                          // The pool is removed by UUID alone; its name would not
                                          // do as a key, since SelectMediaPool needs a partition
                                          // beside the name.
                                          return std::make_tuple(uuid);
                                      });
}

void i_ResourceManager_i::UpdateMediaPool(const tlx::i_MediaPool_t& a_mediaPool)
{
    rm_OP_ID_m(UpdateMediaPool);
    rm_CatChange<dbo_UpdateMediaPool>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Update MediaPool\n" << ipc_Log::LogMediaPool(a_mediaPool));
            return std::make_tuple(a_mediaPool);
        });
}

tlx::i_MediaPool_t* i_ResourceManager_i::SelectMediaPool(const char* a_mediaPoolName,
                                                         const char* a_partName)
{
    rm_OP_ID_m(SelectMediaPool);
    return rm_CatSelect<dbo_SelectMediaPool, tlx::i_MediaPool_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string pool = rm_CatText(a_mediaPoolName, "pool name");
            const std::string part = rm_CatText(a_partName, "partition name");
            log_DBG_m(dbg_LOW,
                      "Select MediaPool '" << pool << "' assigned to partition '" << part << "'");
            // Pool name first, partition name second. Both are strings, so the compiler would not
            // notice an exchange.
            return std::make_tuple(pool, part);
        });
}

tlx::i_MediaPool_t* i_ResourceManager_i::SelectMediaPoolbyUUID(const char* a_mediaPoolUUID)
{
    rm_OP_ID_m(SelectMediaPoolbyUUID);
    return rm_CatSelect<dbo_SelectMediaPoolbyUUID, tlx::i_MediaPool_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string uuid = rm_CatText(a_mediaPoolUUID, "pool UUID");
            log_DBG_m(dbg_LOW, "Select MediaPool  " << uuid);
            return std::make_tuple(uuid);
        });
}

tlx::i_MediaPoolSeq_t* i_ResourceManager_i::SelectMediaPoolByType(tlx::i_Type_t a_poolType)
{
    rm_OP_ID_m(SelectMediaPoolByType);
    return rm_CatSelect<dbo_SelectMediaPoolByType, tlx::i_MediaPoolSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select MediaPool by Type: " << a_poolType);
            // The type is a plain value and needs no conversion. The result is a sequence, as
            // several pools can share a type.
            return std::make_tuple(a_poolType);
        });
}

tlx::i_MediaPoolSeq_t* i_ResourceManager_i::SelectMediaPoolByPartition(const char* a_partitionUUID)
{
    rm_OP_ID_m(SelectMediaPoolByPartition);
    return rm_CatSelect<dbo_SelectMediaPoolByPartition, tlx::i_MediaPoolSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string uuid = rm_CatText(a_partitionUUID, "partition UUID");
            log_DBG_m(dbg_LOW, "Select MediaPool by Partition: " << uuid);
            return std::make_tuple(uuid);
        });
}

tlx::i_MediaPool_t* i_ResourceManager_i::SelectMediaPoolByKey(tlx::i_DBKey_t a_poolKey)
{
    rm_OP_ID_m(SelectMediaPoolByKey);
    return rm_CatSelect<dbo_SelectMediaPoolByKey, tlx::i_MediaPool_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select MediaPool by key : " << a_poolKey);
            // The key is logged as the caller sent it, before rm_CatKey turns it into the
            // operation's argument.
            return std::make_tuple(rm_CatKey(a_poolKey));
        });
}
