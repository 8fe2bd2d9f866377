/*
 * Throws the database library's failures: zyn_DBException with a fixed code for a missing row or
 * database error, zyn_Error with the caller's code for the rest.
 */
#include "rm_dberror.h"

#include "rmdb.h"

zyn_DBException::zyn_DBException(int a_code, const std::string& a_context,
                                 const std::string& a_detailed, bool a_log)
    : zyn_Error(a_code, a_context, a_detailed, a_log)
{
}

void rmdb_RaiseNotFound(const std::string& a_text)
{
    throw zyn_DBException(rmdb_NOT_FOUND, a_text);
}

void rmdb_RaiseDBError(const std::string& a_text)
{
    throw zyn_DBException(rmdb_DB_ERROR, a_text);
}

void rmdb_RaiseError(int a_code, const std::string& a_text)
{
    throw zyn_Error(a_code, a_text);
}
