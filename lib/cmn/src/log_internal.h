#pragma once

#include <string>

// Local time "YYYY-MM-DD hh:mm:ss", with ".uuuuuu" when a_micro.
std::string log_TimeStamp(bool a_micro);
// Appends a line (with '\n') to a file opened on demand; returns false when it cannot.
bool log_AppendLine(int& a_fd, const std::string& a_file, const std::string& a_line);
bool log_DirExists(const std::string& a_path);
