#pragma once
// Entry of tlx-rm, as a function so that tests can link it.

// Exit statuses besides 0 (help, normal end).
constexpr int rm_EXIT_START_FAILED = 1;  // an own error ended start-up or the broker loop
constexpr int rm_EXIT_DAEMON_OWN = 20;   // daemonising raised an own exception
constexpr int rm_EXIT_DAEMON_OTHER = 22; // daemonising failed otherwise

void PrintUsage();
int rm_Main(int argc, char** argv);
