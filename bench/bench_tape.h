#pragma once
// The raw tape loops of the benchmarks: a_blocks READs or WRITEs of the block size, a_inFlight
// at once through ExecuteQueued (as the agent's queued reads and writes) or one at a time.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include "scsi_io.h"

// a_buf(k) is the buffer of the k-th command of a set (k < a_inFlight).
template <class Cdb, class Buf>
void bench_TapeLoop(scsi_IO& a_tape, std::uint64_t a_blocks, unsigned a_inFlight,
                    std::uint32_t a_blockSize, Buf a_buf)
{
    constexpr std::uint32_t s_timeoutMs = 1200000;
    for (std::uint64_t i = 0; i < a_blocks;)
    {
        const unsigned n = unsigned(std::min<std::uint64_t>(a_inFlight, a_blocks - i));
        std::vector<Cdb> cmds(n);
        std::vector<cdb_Command*> cdbs(n);
        for (unsigned k = 0; k < n; ++k)
        {
            cmds[k].SetBuffer(a_buf(k), a_blockSize);
            cdbs[k] = &cmds[k];
        }
        if (n == 1)
        {
            a_tape.Execute(cmds[0], s_timeoutMs);
        }
        else
        {
            std::exception_ptr failure;
            std::int64_t moved = -1;
            if (a_tape.ExecuteQueued(cdbs.data(), n, s_timeoutMs, failure, moved) != n)
            {
                if (failure)
                    std::rethrow_exception(failure);
                throw std::runtime_error("queued commands stopped by a busy drive");
            }
        }
        i += n;
    }
}
