#pragma once
// Helpers of the partition operations of the servant (i_rm_part.cpp, i_rm_archkey.cpp).

#include <string>

#include "cmn.h"
#include "rm_partlocks.h"
#include "rmdb.h"

// A partition name from outside: not null, not empty, one path component (no "/", not "." or
// "..", no control character); zyn_Error 4 otherwise. a_what names the argument in the text.
std::string rm_PartName(const char* a_name, const char* a_what);
void rm_CheckPartName(const std::string& a_name, const char* a_what);

// A media-lock password from outside: at most 64 characters; zyn_Error 4 otherwise.
void rm_CheckNemlockPasswd(const std::string& a_pwd);

// The stored record of a partition, by name or by UUID text.
rm_Partition rm_ReadPartition(rm_DBThread& a_db, const std::string& a_key, bool a_byUuid);

// Read-change-write of one partition record under that partition's lock: reads the record (by
// name or UUID), runs a_change on it and writes it back when a_change returns true. Of two
// changes of one partition, the second reads what the first wrote.
template <class F>
void rm_ChangePartition(rm_PartLocks& a_locks, rm_DBThread& a_db, const std::string& a_key,
                        bool a_byUuid, F&& a_change)
{
    const rm_Partition first = rm_ReadPartition(a_db, a_key, a_byUuid);
    rm_PartLocks::Hold hold(a_locks, first.partitionUUIDString);
    rm_Partition part = rm_ReadPartition(a_db, first.partitionUUIDString, true);
    if (!a_byUuid && part.partitionName != a_key)
    {
        // Renamed while this call waited for the lock.
        throw zyn_DBException(rmdb_NOT_FOUND, "Partition '" + a_key + "' not found");
    }
    if (a_change(part))
    {
        dbo_UpdatePartition op(part, a_db);
        op.Execute();
    }
}
