/*
 * Creates the drive object for a medium family, answers identity queries from the SCSI device, and
 * holds the loaded medium in a shared pointer guarded by a mutex. The identity getters go through
 * DeviceIO(), which a family overrides to supply its device; without an open device they return
 * fixed texts. A medium is exchanged under the mutex, but the old one is detached after the mutex
 * is released. LogSenseInfo is static and opens a device handle of its own, so it needs no drive
 * object.
 */
#include "bea_drive.h"

#include "bea_bddrive.h"
#include "bea_dadrive.h"
#include "bea_odsdrive.h"
#include "bea_tapedrive.h"

#include "cmn.h"
#include "scsi_io.h"
#include "zyn_rmcodes.h"

#include <iomanip>
#include <sstream>

const char* const bea_Drive::s_className = "bea_Drive";

namespace
{

// The unsigned parameter makes a byte such as 0x1d print as the number "1d" and not as a
// character. There is no prefix and no padding: 4 gives "4".
std::string Hex(unsigned a_v)
{
    std::ostringstream s;
    s << std::hex << a_v;
    return s.str();
}

// The getters below return references, so these fallback texts need static storage; a temporary
// would dangle.
const std::string s_unknownVendor = "Unknown vendor ID";
const std::string s_unknownProduct = "Unknown product ID";
const std::string s_unknownRevision = "Unknown product revision";
const std::string s_unknownSerial = "Unknown serial number";

} // namespace

bea_Drive::~bea_Drive() = default;

// The null test comes first, so a getter that saw true here can use DeviceIO() without a test of
// its own.
bool bea_Drive::IsDeviceOpen() const
{
    const scsi_IO* io = DeviceIO();
    return io != nullptr && io->IsOpen();
}

// Precondition: DeviceIO() is not null. Port 2, channel 0, target 5 and LUN 1 give "id:2:0:5:1".
std::string bea_Drive::DeviceAddress() const
{
    const scsi_IO* io = DeviceIO();
    return "id:" + std::to_string(io->GetPort()) + ":" + std::to_string(io->GetChannel()) + ":" +
           std::to_string(io->GetID()) + ":" + std::to_string(io->GetLUN());
}

const std::string& bea_Drive::GetVendorID() const
{
    return IsDeviceOpen() ? DeviceIO()->GetVendorID() : s_unknownVendor;
}

const std::string& bea_Drive::GetProductID() const
{
    return IsDeviceOpen() ? DeviceIO()->GetProductID() : s_unknownProduct;
}

const std::string& bea_Drive::GetProductRevision() const
{
    return IsDeviceOpen() ? DeviceIO()->GetProductRevision() : s_unknownRevision;
}

const std::string& bea_Drive::GetSerialNumber() const
{
    return IsDeviceOpen() ? DeviceIO()->GetProductSerialNumber() : s_unknownSerial;
}

std::string bea_Drive::GetSCSIID() const
{
    if (DeviceIO() == nullptr)
        return std::string();
    return IsDeviceOpen() ? DeviceIO()->GetSCSIID() : std::string("Unknown SCSI ID");
}

void bea_Drive::OpenNewSession(const bea_Medium& a_medium)
{
    log_FUNC_CLS_m(bea_Drive, OpenNewSession);
    // Must precede the Open: for a closed device GetSCSIID() yields a placeholder or an empty
    // string, which would be passed on as the device to open.
    if (!IsDeviceOpen())
        throw zyn_Error(ie_PRECONDITION, "The drive was closed.");
    Open(GetSCSIID(), false, a_medium.GetBarcode(), false);
    // Compares object identity, not barcodes: an Open that installs a new medium object is refused
    // here even if the barcode is the same.
    if (GetMedium() != &a_medium)
        throw zyn_Error(ie_PRECONDITION, "The drive holds another medium after its open.");
    log_DBG_m(dbg_LOW, "Drive " << GetSCSIID() << " opened again: a new session.");
}

const data_Sense_t* bea_Drive::GetSense() const
{
    const scsi_IO* io = DeviceIO();
    return io != nullptr ? io->GetReportSense() : nullptr;
}

bea_Drive* bea_Drive::CreateDrive(UInt32_t a_medFamily)
{
    log_FUNC_CLS_m(bea_Drive, CreateDrive);
    switch (a_medFamily)
    {
    case mf_AIT:
    case mf_DDS:
    case mf_LTO:
        return new bea_TapeDrive();
    case mf_MO:
    case mf_UDO:
        return new bea_DADrive();
    case mf_BD:
        return new bea_BDDrive();
    case mf_ODA:
        return new bea_ODSDrive();
    default:
        log_DBG_m(dbg_LOW, "Yet unknown medium family. Will try bea_DADrive().");
        return new bea_DADrive();
    }
}

// The raw pointer carries no ownership and is good only while something else keeps the medium
// alive.
bea_Medium* bea_Drive::GetMedium() const
{
    std::lock_guard<std::mutex> l(m_medium_x);
    return m_medium_ap.get();
}

std::shared_ptr<bea_Medium> bea_Drive::GetMediumShared() const
{
    std::lock_guard<std::mutex> l(m_medium_x);
    return m_medium_ap;
}

void bea_Drive::SetMedium(bea_Medium* a_medium)
{
    std::shared_ptr<bea_Medium> old;
    {
        std::lock_guard<std::mutex> l(m_medium_x);
        // Besides saving work, this protects ownership: giving the pointer already held to reset()
        // would create a second owner and delete the object twice. Null on an empty drive ends
        // here too.
        if (a_medium == m_medium_ap.get())
            return;
        // The local owner keeps the old medium alive beyond the locked block, so its destructor,
        // like the detach, runs without the mutex held.
        old = std::move(m_medium_ap);
        m_medium_ap.reset(a_medium);
    }
    // Outside the lock: the detach waits for a block operation of a thread on the old medium.
    if (old)
        old->Detach();
}

void bea_Drive::Poll(i_BackEndAgent_i*, tlx::i_ResourceManager_var&, std::string&) {}

void bea_Drive::SetRM(tlx::i_ResourceManager_var&) {}

void bea_Drive::LogSenseInfo(const std::string& a_deviceID, const data_Sense_t& a_sense)
{
    const unsigned key = a_sense.GetSenseKey();
    static const log_FunctionID s_fnID_("LogSenseInfo", "bea_Drive", __FILE__, __LINE__);
    log_FunctionTracer tracer_(s_fnID_, "deviceID: " + a_deviceID + ", senseKey: 0x" + Hex(key) +
                                            ", asc: 0x" + Hex(a_sense.asc) + ", ascq: 0x" +
                                            Hex(a_sense.ascq));
    scsi_LnxSG io(a_deviceID, true, false);
    // A failed open is only logged, as this runs after a command that has already failed.
    try
    {
        io.Open(true);
        log_DBG_m(dbg_DETAIL, "SCSI IO opened for device: " << a_deviceID);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_ERROR,
                  "Error opening SCSI device on " << a_deviceID << ". (" << e.GetFriendly() << ")");
        return;
    }
    catch (...)
    {
        log_ERR_m(log_ERROR, "Error opening SCSI device on " << a_deviceID << ".");
        return;
    }
    // Evaluated left to right: the log directory is tidied only when logging is allowed, and a
    // true answer from HasDbgLogPages for this key, asc and ascq skips the save.
    if (scsi_IO::IsLogAllowed() && scsi_IO::CleanUpLogDir() &&
        !io.HasDbgLogPages(std::uint8_t(key), a_sense.asc, a_sense.ascq))
    {
        const cmn_Time now;
        const std::string dir =
            (cmn_Path(scsi_IO::GetSenseLogDir()) + (now.RTime2YMD() + now.RTime2hms())).Str() + "/";
        // A zyn_Exception from the save ends as a warning, so control still reaches the Close
        // below.
        try
        {
            cmn_CreatePath(dir, 0700);
            io.SaveSenseData(a_sense.cdbCode, dir, a_sense, true);
        }
        catch (const zyn_Exception& e)
        {
            log_ERR_m(log_WARNING,
                      "Saving sense data to " << dir << " failed. (" << e.GetFriendly() << ")");
        }
    }
    io.Close();
}
