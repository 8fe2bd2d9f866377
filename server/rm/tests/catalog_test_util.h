#pragma once
// Helpers of the catalogue tests: a servant that counts its pool-monitor wake-ups, record
// builders and the code of a failed call.

#include <atomic>
#include <functional>
#include <string>

#include "i_rm_impl.h"
#include "rm_test_util.h"

// Counts the wake-ups of the pool monitor that pass through the servant's own operation table.
class cat_CountingRM : public i_ResourceManager_i
{
public:
    void CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated) override
    {
        ++m_wakes;
        m_lastAllocated = a_mediaAllocated;
        i_ResourceManager_i::CheckFreeMedia(a_mediaAllocated);
    }
    std::atomic<int> m_wakes{0};
    std::atomic<uint32_t> m_lastAllocated{99};
};

// The error code of the tlx::i_ZynException a_call raises; -1 when it raises nothing, -2 for any
// other exception.
inline int cat_CodeOf(const std::function<void()>& a_call, std::string* a_text = nullptr)
{
    try
    {
        a_call();
    }
    catch (const tlx::i_ZynException& e)
    {
        if (a_text != nullptr)
        {
            *a_text = std::string(e.errorContext.in()) + " | " + e.errorText.in();
        }
        return e.errorCode;
    }
    catch (...)
    {
        return -2;
    }
    return -1;
}

// Registers a library in the system state, as agent control does.
inline void cat_RegisterLib(i_ResourceManager_i& a_rm, int32_t a_key, const std::string& a_name,
                            int32_t a_drives, tlx::i_LibraryAgent_ptr a_agent)
{
    rm_Queue& q = a_rm.Queue();
    q.m_SysState.RegisterLib(
        rm_LibraryStatus(a_key, a_name, 0, 0, 0, 0, 0, 0, 0, a_drives, a_agent, q.Host()));
}
// The library's available drives; -1 when it is not registered.
inline int32_t cat_DrivesAvailable(i_ResourceManager_i& a_rm, int32_t a_key)
{
    try
    {
        return a_rm.Queue().m_SysState.GetDrivesAvailable(a_key);
    }
    catch (const zyn_Error&)
    {
        return -1;
    }
}

inline tlx::i_Library_t cat_Library(const std::string& a_name)
{
    tlx::i_Library_t l{};
    l.libraryName = a_name.c_str();
    l.host = "host1";
    l.controlDevice = "/dev/sg5";
    l.libraryType = 1;
    l.mediaFamily = 3;
    l.productID = "ULT3580";
    l.serialNo = "LIB-SN-1";
    l.vendorID = "IBM";
    l.firmwareRev = "1.0";
    l.scsiID = "0:0:1:0";
    l.IPAddress = "";
    return l;
}

inline tlx::i_Drive_t cat_Drive(const std::string& a_name, const std::string& a_lib,
                                const std::string& a_index)
{
    tlx::i_Drive_t d{};
    d.libraryName = a_lib.c_str();
    d.driveName = a_name.c_str();
    d.driveIndex = a_index.c_str();
    d.mediaFamily = 3;
    d.firmwareRev = "";
    d.scsiID = "";
    d.vendorID = "";
    d.productID = "";
    d.serialNo = "";
    d.drivePath = "/dev/nst0";
    return d;
}
