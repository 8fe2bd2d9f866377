#pragma once
// The resource manager's access table and secret calls (see rm_access.cpp).

#include <vector>

#include "ipc_access.h"
#include "ipc_security.h"

std::vector<ipc_AccessRule> rm_AccessRules();
std::vector<ipc_SecretCall> rm_SecretCalls();
// Installs both for the process (the servant's constructor calls it).
void rm_SetAccess();
