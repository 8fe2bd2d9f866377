/*
 * Gives unimplemented operations one common way out: the error is thrown inside a servant frame,
 * so the caller gets the translated exception.
 */
#include "rm.h"

void rm_RaiseNotImplemented(const char* a_operation)
{
    static const log_FunctionID s_fnID_("rm_RaiseNotImplemented", "i_ResourceManager_i", __FILE__,
                                        __LINE__);
    const std::string op = std::string("i_ResourceManager::") + (a_operation ? a_operation : "?");
    // The frame turns the own error into tlx::i_ZynException(et_ZYN_ERROR, ie_NYI, ...).
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_NORM, "Operation not implemented: " << op);
                         throw zyn_Error(ie_NYI, op, "Operation is not implemented.");
                     });
    // Reached only if the frame swallowed the error, so callers can rely on this function not
    // returning.
    throw zyn_InternalError(ie_IMPOSSIBLE, "The servant frame returned from an error.", true);
}
