/*
 * Turns a code and text into a thrown zyn_Error.
 */
#include "pf_error.h"

#include "zyn_exception.h"

void pf_RaiseError(int a_code, const std::string& a_text)
{
    throw zyn_Error(a_code, a_text);
}
