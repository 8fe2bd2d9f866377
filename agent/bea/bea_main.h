#pragma once
// Entry of tlx-bea, as a function so that tests can link it.

constexpr int bea_EXIT_NO_ARGS = 10;
constexpr int bea_EXIT_DAEMON_OWN = 20;
constexpr int bea_EXIT_DAEMON_OTHER = 22;

// The process's exit value for an error code: the code itself, except that a code whose low
// eight bits are zero (0 included) would reach the parent as success and exits with 1 instead.
int bea_ExitValue(long a_code);

void PrintUsage();
int bea_Main(int argc, char** argv);
