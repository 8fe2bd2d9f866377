// The one place where the parser raises its failures.
#pragma once

#include <string>

constexpr int pf_PARSER_ERROR = 3000;  // ie_PARSER_ERROR
constexpr int pf_NO_SUBGROUP = 3002;   // ie_NO_SUBGROUP

[[noreturn]] void pf_RaiseError(int a_code, const std::string& a_text);

#include <stdexcept>
class pf_TmpException : public std::runtime_error {
public:
    pf_TmpException(int a_code, const std::string& a_text) : std::runtime_error(a_text), m_code(a_code) {}
    int GetError() const { return m_code; }

private:
    int m_code;
};
