#pragma once
// Fixture of the second media-lifecycle tests: the servant over a fresh catalogue in this process,
// the naming service of tlx_NamingFixture, a library agent stand-in in the system state
// ("LIB1", drives D1 LTO and D2 UDO) and the management-daemon stand-in registered for this host.

#include <functional>
#include <string>
#include <vector>

#include "life_test_util.h"
#include "peer_mif.h"
#include "tlx_naming_fixture.h"
#include "zyn_rmcodes.h"

// Runs a hook right after the catalogue reads of the close-time correction, as a change by
// another caller between its read and its write would.
class life2_RM : public life_RM
{
public:
    tlx::i_MediumSeq_t* SelectMediumByPool(tlx::i_DBKey_t a_poolKey) override
    {
        return Hooked(life_RM::SelectMediumByPool(a_poolKey));
    }
    tlx::i_MediumVolSeq_t* SelectAllMediumVolByBarcode(const char* a_barcode) override
    {
        return Hooked(life_RM::SelectAllMediumVolByBarcode(a_barcode));
    }
    tlx::i_MediumVolSeq_t* SelectAllMediumVol() override
    {
        return Hooked(life_RM::SelectAllMediumVol());
    }
    std::function<void()> m_afterRead;

private:
    template <class T> T* Hooked(T* a_result)
    {
        if (m_afterRead)
        {
            m_afterRead();
        }
        return a_result;
    }
};

class Life2Test : public tlx_NamingFixture
{
protected:
    using S = std::string;

    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        ipc_Corba::Init(false, true, 0, nullptr);
        ipc_Corba::SetResolveWait(5, 50);
        m_savedEnv = g_cmn.envVar;
        life_WriteLatest(0);
        m_rm = new life2_RM();
        ASSERT_TRUE(m_rm->IsStarted());
        m_ref = m_rm->_this();
        m_la = new peer_LA_i(m_laScript);
        m_laRef = m_la->_this();
        m_mif = new peer_MIF_i(m_mifScript);
        CORBA::Object_var mif = m_mif->_this();
        ipc_Corba::Register(ipc_Corba::PathMIF(g_cmn.si.hostName), mif);

        tlx::i_Library_t lib1 = cat_Library("LIB1");
        lib1.host = "h1";
        m_ref->AddLibrary(lib1);
        m_lib1Key = static_cast<int32_t>(lib1.libraryKey);
        tlx::i_Drive_t d1 = cat_Drive("D1", "LIB1", "1");
        m_ref->AddDrive(d1);
        tlx::i_Drive_t d2 = cat_Drive("D2", "LIB1", "2");
        d2.mediaFamily = mf_UDO;
        m_ref->AddDrive(d2);
        cat_RegisterLib(*m_rm, m_lib1Key, "LIB1", 2, m_laRef.in());
        m_events.Clear(); // the drives were counted before the library was registered
    }
    void TearDown() override
    {
        m_ref = tlx::i_ResourceManager::_nil();
        m_laRef = tlx::i_LibraryAgent::_nil();
        m_rm->StopThreads();
        ipc_Corba::Unregister(ipc_Corba::PathMIF(g_cmn.si.hostName));
        ipc_Corba::Detach();
        for (PortableServer::ServantBase* s :
             std::vector<PortableServer::ServantBase*>{m_la, m_mif})
        {
            PortableServer::ObjectId_var id = RootPoa()->servant_to_id(s);
            RootPoa()->deactivate_object(id.in());
            s->_remove_ref();
        }
        m_rm->_remove_ref();
        g_cmn.envVar = m_savedEnv;
    }
    rm_DBThread& DB() { return m_rm->DB(); }
    S AddPool(tlx::i_MediaPool_t a_pool)
    {
        m_ref->AddMediaPool(a_pool);
        return a_pool.poolUUIDString.in();
    }
    // The medium (a slot named after its barcode when it lies in a library) with the volumes given
    // as (init time, close time, status); each is "<barcode>-v<n>".
    tlx::i_DBKey_t AddMedium(tlx::i_Medium_t a_m, const std::vector<std::vector<int64_t>>& a_vols)
    {
        if (a_m.slotAddr.in()[0] != '\0')
        {
            dbo_AddSlot(life_Slot(a_m.libraryName.in(), a_m.slotAddr.in()), DB()).Execute();
        }
        a_m.numOfVolumes = static_cast<CORBA::ULong>(a_vols.size());
        dbo_AddMedium(a_m, DB()).Execute();
        for (size_t i = 0; i < a_vols.size(); ++i)
        {
            tlx::i_MediumVol_t v{};
            v.mediumBarcode = a_m.barcode;
            v.medVolNr = static_cast<CORBA::Long>(i + 1);
            v.medVolId = (S(a_m.barcode.in()) + "-v" + std::to_string(i + 1)).c_str();
            v.udoID = "";
            v.volSize = 1000;
            v.initTime = static_cast<CORBA::Long>(a_vols[i][0]);
            v.closeTime = static_cast<CORBA::Long>(a_vols[i][1]);
            v.status = static_cast<CORBA::ULong>(a_vols[i][2]);
            if (a_vols[i].size() > 3)
            {
                v.volType = static_cast<CORBA::Long>(a_vols[i][3]);
            }
            dbo_AddMediumVol(v, DB()).Execute();
        }
        return a_m.mediumKey;
    }
    // A new media set with that barcode; its key.
    tlx::i_DBKey_t AddSet(const S& a_barcode)
    {
        tlx::i_MediaSet_t set{};
        set.mediaSetId = "";
        set.barcode = a_barcode.c_str();
        m_ref->AddMediaSet(set);
        return set.mediaSetKey;
    }
    std::vector<S> Events(evt_Status_e a_status) const
    {
        std::vector<S> out;
        for (const auto& e : m_events.Events())
        {
            if (e.status == a_status)
            {
                out.push_back(e.text);
            }
        }
        return out;
    }

    rm_TestRoot m_root;
    life2_RM* m_rm = nullptr;
    tlx::i_ResourceManager_var m_ref;
    peer_Script m_laScript;
    peer_LA_i* m_la = nullptr;
    tlx::i_LibraryAgent_var m_laRef;
    peer_Script m_mifScript;
    peer_MIF_i* m_mif = nullptr;
    int32_t m_lib1Key = 0;
    tlx_EnvVarCommon m_savedEnv;
    log_EventCapture m_events;
};
