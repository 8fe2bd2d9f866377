// The one place where the parser raises its failures.
#pragma once

#include <string>

#include "zyn_errorcode.h"

constexpr int pf_PARSER_ERROR = ie_PARSER_ERROR;
constexpr int pf_NO_SUBGROUP = ie_NO_SUBGROUP;

// Raises zyn_Error with the code.
[[noreturn]] void pf_RaiseError(int a_code, const std::string& a_text);
