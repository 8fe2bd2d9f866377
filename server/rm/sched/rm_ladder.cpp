/*
 * Turns the exception being handled into one of the program's own kinds, keeping the error code,
 * context and text of an IDL exception.
 */
#include "rm_ladder.h"

#include "zyn_errorcode.h"

void rm_MapRemoteException() {
    try {
        // Needs an exception in handling: called outside a catch block, this ends in
        // std::terminate.
        throw;
    } catch (const zyn_BaseException&) {
        throw;
    } catch (const tlx::i_ZynException& e) {
        // This handler stands before the one for CORBA::Exception, the base of IDL exceptions,
        // which would lose the error code.
        const std::string ctx = e.errorContext.in();
        const std::string det = e.errorText.in();
        switch (e.exType) {
            case tlx::et_ZYN_INTERNAL_ERROR:
                throw zyn_InternalError(e.errorCode, ctx, det);
            case tlx::et_SYS_ERROR:
                throw zyn_SysError(e.errorCode, ctx, det);
            case tlx::et_ZYN_ERROR:
            case tlx::et_ZYN_DB_EXCEPTION:
                throw zyn_Error(e.errorCode, ctx, det);
            case tlx::et_ZYN_DF_ERROR:
                throw zyn_DFError(e.errorCode, ctx, det, e.blockOffset);
            default:
                throw zyn_Exception(e.errorCode, ctx, det);
        }
    } catch (const CORBA::Exception& e) {
        throw zyn_Error(ie_IPC_ORB_EXCEPTION, "Broker failure", e._name());
    } catch (const std::exception& e) {
        throw zyn_Error(ie_STD_EXCEPTION, "Standard exception", e.what());
    }
}
