// Stand-in for library addition of the hardware run: the first library becomes "Host", the
// others "Attached<n>" with the lowest free n. Owner: hardware configuration (library records).
#include "i_rm_impl.h"

// Bit n of a_nameIndexMask marks Attached<n> as taken, and a_hostLibFound decides between the two
// kinds of name. a_library is overwritten even when the call returns false.
bool i_ResourceManager_i::CfgAddLibrary(const tlx::i_Device_t& a_device, bool& a_hostLibFound,
                                        uint32_t& a_nameIndexMask, tlx::i_Library_t& a_library)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgAddLibrary);
    uint32_t n = 0;
    std::string name = "Host";
    if (a_hostLibFound)
    {
        n = 1;
        // The search starts at 1, so bit 0 is not used, and the bound keeps the shift within 32
        // bits. A mask of 6 has bits 1 and 2 set, which gives n = 3, Attached3 and afterwards a
        // mask of 14.
        while (n < 31 && (a_nameIndexMask & (1u << n)) != 0)
        {
            ++n;
        }
        name = "Attached" + std::to_string(n);
    }
    a_library = tlx::i_Library_t();
    a_library.libraryName = name.c_str();
    a_library.status = 0;
    a_library.host = g_cmn.si.hostName.c_str();
    a_library.controlDevice = a_device.deviceName;
    a_library.libraryType = 0;
    a_library.mediaFamily = a_device.mediaFamily;
    a_library.capabilities = 0;
    a_library.auditTime = a_library.mediaAccessTime = a_library.mediaXChgTime = 0;
    a_library.options = 0;
    a_library.loadNr = a_library.unloadNr = 0;
    a_library.productID = a_device.productID;
    a_library.serialNo = a_device.productSerialNumber;
    a_library.vendorID = a_device.vendorID;
    a_library.firmwareRev = a_device.productRevision;
    a_library.scsiID = a_device.deviceID;
    a_library.IPAddress = a_device.IPAddress;
    try
    {
        ipc_CALL_m(AddLibrary(a_library));
    }
    catch (const zyn_Exception& e)
    {
        log_WriteEvent(evt_ERROR, "Failed to add library: " + e.GetFriendly(), "INVENTORY", 0,
                       name);
        return false;
    }
    // Reached only once the record is stored, so a failed addition leaves the name free for the
    // next device. The Host library takes no bit.
    if (a_hostLibFound)
    {
        a_nameIndexMask |= 1u << n;
    }
    a_hostLibFound = true;
    return true;
}
