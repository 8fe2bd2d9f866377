/*
 * Models database operations as objects: the constructor stores the arguments and Execute does the
 * work, ignoring the database thread. The pool switch and the backup status live in process-wide
 * atomics, so what one operation object sets, a later one can read, until the process ends.
 */
#pragma once
// Stand-ins for the database operation records that start-up and the status operations run,
// until the database library provides them (rm_dboperation.h). They keep their state in memory.

#include <atomic>
#include <cstdint>

#include "i_rmtypes.h"
#include "rmdb.h"

namespace rm_dbo_standin
{
// An inline function with a local static gives all source files that include this header the same
// flag, starting as false.
inline std::atomic<bool>& PoolPerLibrary()
{
    static std::atomic<bool> s_flag{false};
    return s_flag;
}
inline std::atomic<uint32_t>& BackupStatus()
{
    static std::atomic<uint32_t> s_status{0};
    return s_status;
}
} // namespace rm_dbo_standin

class dbo_InitAllResource
{
public:
    explicit dbo_InitAllResource(rm_DBThread&) {}
    void Execute() {}
};

class dbo_TogglePoolPerLibrary
{
public:
    dbo_TogglePoolPerLibrary(rm_DBThread&, bool a_on) : m_on(a_on) {}
    void Execute() { rm_dbo_standin::PoolPerLibrary() = m_on; }

private:
    bool m_on;
};

class dbo_IsPoolPerLibraryOn
{
public:
    // Holds a reference to the caller's bool, which must outlive Execute and stays unchanged until
    // then.
    dbo_IsPoolPerLibraryOn(rm_DBThread&, bool& a_on) : m_on(a_on) {}
    void Execute() { m_on = rm_dbo_standin::PoolPerLibrary(); }

private:
    bool& m_on;
};

class dbo_SetBackupStatus
{
public:
    dbo_SetBackupStatus(uint32_t a_status, rm_DBThread&) : m_status(a_status) {}
    void Execute() { rm_dbo_standin::BackupStatus() = m_status; }

private:
    uint32_t m_status;
};

class dbo_InitJobIdGen
{
public:
    dbo_InitJobIdGen(rm_JobIdGen& a_gen, rm_DBThread&) : m_gen(a_gen) {}
    void Execute() { m_gen.loaded = true; }

private:
    rm_JobIdGen& m_gen;
};

class dbo_SelectMediumByPool
{
public:
    dbo_SelectMediumByPool(uint32_t, tlx::i_MediumSeq_t& a_media, rm_DBThread&) : m_media(a_media)
    {
    }
    // Whatever the caller's sequence held is dropped; the pool number is ignored, so the result is
    // empty for each pool.
    void Execute() { m_media.length(0); }

private:
    tlx::i_MediumSeq_t& m_media;
};
