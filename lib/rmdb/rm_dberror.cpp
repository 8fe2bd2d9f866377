#include "rm_dberror.h"

#include "rmdb.h"

// Stand-in until the common library's exceptions are available.
rmdb_TmpException::rmdb_TmpException(int a_code, const std::string& a_text)
    : std::runtime_error(a_text), m_code(a_code) {}

void rmdb_RaiseNotFound(const std::string& a_text) {
    throw rmdb_TmpException(rmdb_NOT_FOUND, a_text);
}

void rmdb_RaiseDBError(const std::string& a_text) {
    throw rmdb_TmpException(rmdb_DB_ERROR, a_text);
}

void rmdb_RaiseError(int a_code, const std::string& a_text) {
    throw rmdb_TmpException(a_code, a_text);
}
