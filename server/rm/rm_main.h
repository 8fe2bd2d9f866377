#pragma once
// Entry of tlx-rm, as a function so that tests can link it.

#include "cmn_util.h"

// Exit statuses besides 0 (help, normal end).
constexpr int rm_EXIT_START_FAILED = 1;     // an own error ended start-up or the broker loop
constexpr int rm_EXIT_CATALOGUE_IN_USE = 3; // another resource manager runs on the catalogue
constexpr int rm_EXIT_DAEMON_OWN = cmn_EXIT_DAEMON_OWN;     // daemonising raised an own exception
constexpr int rm_EXIT_DAEMON_OTHER = cmn_EXIT_DAEMON_OTHER; // daemonising failed otherwise

void PrintUsage();
int rm_Main(int argc, char** argv);
