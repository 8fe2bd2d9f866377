#pragma once
// Hardware-state bookkeeping of the resource manager. Start-up hands it the queue's system state
// once; nothing is read back by the caller.

class rm_SysState;

// Takes the system state the bookkeeping works on. A null state is an internal error; a second
// call replaces the first (a restarted servant in one process).
void InitHWStateM(rm_SysState* a_sysState);

// The system state handed over last, or null before the first call.
rm_SysState* hws_SystemState();
