/*
 * Answers an operator's questions about the running resource manager by copying its live state
 * into freshly allocated CORBA results. Serve creates the servant, activates it in the root
 * adapter and registers its reference; from then on remote calls arrive on that object. Each query
 * runs as a lambda inside ipc_ServantFrame, reads through m_rm and gives the filled result away
 * with _retn. The three list queries copy whole in-memory lists, while SelectMediaPage reads the
 * catalogue and limits its answer by record count and by message size. The servant's own state is
 * the pointer to the manager and a start time, both set in the constructor.
 */
#include "rm_admin.h"

#include <algorithm>
#include <ctime>

#include "i_rm_impl.h"
#include "ipc_reply.h"
#include "rmdb.h"
#include "zyn_modversion.h"

const char* const i_RMAdmin_i::s_className = "i_RMAdmin_i";

namespace
{

const char* StateName(rm_Deamon_Status a_s)
{
    // A status without a case of its own, including one added to the enum later, is shown as
    // "starting". GetAgents asks for this name when neither of the daemon's trouble flags is set.
    switch (a_s)
    {
    case rm_DAEMON_AVAILABLE:
        return "free";
    case rm_DAEMON_RESERVED:
        return "reserved";
    default:
        return "starting";
    }
}

} // namespace

// The clock is read when the servant is built, so the start time GetState reports is that of this
// object and not of the process.
i_RMAdmin_i::i_RMAdmin_i(i_ResourceManager_i* a_rm) : m_rm(a_rm), m_startTime(std::time(nullptr)) {}

void i_RMAdmin_i::Serve(i_ResourceManager_i* a_rm)
{
    log_FUNC_CLS_m(i_RMAdmin_i, Serve);
    auto* admin = new i_RMAdmin_i(a_rm);
    PortableServer::POA_ptr poa = ipc_Corba::Singleton().RootPOA();
    // Activation takes the adapter's own reference on top of the one from new. Dropping ours has
    // to come after it: the other way round the count would reach zero and delete the servant
    // before it was active.
    PortableServer::ObjectId_var id = poa->activate_object(admin);
    admin->_remove_ref(); // the adapter owns it from here
    // The id can be turned into a reference because the object is active by now, so clients that
    // find the name reach a servant that can answer.
    CORBA::Object_var ref = poa->id_to_reference(id);
    ipc_Corba::Register(ipc_Corba::PathRMAdmin(), ref);
}

tlx::i_RMState_t* i_RMAdmin_i::GetState()
{
    // Brings s_fnID_ into scope, which the frame below needs, so it has to stand first in each
    // operation.
    rm_OP_ID_m(GetState);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The _var owns the structure until _retn gives it up, so an
                                // exception while the fields are filled frees it.
                                tlx::i_RMState_t_var s = new tlx::i_RMState_t;
                                // Removal is tested first: a manager that is both operational and
                                // being removed reports stopping, and one that is neither reports
                                // starting.
                                s->phase = m_rm->IsRemoving()      ? tlx::rmp_STOPPING
                                           : m_rm->IsOperational() ? tlx::rmp_RUNNING
                                                                   : tlx::rmp_STARTING;
                                const zyn_ModVersion* v = zyn_ModVersion::Current();
                                // A CORBA string may not be null, so a missing version is replaced
                                // by a literal. The temporary from ToString lives to the end of
                                // the statement, long enough for string_dup to copy it.
                                s->version =
                                    CORBA::string_dup(v != nullptr ? v->ToString().c_str() : "");
                                s->startTime = static_cast<tlx::i_Time_t>(m_startTime);
                                s->queueActive = m_rm->Queue().IsActive();
                                s->passes = m_rm->Queue().GetPassCount();
                                s->queued = static_cast<CORBA::ULong>(m_rm->Queue().Size());
                                s->catalogue =
                                    CORBA::string_dup((g_cmn.dirs.db + rm_DB_FILE).Str().c_str());
                                return s._retn();
                            });
}

tlx::i_QueueEntrySeq_t* i_RMAdmin_i::GetQueue()
{
    rm_OP_ID_m(GetQueue);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Length and entries both come from this one local view, so they
                                // agree with each other even if the queue changes while the reply
                                // is built.
                                const auto view = m_rm->Queue().GetQueueView();
                                tlx::i_QueueEntrySeq_t_var seq = new tlx::i_QueueEntrySeq_t;
                                seq->length(static_cast<CORBA::ULong>(view.size()));
                                for (CORBA::ULong i = 0; i < seq->length(); ++i)
                                {
                                    const rm_JobParams& j = view[i].second;
                                    tlx::i_QueueEntry_t& e = seq[i];
                                    e.jobID = j.jobID;
                                    e.jobType = j.jobType;
                                    e.partName = CORBA::string_dup(j.partName.c_str());
                                    e.jobPriority = j.jobPriority;
                                    e.priorityModifier = j.priorityModifier;
                                    // The rank comes from the view's pair, next to the job's own
                                    // priority and modifier, so an operator can compare the inputs
                                    // with the result.
                                    e.queuePriority = view[i].first;
                                    e.startTime = static_cast<tlx::i_Time_t>(j.startTime);
                                    e.resources = static_cast<CORBA::ULong>(j.m_resources.size());
                                    // A job without a recorded reason gets a fixed sentence, so
                                    // the operator does not see a blank. Either text is duplicated
                                    // because the entry must own its string after the view is
                                    // gone.
                                    e.reason = CORBA::string_dup(
                                        j.waitReason.empty()
                                            ? "not yet considered by an allocation pass"
                                            : j.waitReason.c_str());
                                }
                                return seq._retn();
                            });
}

tlx::i_AgentEntrySeq_t* i_RMAdmin_i::GetAgents()
{
    rm_OP_ID_m(GetAgents);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const auto agents = m_rm->DaemonList().Snapshot();
                                tlx::i_AgentEntrySeq_t_var seq = new tlx::i_AgentEntrySeq_t;
                                seq->length(static_cast<CORBA::ULong>(agents.size()));
                                for (CORBA::ULong i = 0; i < seq->length(); ++i)
                                {
                                    const rm_DaemonInfo& a = agents[i];
                                    tlx::i_AgentEntry_t& e = seq[i];
                                    e.daemonNum = a.num;
                                    e.binary = a.binary;
                                    e.host = CORBA::string_dup(a.hostname.c_str());
                                    // The flags outrank the status, and toEnd outranks unanswered.
                                    // A reserved daemon that does not answer shows as "not
                                    // answering", and once it is marked to end as "to be ended".
                                    e.state =
                                        CORBA::string_dup(a.toEnd        ? "to be ended"
                                                          : a.unanswered ? "not answering"
                                                                         : StateName(a.status));
                                    e.jobID = a.jobID;
                                    e.resNum = a.resNum;
                                }
                                return seq._retn();
                            });
}

tlx::i_DriveHolderSeq_t* i_RMAdmin_i::GetDriveHolders()
{
    rm_OP_ID_m(GetDriveHolders);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                tlx::i_DriveHolderSeq_t_var seq = new tlx::i_DriveHolderSeq_t;
                                for (const auto& [key, h] : m_rm->Queue().GetDriveHolders())
                                {
                                    // The old length is the index of the new element: with two
                                    // entries present n is 2, the length becomes 3 and seq[2] is
                                    // filled. Without holders the sequence stays at length zero.
                                    const CORBA::ULong n = seq->length();
                                    seq->length(n + 1);
                                    seq[n].driveKey = static_cast<tlx::i_DBKey_t>(key);
                                    seq[n].jobID = h.jobID;
                                    seq[n].jobType = h.jobType;
                                    seq[n].resNum = h.resNum;
                                    seq[n].barcode = CORBA::string_dup(h.barcode.c_str());
                                }
                                return seq._retn();
                            });
}

tlx::i_MediumSeq_t* i_RMAdmin_i::SelectMediaPage(tlx::i_DBKey_t a_poolKey, tlx::i_DBKey_t a_fromKey,
                                                 tlx::i_DBKey_t a_toKey, CORBA::ULong a_max,
                                                 CORBA::Boolean& a_more)
{
    rm_OP_ID_m(SelectMediaPage);
    // Set before the frame so that the early return for a reversed key range leaves a defined
    // answer.
    a_more = false;
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            // With a maximum of 0 the loop below would take nothing and could still report more,
            // so a caller repeating until a_more is false would never get ahead.
            if (a_max == 0)
                throw zyn_Error(ie_INVALID_ARG, "SelectMediaPage", "A page of no media.");
            tlx::i_MediumSeq_t_var page = new tlx::i_MediumSeq_t;
            // A reversed range counts as an empty one and gives an empty page, not an error.
            if (a_fromKey > a_toKey)
                return page._retn();
            const CORBA::ULong want = std::min(a_max, s_pageMax);
            tlx::i_MediumSeq_t rows;
            // One record more than wanted is requested as a probe. For 200 wanted, 201 rows mean
            // that n stops at 200 and a_more becomes true; 150 rows are all taken and a_more stays
            // false.
            dbo_SelectMediaPage(a_poolKey, a_fromKey, a_toKey, want + 1, rows, m_rm->DB())
                .Execute();
            // Cut where the next record would not fit one message (room for the headers, and
            // for each record's alignment).
            const size_t limit = omniORB::giopMaxMsgSize() - 4096;
            // Used just for its character converters, which the counting stream needs to size the
            // strings as they would be sent.
            cdrMemoryStream codeSets;
            size_t bytes = 8;
            CORBA::ULong n = 0;
            for (; n < rows.length() && n < want; ++n)
            {
                // Each record is counted from offset zero, while in the message it may start
                // elsewhere and need padding; the 8 bytes added per record cover that.
                cdrCountingStream count(codeSets.TCS_C(), codeSets.TCS_W());
                rows[n] >>= count;
                // The first record is taken whatever its size, so a page from a non-empty result
                // makes progress. Example: with a maximum message of 2097152 bytes the limit is
                // 2093056; records counted at 992 bytes add 1000 each to the initial 8, so 2093 of
                // them fit.
                if (n > 0 && bytes + count.total() + 8 > limit)
                    break;
                bytes += count.total() + 8;
            }
            // True for either kind of cut, by count or by size, since rows then holds records
            // beyond n.
            a_more = n < rows.length();
            page->length(n);
            for (CORBA::ULong i = 0; i < n; ++i)
                page[i] = rows[i];
            ipc_CheckReply(page.in(), s_fnID_);
            return page._retn();
        });
}
