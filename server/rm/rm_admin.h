#pragma once
// The operator's view of the resource manager (i_RMAdmin): its start-up, the request queue with
// the reason each request waits, and the back-end agent daemons. Served beside the servant of
// i_ResourceManager in the same adapter and registered under "TLX/rm_admin".

#include "i_rmadmin.h"

class i_ResourceManager_i;

class i_RMAdmin_i : public virtual POA_tlx::i_RMAdmin
{
public:
    // a_rm outlives this servant: both live in the root adapter until the broker is destroyed.
    explicit i_RMAdmin_i(i_ResourceManager_i* a_rm);

    tlx::i_RMState_t* GetState() override;
    tlx::i_QueueEntrySeq_t* GetQueue() override;
    tlx::i_AgentEntrySeq_t* GetAgents() override;
    tlx::i_DriveHolderSeq_t* GetDriveHolders() override;
    tlx::i_MediumSeq_t* SelectMediaPage(tlx::i_DBKey_t a_poolKey, tlx::i_DBKey_t a_fromKey,
                                        tlx::i_DBKey_t a_toKey, CORBA::ULong a_max,
                                        CORBA::Boolean& a_more) override;
    // The most media one page holds, whatever is asked.
    static constexpr CORBA::ULong s_pageMax = 10000;

    // Activates a new servant beside a_rm and registers it in the naming service.
    static void Serve(i_ResourceManager_i* a_rm);

    static const char* const s_className;

private:
    i_ResourceManager_i* m_rm;
    time_t m_startTime;
};
