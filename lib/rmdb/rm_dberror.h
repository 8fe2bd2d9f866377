// The one place where the database library raises its failures.
#pragma once

#include <string>

// A selected row does not exist: zyn_DBException with code 100.
[[noreturn]] void rmdb_RaiseNotFound(const std::string& a_text);
// Any other database failure: zyn_DBException with code 1000.
[[noreturn]] void rmdb_RaiseDBError(const std::string& a_text);
// A failure with a code of the system's own error codes (9001, 9008, 5 ...): zyn_Error.
[[noreturn]] void rmdb_RaiseError(int a_code, const std::string& a_text);
