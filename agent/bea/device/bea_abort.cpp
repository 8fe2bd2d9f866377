/*
 * Keeps one process-wide abort probe behind a mutex.
 */
#include "bea_abort.h"

#include <mutex>

namespace
{

std::mutex s_probeX;

bea_AbortProbe& Probe()
{
    static bea_AbortProbe s_probe;
    return s_probe;
}

} // namespace

void bea_SetAbortProbe(bea_AbortProbe a_probe)
{
    std::lock_guard<std::mutex> lock(s_probeX);
    Probe() = std::move(a_probe);
}

bool bea_IsAborted(i_BackEndAgent_i* a_bea)
{
    // The probe is copied under the lock but called outside it, so a slow probe blocks nobody.
    bea_AbortProbe probe;
    {
        std::lock_guard<std::mutex> lock(s_probeX);
        probe = Probe();
    }
    return a_bea != nullptr && probe && probe(a_bea);
}
