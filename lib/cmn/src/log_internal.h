#pragma once

#include <string>

// Local time "YYYY-MM-DD hh:mm:ss", with ".uuuuuu" when a_micro.
std::string log_TimeStamp(bool a_micro);
// Appends a line (with '\n') to a file opened on demand; returns false when it cannot.
bool log_AppendLine(int& a_fd, const std::string& a_file, const std::string& a_line);
bool log_DirExists(const std::string& a_path);

// A file appended to line by line; reopened when the wanted file changes (a new root).
class log_AppendFile
{
public:
    ~log_AppendFile() { Close(); }
    bool Append(const std::string& a_file, const std::string& a_line);
    void Close();

private:
    int m_fd = -1;
    std::string m_name;
};
