#include "rm_driveclass.h"

namespace
{
using C = rm_DriveClass_e;

struct Row
{
    tlx::i_JobType_e type;
    C library;
    C partition;
    C cloud;
};

// A partition counts no system job (they reserve no partition) and the background recall among
// all its drives alone; a library counts the background recall as administration and the
// inventory among all its drives; the cloud knows recall, migration and administration
// connections only. Types not listed are NONE everywhere.
constexpr Row c_table[] = {
    {tlx::job_RECALL, C::RECALL, C::RECALL, C::RECALL},
    {tlx::job_BCKGRND_RECALL, C::ADMIN, C::ALL_ONLY, C::RECALL},
    {tlx::job_MIGRATION, C::MIGRATION, C::MIGRATION, C::MIGRATION},
    {tlx::job_REORG, C::REORG, C::REORG, C::NONE},
    {tlx::job_RECOVERY, C::RECOVERY, C::RECOVERY, C::NONE},
    {tlx::job_MAINT, C::MAINT, C::MAINT, C::NONE},
    {tlx::job_ADMIN, C::ADMIN, C::NONE, C::ADMIN},
    {tlx::job_BACKUP, C::ADMIN, C::NONE, C::ADMIN},
    {tlx::job_INIT, C::ADMIN, C::NONE, C::ADMIN},
    {tlx::job_RESYNC, C::ADMIN, C::NONE, C::ADMIN},
    {tlx::job_SCAN, C::ADMIN, C::NONE, C::ADMIN},
    {tlx::job_READSECTOR, C::ADMIN, C::NONE, C::ADMIN},
    {tlx::job_INVENTORY, C::ALL_ONLY, C::NONE, C::NONE},
};
} // namespace

rm_DriveClass_e rm_DriveClassOf(tlx::i_JobType_e a_type, rm_Counter_e a_counter)
{
    for (const Row& r : c_table)
    {
        if (r.type == a_type)
        {
            switch (a_counter)
            {
            case rm_Counter_e::LIBRARY:
                return r.library;
            case rm_Counter_e::PARTITION:
                return r.partition;
            case rm_Counter_e::CLOUD:
                return r.cloud;
            }
        }
    }
    return C::NONE;
}
