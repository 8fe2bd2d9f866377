#pragma once
// Helpers of the hardware-configuration tests: a service daemon with a device list and a servant
// that counts its catalogue writes.

#include <atomic>
#include <mutex>
#include <vector>

#include "agent_test_util.h"
#include "rm_write_counter.h"

class hw_Service : public agent_Service
{
public:
    explicit hw_Service(peer_Script& a_script) : agent_Service(a_script), m_script(a_script) {}
    tlx::i_DeviceSeq_t* GetSCSIDevices(CORBA::Boolean a_refresh) override
    {
        m_script.Play("GetSCSIDevices", {a_refresh ? "1" : "0"});
        std::lock_guard<std::mutex> l(m_x);
        return new tlx::i_DeviceSeq_t(m_devices);
    }
    void SetDevices(const std::vector<tlx::i_Device_t>& a_devices)
    {
        std::lock_guard<std::mutex> l(m_x);
        m_devices.length(static_cast<CORBA::ULong>(a_devices.size()));
        for (size_t i = 0; i < a_devices.size(); ++i)
        {
            m_devices[static_cast<CORBA::ULong>(i)] = a_devices[i];
        }
    }

private:
    peer_Script& m_script;
    std::mutex m_x;
    tlx::i_DeviceSeq_t m_devices;
};

// Catalogue writes are counted in m_writes (a refused AddLibrary too).
class hw_CountingRM : public rm_WriteCounting<agent_RM>
{
public:
    hw_CountingRM() : i_Component_i(nullptr) {}
    void AddLibrary(tlx::i_Library_t& a_l) override
    {
        if (m_refuseAddLibrary)
        {
            ++m_writes;
            throw zyn_Error(ie_RMDB_ERROR, "AddLibrary", "refused by the test");
        }
        rm_WriteCounting<agent_RM>::AddLibrary(a_l);
    }
    // The catalogue's slots and, after them, m_extraSlots (records the database cannot hold).
    tlx::i_SlotSeq_t* SelectAllSlots() override
    {
        tlx::i_SlotSeq_t_var all = i_ResourceManager_i::SelectAllSlots();
        for (const tlx::i_Slot_t& s : m_extraSlots)
        {
            const CORBA::ULong n = all->length();
            all->length(n + 1);
            all[n] = s;
        }
        return all._retn();
    }
    std::atomic<bool> m_refuseAddLibrary{false};
    std::vector<tlx::i_Slot_t> m_extraSlots;
};
