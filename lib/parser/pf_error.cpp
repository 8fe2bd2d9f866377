#include "pf_error.h"

#include <stdexcept>

// Stand-in until the common library's exceptions are available.
void pf_RaiseError(int a_code, const std::string& a_text) {
    throw pf_TmpException(a_code, a_text);
}
