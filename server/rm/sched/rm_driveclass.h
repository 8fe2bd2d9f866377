#pragma once
// The drive class a job type is counted in, for every counter of drives: a library's, a
// partition's and the cloud's connections. Where the counters differ (the background recall,
// the system jobs, the inventory), the difference is a column of the table in rm_driveclass.cpp.

#include "i_job.h"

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
