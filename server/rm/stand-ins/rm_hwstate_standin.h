#pragma once
// Stand-in for the hardware-state library's start-up call: takes the system state and keeps no
// bookkeeping. The hardware-state library replaces it.

class rm_SysState;

void InitHWStateM(rm_SysState* a_sysState);
