// Agent control: the optical interface daemon of this host (found, or started through the
// service daemon), the RUZ-U10 controller address, and the device records of the Sony optical
// library and drives for the automatic hardware configuration.

#include <cctype>
#include <fstream>
#include <set>

#include "i_rm_impl.h"
#include "i_service.h"
#include "rm_agentargs.h"
#include "rm_cat.h"
#include "scsi_io.h"
#include "zyn_rmcodes.h"

namespace
{

const char* const c_host = "Host";
const char* const c_korvoline = "Korvoline";
const char* const c_attached = "Attached";
const char* const c_notRunning = "Sony LIF interface not running. ";
constexpr unsigned c_attachedNumbers = 32;

// Tells "no daemon reached" from other failures. StartVuveded starts a daemon only after one of
// these two codes.
bool IsResolveFailure(const zyn_Error& a_e)
{
    return a_e.GetError() == ie_IPC_RESOLVE || a_e.GetError() == ie_IPC_ORB_EXCEPTION;
}

// _narrow gives a new reference that the caller owns, so the object passed in can be released
// independently. Nil stays nil.
tlx::i_libsdkinterface_ptr NarrowLIF(CORBA::Object_ptr a_obj)
{
    return CORBA::is_nil(a_obj) ? tlx::i_libsdkinterface::_nil()
                                : tlx::i_libsdkinterface::_narrow(a_obj);
}

// The daemon registered for a library on this host; a missing entry, or one whose daemon does not
// answer (it died without unregistering), is the look-up failure 6002.
tlx::i_libsdkinterface_ptr ResolveLIF(const std::string& a_libName, bool a_wait)
{
    // With a_wait false a single look-up decides; with true the look-up is repeated until a daemon
    // answers or the time limit of rm_ResolveAnswering is over.
    CORBA::Object_var o = rm_ResolveAnswering(
        [&](bool a_w) { return ipc_Corba::ResolveLIF(g_cmn.si.hostName, a_libName, a_w); }, a_wait);
    tlx::i_libsdkinterface_ptr lif = NarrowLIF(o);
    // An object of another interface also narrows to nil, so it ends in the same error code, which
    // IsResolveFailure recognises.
    if (CORBA::is_nil(lif))
    {
        throw zyn_Error(ie_IPC_RESOLVE,
                        "Optical interface daemon of " + a_libName + " is not registered.");
    }
    return lif;
}

} // namespace

// The duplicate is made under the lock, so the caller's reference stays usable when SetLIF
// replaces the cached one. Name and reference are read under one lock and therefore belong
// together.
tlx::i_libsdkinterface_ptr i_ResourceManager_i::LIFRef(std::string* a_libName)
{
    cmn_MutexLock l(m_lif_x);
    if (a_libName != nullptr)
    {
        *a_libName = m_lifLib;
    }
    return tlx::i_libsdkinterface::_duplicate(m_lif.in());
}

void i_ResourceManager_i::SetLIF(tlx::i_libsdkinterface_ptr a_lif, const std::string& a_libName)
{
    // Declared outside the locked block, so the previous reference is released only after the
    // mutex is free.
    tlx::i_libsdkinterface_var old;
    {
        cmn_MutexLock l(m_lif_x);
        // _retn empties m_lif without releasing it; the release is left to old. The new reference
        // is duplicated because a_lif stays the caller's.
        old = m_lif._retn();
        m_lif = tlx::i_libsdkinterface::_duplicate(a_lif);
        m_lifLib = a_libName;
    }
}

std::string i_ResourceManager_i::L10IPAddress()
{
    cmn_MutexLock l(m_lif_x);
    return m_L10IPAddress;
}

// Takes the first that works: the cached daemon, a registered one, or one newly started through
// the service daemon. A look-up that fails for a reason other than an absent daemon is only
// logged, so a normal return does not prove that a daemon of a_libName is cached;
// ValidateL10IPAddress therefore resolves it again.
void i_ResourceManager_i::StartVuveded(const std::string& a_libName, const std::string& a_IPAddress)
{
    log_FUNC_CLS_m(i_ResourceManager_i, StartVuveded);
    // Both texts become start arguments, so they are checked before any remote call. An empty
    // address passes because VerifyOdsAgents starts the daemon without one.
    rm_CheckAgentName(a_libName, "library name");
    rm_CheckHostName(a_IPAddress, "controller address", true);
    tlx::i_StringList_t args;
    args.length(2);
    args[0] = a_libName.c_str();
    args[1] = a_IPAddress.c_str();
    // A nil service reference is tolerated here and raised only further down, when a daemon really
    // has to be started.
    tlx::i_Service_var svc = ipc_RemoteCall(
        s_fnID_, __LINE__,
        [&]
        {
            CORBA::Object_var o = ipc_Corba::ResolveSvc(g_cmn.si.hostName, true);
            return CORBA::is_nil(o) ? tlx::i_Service::_nil() : tlx::i_Service::_narrow(o);
        });
    std::string cachedLib;
    tlx::i_libsdkinterface_var cached = LIFRef(&cachedLib);
    // Only the daemon of the library asked for will do.
    if (cachedLib == a_libName && ipc_Corba::IsValidRef(cached.in()))
    {
        return;
    }
    try
    {
        // One look-up without waiting: a daemon not yet started would otherwise hold up the start
        // for the whole waiting time.
        tlx::i_libsdkinterface_var lif =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return ResolveLIF(a_libName, false); });
        SetLIF(lif.in(), a_libName);
        return;
    }
    catch (const zyn_Error& e)
    {
        if (!IsResolveFailure(e))
        {
            log_DBG_m(dbg_NORM, "Look-up of the optical interface daemon ignored: " << e);
            return;
        }
    }
    log_WriteEvent(evt_INFO, "Sony LIF interface not running. Starting. ", "", 0, "");
    ipc_RemoteCall(s_fnID_, __LINE__,
                   [&]
                   {
                       if (CORBA::is_nil(svc))
                       {
                           throw zyn_Error(ie_IPC_RESOLVE, "No service daemon on this host.");
                       }
                       svc->Execute(tlx::i_ZYNODALIF, args);
                   });
    {
        cmn_MutexLock l(m_lif_x);
        // Noted only once Execute has returned without an exception. A daemon found already
        // running gets no entry here, so a name without an entry means that its controller address
        // is not known to this servant.
        m_lifStartAddr[a_libName] = a_IPAddress;
    }
    // The new daemon needs time to register, so this look-up waits. If it still fails, the error
    // goes to the caller and the cache keeps its former content.
    tlx::i_libsdkinterface_var lif =
        ipc_RemoteCall(s_fnID_, __LINE__, [&] { return ResolveLIF(a_libName, true); });
    SetLIF(lif.in(), a_libName);
}

// Here a failure of any kind leads to StartVuveded, which looks the daemon up once more before it
// starts one. Errors of that start reach the caller.
void i_ResourceManager_i::VerifyOdsAgents()
{
    log_FUNC_CLS_m(i_ResourceManager_i, VerifyOdsAgents);
    try
    {
        tlx::i_libsdkinterface_var lif =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return ResolveLIF(c_host, false); });
        SetLIF(lif.in(), c_host);
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Optical interface daemon of " << c_host << " not found.");
        StartVuveded(c_host, "");
    }
}

// Accepts a cached daemon of whatever library as long as its reference is valid, and starts none
// itself. If the look-up fails too, every cause is turned into the one message for the user.
void i_ResourceManager_i::GetLIF()
{
    log_FUNC_CLS_m(i_ResourceManager_i, GetLIF);
    tlx::i_libsdkinterface_var cached = LIFRef();
    if (ipc_Corba::IsValidRef(cached.in()))
    {
        return;
    }
    try
    {
        tlx::i_libsdkinterface_var lif =
            ipc_RemoteCall(s_fnID_, __LINE__, [&] { return ResolveLIF(c_korvoline, false); });
        SetLIF(lif.in(), c_korvoline);
    }
    catch (...)
    {
        const std::string text = "Drive Interface is not started. Please ensure TLX is running.\n";
        log_WriteEvent(evt_ERROR, text, "", 0, "");
        throw zyn_Error(ie_IMPOSSIBLE, text);
    }
}

// Chooses a library name, makes sure its daemon runs for the address, and asks that daemon for the
// library version; only status 0 counts as valid. The address is stored before the controller is
// tried, so it stays stored when the answer is false.
CORBA::Boolean i_ResourceManager_i::ValidateL10IPAddress(const char* a_ipaddress)
{
    rm_OP_ID_m(ValidateL10IPAddress);
    return ipc_ServantFrame(
        s_fnID_,
        [&]() -> CORBA::Boolean
        {
            const std::string address = rm_CatText(a_ipaddress, "controller address");
            log_WriteEvent(evt_INFO, "ValidateL10IPAddress started " + address, "RM", 0, "");
            // A bad address is refused before it is stored or handed to a daemon.
            rm_CheckHostName(address, "controller address", true);
            {
                // The lock covers the assignment alone. The catalogue and daemon calls below can
                // take long, and StartVuveded takes the same mutex through LIFRef and SetLIF.
                cmn_MutexLock l(m_lif_x);
                m_L10IPAddress = address;
            }
            tlx::i_LibrarySeq_t_var libs = ipc_CALL_m(SelectAllLibraries());
            log_WriteEvent(evt_INFO,
                           "ValidateL10IPAddress lib from RMDB selected  = " +
                               std::to_string(libs->length()),
                           "RM", 0, "");
            std::string name;
            if (libs->length() == 0)
            {
                name = c_host;
                log_WriteEvent(evt_INFO, "ValidateL10IPAddress libseq = 0, libname  = " + name,
                               "RM", 0, "");
            }
            else
            {
                // Collects the numbers already taken by attached libraries; a name without a digit
                // counts as number 0. With Attached, Attached1 and Attached3 in the catalogue the
                // set is {0, 1, 3}, and the search below stops at 2.
                std::set<unsigned> used;
                for (CORBA::ULong i = 0; i < libs->length(); ++i)
                {
                    const std::string lib = libs[i].libraryName.in();
                    // The text may stand anywhere in the library name, not only at its start.
                    if (lib.find(c_attached) == std::string::npos)
                    {
                        continue;
                    }
                    const size_t digit = lib.find_first_of("0123456789");
                    const int64_t n =
                        digit == std::string::npos ? 0 : cmn_Str2Num(lib.substr(digit), false);
                    // Brings the number into the range 0 to 31: 35 gives 3. Adding 32 before the
                    // second modulo keeps a negative remainder out of the unsigned set.
                    used.insert(static_cast<unsigned>(
                        ((n % c_attachedNumbers) + c_attachedNumbers) % c_attachedNumbers));
                }
                // Finds the smallest free number; the bound ends the search even when all 32 are
                // taken.
                unsigned n = 0;
                while (n < c_attachedNumbers && used.count(n) > 0)
                {
                    ++n;
                }
                // Number 0 is written as the bare name, matching the way a name without a digit
                // was counted above.
                name = n == 0 ? std::string(c_attached) : c_attached + cmn_Num2Str(n, false);
            }
            // The empty address is a permitted value and has already replaced the stored one, but
            // there is no controller to ask, so no daemon is started.
            if (address.empty())
            {
                return false;
            }
            StartVuveded(name, address);
            tlx::i_libsdkinterface_var lif;
            try
            {
                // Resolved by name instead of taken from the cache, because StartVuveded can
                // return without a daemon of this name and another thread may have set a different
                // one meanwhile.
                lif = ipc_RemoteCall(s_fnID_, __LINE__, [&] { return ResolveLIF(name, true); });
                SetLIF(lif.in(), name);
            }
            catch (const zyn_Error& e)
            {
                if (IsResolveFailure(e))
                {
                    log_WriteEvent(evt_INFO, c_notRunning, "", 0, "");
                }
                // Never validated through the daemon of another library.
                return false;
            }
            // A daemon this servant started for another controller would answer for that one.
            {
                cmn_MutexLock l(m_lif_x);
                const auto started = m_lifStartAddr.find(name);
                // Only a daemon with a noted start address can be compared; one that was already
                // running when first found passes on to the version query.
                if (started != m_lifStartAddr.end() && started->second != address)
                {
                    log_DBG_m(dbg_NORM, "The optical interface daemon of "
                                            << name << " serves " << started->second << ", not "
                                            << address << ".");
                    return false;
                }
            }
            CORBA::String_var version;
            // The preset -1 differs from the success value 0, so only an answer from the daemon
            // can make the result true.
            CORBA::Long status = -1;
            try
            {
                status = ipc_RemoteCall(s_fnID_, __LINE__,
                                        [&] { return lif->GetLibInfo_ODA(version.out()); });
            }
            catch (...)
            {
                log_DBG_m(dbg_NORM, "GetLibInfo_ODA failed.");
                return false;
            }
            log_WriteEvent(evt_INFO,
                           std::string("ValidateL10IPAddress version ") +
                               (version.in() != nullptr ? version.in() : ""),
                           "RM", 0, "");
            return status == 0;
        });
}

// Checks and stores only; no daemon is contacted. An empty text clears the address, after which
// GetODAL10device leaves its record alone.
void i_ResourceManager_i::SetODAIPAddress(const char* a_ipaddress)
{
    rm_OP_ID_m(SetODAIPAddress);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string address = rm_CatText(a_ipaddress, "controller address");
                         rm_CheckHostName(address, "controller address", true);
                         cmn_MutexLock l(m_lif_x);
                         m_L10IPAddress = address;
                     });
}

// The caller of a CORBA operation frees the returned string, so it gets its own copy and not a
// pointer into the temporary.
char* i_ResourceManager_i::GetODAIPAddress()
{
    return CORBA::string_dup(L10IPAddress().c_str());
}

// Takes the address from L10.cfg as a start value. A missing file changes nothing, and an address
// already set is kept.
void i_ResourceManager_i::ParseL10IPaddress()
{
    std::ifstream in(std::string(g_cmn.dirs.etc + "L10.cfg"));
    if (!in)
    {
        return;
    }
    auto word = [&](std::string& a_out)
    {
        // A word of at most 99 characters; the rest of a longer one is the next word.
        a_out.clear();
        in >> std::ws;
        // Stops before the white space without consuming it. The end of the file has to be tested
        // as well, or its marker would be appended as a character.
        while (a_out.size() < 99 && in && !std::isspace(in.peek()) && in.peek() != EOF)
        {
            a_out.push_back(static_cast<char>(in.get()));
        }
        return !a_out.empty();
    };
    std::string key;
    std::string value;
    char eq = 0;
    // Reads groups of word, one character and word, regardless of line ends. "IPAddress = host1"
    // and "IPAddress =host1" both give the key IPAddress, the sign and the value host1; without a
    // space before the sign, "IPAddress=host1" would be read as one key.
    while (word(key) && (in >> eq) && word(value))
    {
        if (eq != '=' || key != "IPAddress")
        {
            continue;
        }
        try
        {
            // A value that is no address or host name is passed over, so a later entry can still
            // supply one.
            rm_CheckHostName(value, "controller address");
        }
        catch (const zyn_Error&)
        {
            continue;
        }
        cmn_MutexLock l(m_lif_x);
        // Tested under the lock for each entry, so the first valid entry wins and a value set by
        // another call is not overwritten.
        if (m_L10IPAddress.empty())
        {
            m_L10IPAddress = value;
        }
    }
}

// The cached daemon when it answers, else the one of this edition's library on this host.
static tlx::i_libsdkinterface_ptr
rm_FindLIF(i_ResourceManager_i& a_rm,
           const std::function<void(tlx::i_libsdkinterface_ptr, const std::string&)>& a_set)
{
    tlx::i_libsdkinterface_var lif = a_rm.LIFRef();
    if (ipc_Corba::IsValidRef(lif.in()))
    {
        // _retn hands the reference to the caller; without it lif would release it on leaving.
        return lif._retn();
    }
    const std::string lib = g_cmn.envVar.isKVL ? c_korvoline : c_host;
    // Neither waits nor starts a daemon: when none is registered, the error of ResolveLIF goes to
    // the caller.
    lif = ResolveLIF(lib, false);
    a_set(lif.in(), lib);
    return lif._retn();
}

// Describes the library as one device record. a_device is written only after both queries came
// back without an exception, so a failure leaves no half-filled record, and none is passed on.
void i_ResourceManager_i::GetODAL10device(tlx::i_Device_t& a_device)
{
    log_FUNC_CLS_m(i_ResourceManager_i, GetODAL10device);
    const std::string address = L10IPAddress();
    if (address.empty())
    {
        return;
    }
    CORBA::String_var version;
    tlx::i_SlotConfig_t layout{};
    try
    {
        // Look-up and both queries share one remote call, and their results go into locals, so
        // whichever step fails, the handlers below find a_device untouched.
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           tlx::i_libsdkinterface_var lif =
                               rm_FindLIF(*this, [&](tlx::i_libsdkinterface_ptr a_l,
                                                     const std::string& a_n) { SetLIF(a_l, a_n); });
                           lif->GetLibInfo_ODA(version.out());
                           lif->GetLibSlotConfig_ODA(layout);
                       });
    }
    catch (const zyn_Error& e)
    {
        if (IsResolveFailure(e))
        {
            log_WriteEvent(evt_ERROR, c_notRunning, "", 0, "");
        }
        // Without the library's answers the record stays as the caller made it.
        return;
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Not able to connect to L10 Library.", "RM", 0, "");
        return;
    }
    const std::string v = version.in() != nullptr ? version.in() : "";
    log_WriteEvent(evt_INFO, "Sony L10 Library connection established. Library version = " + v,
                   "RM", 0, "");
    a_device.port = a_device.channel = a_device.id = a_device.lun = 0;
    a_device.deviceID = "";
    a_device.deviceName = "";
    a_device.vendorID = "SONY";
    a_device.productID = "RUZ-U10";
    a_device.productSerialNumber = "";
    a_device.productRevision = v.c_str();
    a_device.standard = 0;
    a_device.deviceType = 8;
    a_device.host = g_cmn.si.hostName.c_str();
    a_device.mediaFamily = mf_ODA;
    a_device.numSlots = layout.storageSlotCounts;
    a_device.numMailslots = layout.ieStationSlotCounts;
    a_device.drivesIndex.length(layout.driveSlotCounts);
    // Drive slots are numbered in sequence from the first one: with driveSlotSlotNo 5 and two
    // drives the list is 5, 6.
    for (CORBA::ULong i = 0; i < layout.driveSlotCounts; ++i)
    {
        a_device.drivesIndex[i] = layout.driveSlotSlotNo + i;
    }
    a_device.IPAddress = address.c_str();
}

// Appends a record for each drive and keeps the entries already in a_devices. Unlike in
// GetODAL10device, failures of the daemon look-up or of the drive list go to the caller.
void i_ResourceManager_i::GetODADrives(tlx::i_DeviceSeq_t& a_devices)
{
    log_FUNC_CLS_m(i_ResourceManager_i, GetODADrives);
    tlx::i_libsdkinterface_var lif = rm_FindLIF(
        *this, [&](tlx::i_libsdkinterface_ptr a_l, const std::string& a_n) { SetLIF(a_l, a_n); });
    tlx::i_driveNameSeq_t_var drives;
    lif->GetDrivename_ODA(drives.out());
    for (CORBA::ULong i = 0; i < drives->length(); ++i)
    {
        const tlx::i_driveName_t& d = drives[i];
        const std::string path = std::string("/dev/") + d.deviceName.in();
        tlx::i_ODADriveInfo_t_var info;
        // Asked before the sequence grows, so a drive without information leaves no empty record
        // behind and the others are still listed.
        if (lif->GetODAdriveInfo(path.c_str(), info.out()) != 0)
        {
            log_WriteEvent(evt_INFO, "Not able to get Drive Information.", "", 0, "");
            continue;
        }
        const CORBA::ULong n = a_devices.length();
        a_devices.length(n + 1);
        // Taken after the sequence has grown, because growing can move the elements and would
        // leave an earlier reference dangling.
        tlx::i_Device_t& r = a_devices[n];
        r = tlx::i_Device_t();
        // These zeros, like the empty vendor and device ID, are what remains when the generic SCSI
        // device cannot be read.
        r.port = r.channel = r.id = r.lun = 0;
        r.deviceID = "";
        r.deviceName = path.c_str();
        r.deviceSlot = d.slotNo;
        r.vendorID = "";
        r.productID = info->driveModel;
        r.productSerialNumber = info->serialNo;
        r.productRevision = info->firmwareVer;
        r.standard = 0;
        r.deviceType = 7;
        r.host = g_cmn.si.hostName.c_str();
        r.mediaFamily = mf_ODA;
        r.numSlots = r.numMailslots = 0;
        r.IPAddress = "";
        try
        {
            // Only the SCSI address, vendor and device ID come from here, so a failure costs those
            // fields and not the drive. Values read before the failure stay in the record.
            scsi_LnxSG sg(d.sgDeviceName.in(), true, false);
            sg.OpenByDeviceNameReadOnly();
            r.port = sg.GetPort();
            r.channel = sg.GetChannel();
            r.id = sg.GetID();
            r.lun = sg.GetLUN();
            r.vendorID = sg.GetVendorID().c_str();
            r.deviceID = sg.GetSCSIID().c_str();
            sg.Close();
        }
        catch (...)
        {
            log_DBG_m(dbg_NORM, "Generic SCSI device of " << path << " not readable.");
        }
    }
}
