#pragma once
// Helpers of the catalogue operations of the servant (rm_cat_*.cpp). An operation's body says
// only what differs: its argument checks and trace (returning the record's arguments), its
// record type and its follow-ups; frame, result and execution are here.

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "cmn.h"
#include "ipc.h"
#include "ipc_reply.h"
#include "rmdb.h"

#include <omniORB4/CORBA.h>

// The text of an in-string argument; a null pointer (possible only for callers inside the
// process) is refused with an own error (4) instead of crashing.
inline std::string rm_CatText(const char* a_text, const char* a_what)
{
    if (a_text == nullptr)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("No ") + a_what + " given.");
    }
    return std::string(a_text);
}

// A name that identifies a record: neither null nor empty (4).
inline std::string rm_CatName(const char* a_text, const char* a_what)
{
    std::string name = rm_CatText(a_text, a_what);
    if (name.empty())
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("Empty ") + a_what + " given.");
    }
    return name;
}

// A barcode (or a slot address) as a label carries it: valid UTF-8 without a control byte, at
// most the database's text bound, not empty unless a_mayBeEmpty (4 otherwise).
std::string rm_CatBarcode(const char* a_text, const char* a_what, bool a_mayBeEmpty);

// The IDL key's 32 bits taken as signed, as the database records take keys.
inline int32_t rm_CatKey(uint32_t a_key)
{
    return static_cast<int32_t>(a_key);
}

// Builds the record Op from the arguments in a_args followed by the database thread, and runs
// it there. Arguments of std::tie are the caller's own objects, those of std::make_tuple copies.
template <class Op, class Tuple> void rm_CatExec(rm_DBThread& a_db, Tuple& a_args)
{
    std::apply(
        [&](auto&... a_arg)
        {
            Op op(a_arg..., a_db);
            op.Execute();
        },
        a_args);
}

struct rm_CatNoFollowUp
{
    void operator()() const {}
};

// A catalogue change inside the servant frame: a_args checks, traces and gives the record's
// arguments; a_followUp runs once the change is stored.
template <class Op, class Args, class FollowUp = rm_CatNoFollowUp>
void rm_CatChange(const log_FunctionID& a_fnID, rm_DBThread& a_db, Args&& a_args,
                  FollowUp&& a_followUp = FollowUp())
{
    ipc_ServantFrame(a_fnID,
                     [&]
                     {
                         auto args = a_args();
                         rm_CatExec<Op>(a_db, args);
                         a_followUp();
                     });
}

// A new empty result that a_fill fills; freed when a_fill raises, handed to the caller otherwise.
template <class R, class F> R* rm_CatResult(F&& a_fill)
{
    std::unique_ptr<R> result(new R());
    a_fill(*result);
    return result.release();
}

struct rm_CatNoTrace
{
    template <class R> void operator()(const R&) const {}
};

// A catalogue select inside the servant frame: a new R that the record Op (arguments from
// a_args, then the result) fills; a_trace sees the filled result. A result too large for one
// reply is refused (ipc_CheckReply). Freed when anything fails, handed to the caller otherwise.
template <class Op, class R, class Args, class Trace = rm_CatNoTrace>
R* rm_CatSelect(const log_FunctionID& a_fnID, rm_DBThread& a_db, Args&& a_args,
                Trace&& a_trace = Trace())
{
    return ipc_ServantFrame(a_fnID,
                            [&]
                            {
                                return rm_CatResult<R>(
                                    [&](R& a_result)
                                    {
                                        auto args = std::tuple_cat(a_args(), std::tie(a_result));
                                        rm_CatExec<Op>(a_db, args);
                                        a_trace(static_cast<const R&>(a_result));
                                        ipc_CheckReply(a_result, a_fnID);
                                    });
                            });
}

// A follow-up of a change that has been stored (a wake-up, a cache refresh): its failure is
// the warning event "<a_what>: <reason>", never a failure of the change.
template <class F> void rm_CatFollowUp(const std::string& a_what, F&& a_fn)
{
    try
    {
        a_fn();
    }
    catch (const zyn_BaseException& e)
    {
        log_WriteEvent(evt_WARNING, a_what + ": " + e.GetFriendly());
    }
    catch (const CORBA::Exception& e)
    {
        log_WriteEvent(evt_WARNING, a_what + ": " + ipc_CORBAExceptionToString(e));
    }
    catch (const std::exception& e)
    {
        log_WriteEvent(evt_WARNING, a_what + ": " + e.what());
    }
}
