// Construction, modes and the RUZ-U10 initialisation of the servant.
#include "i_lif_impl.h"

#include "DiduServiceFacade.h"
#include "DiduServiceFacadeL30.h"

#include <sstream>

// Any name but the expected one is logged and leaves m_isKVL unset; the constructor does not fail.
i_Libsdkinterface_i::i_Libsdkinterface_i(const char* a_libraryName)
    : m_libraryNameStore(a_libraryName ? a_libraryName : "")
{
    VUV_TRACKER("i_Libsdkinterface_i");
    // Points into the stored string, so m_libraryNameStore must not change while the pointer is in
    // use.
    m_libraryName = m_libraryNameStore.c_str();
    if (m_libraryNameStore == "Korvoline")
    {
        m_isKVL = true;
        const char* const text =
            "Korvoline Suite initialized (KVL). SDK Interface for Sony drive started.";
        VUV_DBG(dbg_NORM, text);
        WriteEvent(evt_INFO, text);
    }
    else
    {
        VUV_DBG(dbg_NORM, "Invalid ODA library/drive initialization.");
        WriteEvent(evt_INFO, "Invalid ODA libary/drive initialization.");
    }
}

// A non-empty address selects the L10 facade and initialises it at once; a null or empty one
// selects L30, which is only created.
i_Libsdkinterface_i::i_Libsdkinterface_i(const char* a_ipaddress, std::int32_t retryCount)
    : m_retryCount(std::uint32_t(retryCount)), m_serverNameStore(a_ipaddress ? a_ipaddress : "")
{
    VUV_TRACKER("i_Libsdkinterface_i");
    m_serverName = m_serverNameStore.c_str();
    const bool dbgOn = _dbg_.IsActive();
    if (!m_serverNameStore.empty())
    {
        VUV_DBG(dbg_NORM, "ODS L10");
        WriteEvent(evt_INFO, "ODS L10");
        m_libL10 =
            std::make_unique<Didu::DiduServiceFacade>(m_serverNameStore, m_retryCount, dbgOn);
        // Must be set before the next call, because initLibrary_ODA returns vuv_NOT_SERVED without
        // it.
        m_IsL10 = true;
        initLibrary_ODA(m_serverName);
    }
    else
    {
        VUV_DBG(dbg_NORM, "ODS L30");
        WriteEvent(evt_INFO, "ODS L30");
        m_libL30 = std::make_unique<Didu::DiduServiceFacadeL30>(dbgOn);
    }
}

i_Libsdkinterface_i::~i_Libsdkinterface_i() = default;

CORBA::Long i_Libsdkinterface_i::initLibrary_ODA(const char*)
{
    VUV_TRACKER("initLibrary_ODA");
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    // The preset 5 marks a call that never returned: if initialize throws, the exception goes on
    // to the caller, even out of the constructor. An exception raised after initialize returned 0
    // is swallowed.
    std::int32_t status = 5;
    try
    {
        {
            // The inner block frees the facade before the logging.
            oda_MutexLock lock(m_facade_x);
            status = m_libL10->initialize(false);
        }
        VUV_DBG(dbg_NORM, "m_libL10->initialize: " << status);
        WriteEvent(evt_INFO, "Initialize m_libL10: " + std::to_string(status));
    }
    catch (...)
    {
        VUV_DBG(dbg_NORM, "Exception Initialize m_libL10: " << status);
        WriteEvent(evt_INFO, "Exception Initialize m_libL10: " + std::to_string(status));
        if (status != 0)
            throw;
        return 0;
    }
    return status;
}
