#pragma once
// Helpers of the direct-access tests: a resource-manager stand-in with a media-lock key table,
// partitions by medium serial number and recorded status calls, a broker in the process that
// finds it, and the UDO/MO models' options (the scripted drive: bea_testenv.h).

#include "bea_TestRM_NotImpl.h"
#include "bea_testenv.h"

#include "ipc.h"
#include "scsi_model.h"
#include "scsi_script.h"
#include "zyn_rmcodes.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bea_test
{

class TestRM : public virtual tlx_gen::bea_TestRM_NotImpl, public virtual i_Component_i
{
public:
    struct Key
    {
        std::string partId;
        std::vector<UInt8_t> key;
        bool enabled = true;
    };

    void MediumEjected(const char* a_barcode) override
    {
        std::lock_guard<std::mutex> l(m_x);
        ejected.push_back(a_barcode);
    }
    void MediumStatusSet(const char* a_barcode, tlx::i_Status_t a_status) override
    {
        std::lock_guard<std::mutex> l(m_x);
        // Recorded as barcode and status number in one string: status 3 on DA0001 becomes
        // "DA0001:3".
        statusSet.push_back(std::string(a_barcode) + ":" + std::to_string(a_status));
    }
    void MediumStatusClear(const char* a_barcode, tlx::i_Status_t a_status) override
    {
        std::lock_guard<std::mutex> l(m_x);
        statusClear.push_back(std::string(a_barcode) + ":" + std::to_string(a_status));
    }
    tlx::i_Partition_t* RMSelectPartitionByMediaSN(const char* a_serial,
                                                   CORBA::Boolean& a_found) override
    {
        std::lock_guard<std::mutex> l(m_x);
        serialsAsked.push_back(a_serial);
        auto it = owners.find(a_serial);
        a_found = it != owners.end();
        // The serial number has been recorded by now, so a test also sees the questions that found
        // no partition.
        if (!a_found)
            throw tlx::i_ZynException(tlx::et_ZYN_ERROR, ie_INVALID_ARG, "partition",
                                      "no partition for the medium", 0);
        tlx::i_Partition_t* p = new tlx::i_Partition_t();
        p->partitionUUIDString = CORBA::string_dup(it->second.c_str());
        return p;
    }
    void GetNemlockKeyItemUUID(const char* a_partId, tlx::i_nlKeyItem_t& a_item) override
    {
        std::lock_guard<std::mutex> l(m_x);
        // An unknown partition leaves a_item as it came in. The loop does not stop at a match, so
        // of two keys for one partition the later wins.
        for (const Key& k : keys)
            if (k.partId == a_partId)
                Fill(k, a_item);
    }
    void GetNemlockKeyItemNumber(tlx::i_Count_t a_n, tlx::i_nlKeyItem_t& a_item) override
    {
        std::lock_guard<std::mutex> l(m_x);
        numbersAsked.push_back(a_n);
        // Numbers count from 1, so 1 is keys[0]. Zero or a number past the end leaves a_item
        // untouched, though the request is still recorded.
        if (a_n >= 1 && a_n <= keys.size())
            Fill(keys[a_n - 1], a_item);
    }
    tlx::i_Count_t GetNumNemlockKeys() override
    {
        std::lock_guard<std::mutex> l(m_x);
        return tlx::i_Count_t(keys.size());
    }

    // Succeeds for any name, with the same partMax. The caller owns the returned structure, as
    // CORBA prescribes.
    tlx::i_Partition_t* SelectPartition(const char* a_name) override
    {
        std::lock_guard<std::mutex> l(m_x);
        tlx::i_Partition_t* p = new tlx::i_Partition_t();
        p->partitionName = CORBA::string_dup(a_name);
        p->maxRecoveredFileID = partMax;
        return p;
    }
    // Only records the id; partMax stays, so a later SelectPartition still reports the old value.
    void MaxRecoveredFileIdSet(const char*, CORBA::Long a_id) override
    {
        std::lock_guard<std::mutex> l(m_x);
        stored.push_back(a_id);
    }
    // The reports of a volume close.
    void VolumeUsage(const char*, CORBA::Long, tlx::i_BlkOffset_t, tlx::i_Time_t) override {}
    void VolumeEmpty(const char*) override {}
    void VolumeFullEx(const char* a_vol, tlx::i_Time_t) override
    {
        std::lock_guard<std::mutex> l(m_x);
        full.push_back(a_vol);
    }
    std::vector<Key> keys;
    std::map<std::string, std::string> owners; // medium serial -> partition UUID
    tlx::i_FileID_t partMax = 0;               // the partition record's highest recovered id
    std::vector<CORBA::Long> stored;           // what MaxRecoveredFileIdSet stored
    std::vector<std::string> ejected, statusSet, statusClear, serialsAsked, full;
    std::vector<tlx::i_Count_t> numbersAsked;

private:
    // Takes no lock, since its callers already hold m_x and a std::mutex cannot be locked twice by
    // one thread. The single enabled flag drives all three flags of the item.
    static void Fill(const Key& a_k, tlx::i_nlKeyItem_t& a_item)
    {
        a_item.partId = CORBA::string_dup(a_k.partId.c_str());
        a_item.archEnable = a_k.enabled;
        a_item.systEnable = a_k.enabled;
        a_item.keyIsSet = a_k.enabled;
        a_item.nlKey.length(CORBA::ULong(a_k.key.size()));
        for (std::size_t i = 0; i < a_k.key.size(); ++i)
            a_item.nlKey[CORBA::ULong(i)] = a_k.key[i];
    }
    std::mutex m_x;
};

class MapRegistry : public ipc_NameRegistry
{
public:
    void Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj) override
    {
        std::lock_guard<std::mutex> l(m_x);
        // The map keeps a reference of its own, so the caller's stays the caller's; binding a path
        // again releases the earlier entry.
        m_entries[a_path] = CORBA::Object::_duplicate(a_obj);
    }
    CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path) override
    {
        std::lock_guard<std::mutex> l(m_x);
        auto it = m_entries.find(a_path);
        // An unknown path gives nil rather than an exception; otherwise the caller gets a new
        // reference to release.
        return it == m_entries.end() ? CORBA::Object::_nil()
                                     : CORBA::Object::_duplicate(it->second.in());
    }
    void Unbind(const std::vector<std::string>& a_path) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_entries.erase(a_path);
    }

private:
    std::mutex m_x;
    std::map<std::vector<std::string>, CORBA::Object_var> m_entries;
};

// One broker for the test process, a registry that knows the resource-manager stand-in.
inline void StartBroker()
{
    static CORBA::ORB_var s_orb;
    if (!CORBA::is_nil(s_orb))
        return;
    int argc = 0;
    s_orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var obj = s_orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    mgr->activate();
    ipc_Corba::Init(false, false, 0, nullptr);
    ipc_Corba::SetResolveWait(2, 10);
}

// The stand-in, registered as the resource manager for the lifetime of the object.
struct RMHost
{
    RMHost()
    {
        StartBroker();
        m_previous = ipc_Corba::SetRegistry(&registry);
        rm = new TestRM();
        // Activates the servant in its default POA, which needs the broker started above.
        ref = rm->_this();
        registry.Bind(ipc_Corba::PathRM(), ref.in());
    }
    // The old registry goes back first, because this one dies with the object. The servant is then
    // deactivated, and last the reference from new is dropped; it is reference-counted and must
    // not be deleted directly.
    ~RMHost()
    {
        ipc_Corba::SetRegistry(m_previous);
        PortableServer::POA_var poa = rm->_default_POA();
        PortableServer::ObjectId_var id = poa->servant_to_id(rm);
        poa->deactivate_object(id.in());
        rm->_remove_ref();
    }
    MapRegistry registry;
    TestRM* rm;
    tlx::i_ResourceManager_var ref;

private:
    ipc_NameRegistry* m_previous;
};

} // namespace bea_test
