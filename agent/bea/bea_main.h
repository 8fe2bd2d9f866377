#pragma once
// Entry of tlx-bea, as a function so that tests can link it.

#include "cmn_util.h"

constexpr int bea_EXIT_NO_ARGS = 10;
constexpr int bea_EXIT_DAEMON_OWN = cmn_EXIT_DAEMON_OWN;     // daemonising raised an own exception
constexpr int bea_EXIT_DAEMON_OTHER = cmn_EXIT_DAEMON_OTHER; // daemonising failed otherwise

// The process's exit value for an error code: the code itself, except that a code whose low
// eight bits are zero (0 included) would reach the parent as success and exits with 1 instead.
int bea_ExitValue(long a_code);

void PrintUsage();
int bea_Main(int argc, char** argv);
