#pragma once
// Who may call which operation of the back-end agent (see bea_access.cpp).

#include <vector>

#include "ipc_access.h"

std::vector<ipc_AccessRule> bea_AccessRules();
// Installs the table for the process (before the broker serves).
void bea_SetAccess();
