#pragma once
// The process frame of tlx-vuveded: detaching, the trace, the broker, the servant of the mode the
// command line chooses, registration and the broker loop.
#include <string>

void DaemonInit();
std::string GetEnvVariable(const char* a_varName);
// The whole start-up; the exit status of the process.
int vuv_Main(int argc, char** argv);
