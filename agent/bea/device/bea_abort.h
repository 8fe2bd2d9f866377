#ifndef BEA_ABORT_H
#define BEA_ABORT_H

#include <functional>

class i_BackEndAgent_i;

// Whether the job an agent serves was aborted, as the device layer asks it while it polls or
// waits. The servant installs the probe that reads its own abort flag; the device layer knows
// the servant only by this pointer. Without a probe, or without an agent, nothing is aborted.
using bea_AbortProbe = std::function<bool(i_BackEndAgent_i*)>;
void bea_SetAbortProbe(bea_AbortProbe a_probe);
bool bea_IsAborted(i_BackEndAgent_i* a_bea);

#endif
