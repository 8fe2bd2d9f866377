// Stand-in for library verification of the hardware run: the record takes the device's identity
// and is written only when that changed. Owner: hardware configuration (library records).
#include "i_rm_impl.h"

void i_ResourceManager_i::CfgVerifyLibrary(const tlx::i_Device_t& a_device, bool& a_hostLibFound,
                                           tlx::i_Library_t& a_library, rm_SlotCollection_t&)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CfgVerifyLibrary);
    if (std::string(a_library.libraryName.in()) == "Host")
    {
        a_hostLibFound = true;
    }
    if (*a_device.deviceID.in() == '\0')
    {
        return;
    }
    const bool same = std::string(a_library.scsiID.in()) == a_device.deviceID.in() &&
                      std::string(a_library.serialNo.in()) == a_device.productSerialNumber.in() &&
                      std::string(a_library.productID.in()) == a_device.productID.in() &&
                      std::string(a_library.vendorID.in()) == a_device.vendorID.in();
    if (same)
    {
        return;
    }
    a_library.scsiID = a_device.deviceID;
    a_library.serialNo = a_device.productSerialNumber;
    a_library.productID = a_device.productID;
    a_library.vendorID = a_device.vendorID;
    ipc_CALL_m(UpdateLibrary(a_library));
}
