#pragma once
// The drive class a job type is counted in, for every counter of drives: a library's, a
// partition's and the cloud's connections. Where the counters differ (the background recall,
// the system jobs, the inventory), the difference is a column of the table in rm_driveclass.cpp.

#include "i_job.h"

#include <cstddef>

enum class rm_DriveClass_e
{
    NONE,     // not counted here: reserving or releasing it is a fault of the caller
    ALL_ONLY, // counted among all drives, in no class
    RECALL,
    MIGRATION,
    REORG,
    ADMIN,
    RECOVERY,
    MAINT
};

enum class rm_Counter_e
{
    LIBRARY,
    PARTITION,
    CLOUD
};

rm_DriveClass_e rm_DriveClassOf(tlx::i_JobType_e a_type, rm_Counter_e a_counter);

// The row of a status's class table for a_class (each row names its class as cls); nullptr for a
// class the table has no row of.
template <class Row, std::size_t N>
const Row* rm_ClassRow(const Row (&a_rows)[N], rm_DriveClass_e a_class)
{
    for (const Row& r : a_rows)
    {
        if (r.cls == a_class)
        {
            return &r;
        }
    }
    return nullptr;
}
