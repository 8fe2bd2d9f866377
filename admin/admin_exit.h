#pragma once
// Exit statuses of tlx-admin (listed in tlx-admin.1 and docs/operating.md).

constexpr int admin_EXIT_OK = 0;
constexpr int admin_EXIT_FAILED = 1;         // a call, a backup or a restore failed
constexpr int admin_EXIT_USAGE = 2;          // wrong arguments
constexpr int admin_EXIT_NO_NAMING = 3;      // no naming service configured or reachable
constexpr int admin_EXIT_NOT_REGISTERED = 4; // tlx-rm is not in the naming service
constexpr int admin_EXIT_NOT_ANSWERING = 5;  // registered, but it does not answer
constexpr int admin_EXIT_NOT_READY = 6;      // tlx-rm is starting or stopping
constexpr int admin_EXIT_NOT_ENDED = 7;      // stop: still answering after the wait
