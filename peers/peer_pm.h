#pragma once

// Stand-in of a partition manager (tlx::i_PartitionManager). Every call is recorded in the
// script; GetLastRecoveredFileID answers the value given to SetLastRecoveredFileID (0 at first)
// unless scripted, GetFSC answers the reference given to SetFSC (nil at first) unless scripted.
#include <atomic>
#include <mutex>

#include "i_pm.h"
#include "peer_script.h"

class peer_PM_i : public virtual POA_tlx::i_PartitionManager
{
public:
    explicit peer_PM_i(peer_Script& a_script) : m_script(a_script) {}
    void SetLastRecoveredFileID(tlx::i_FileID_t a_id) { m_lastFileID = a_id; }
    void SetFSC(tlx::i_FSC_ptr a_fsc);

    tlx::i_FSC_ptr GetFSC() override;
    tlx::i_FileID_t GetLastRecoveredFileID() override;

private:
    peer_Script& m_script;
    std::atomic<tlx::i_FileID_t> m_lastFileID{0};
    std::mutex m_fsc_x;
    tlx::i_FSC_var m_fsc;
};
