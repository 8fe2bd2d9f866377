#pragma once
// A lock file held by a process for as long as it holds the work the file stands for.

#include <string>

// Opens (creating, owner only, no link followed) and locks (flock) a_path for the caller, who
// keeps the descriptor open as long as it holds the work the file stands for; -1 when another
// live process holds it. A file removed by its owner while it was opened here is opened again.
// Remove the file while it is still locked, then close. Failures raise zyn_Error ie_IPC_SEMAPHORE.
int cmn_TakeLifeLock(const std::string& a_path);
