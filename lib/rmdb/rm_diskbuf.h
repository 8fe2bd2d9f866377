// The disk-buffer reservations of the jobs (disk_buf_res): one row per reservation granted,
// written before the job hears of it, so that a restarted resource manager counts what a live job
// may still hold. Each lasts until its job's release, or until its job is known gone.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "rmdb.h"

// A granted reservation (job id, bytes, job type).
rm_DBO_m(dbo_DiskBufReserve, uint64_t, uint64_t, int32_t);
// A job's release (job id, bytes, out: bytes given back): ends a row of the job of exactly that
// size, else takes the bytes from the job's rows, oldest first. What the job does not hold is not
// given back (the out value is then smaller); rows of other jobs stay as they are.
rm_DBO_m(dbo_DiskBufRelease, uint64_t, uint64_t, uint64_t&);
// Every reservation held (out: bytes, saturated at 2^64 - 1; out: rows).
rm_DBR_m(dbo_DiskBufHeld, uint64_t&, uint64_t&);
// The jobs that hold reservations, by job id, each with the bytes it holds (saturated).
using rm_DiskBufJobs_t = std::vector<std::pair<uint64_t, uint64_t>>;
rm_DBR_m(dbo_DiskBufJobs, rm_DiskBufJobs_t&);
// Ends every reservation of a job known gone (job id).
rm_DBO_m(dbo_DiskBufEndJob, uint64_t);
