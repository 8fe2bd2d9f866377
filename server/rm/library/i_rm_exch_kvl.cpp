// Library operations: cartridge removal out of the stand-alone ODA drives: each drive whose
// cartridge may leave is unmounted and ejected through the optical interface daemon, and the
// ejection is recorded.

#include "i_rm_impl.h"
#include "rm_exchange.h"

namespace
{
// Empties the drives one after another and records each ejection in the catalogue. For each drive
// it looks up the loaded medium, unmounts and ejects the cartridge through the daemon, and then
// reports the ejection with MediumEjected. A medium in use, an unreadable catalogue or a failed
// eject ends the whole run, and drives handled before that stay ejected. An offline medium skips
// only its own drive, and a failed record is only logged.
constexpr uint32_t c_mediumInUse = 0x1; // mst_IN_USE
constexpr int c_notFound = 100;         // the catalogue's "not found"
const char* const c_noRMDB = "Failed to get information from RMDB.";
} // namespace

void i_ResourceManager_i::RemoveCartridgeKVL()
{
    log_FUNC_CLS_m(i_ResourceManager_i, RemoveCartridgeKVL);
    // Has to precede LIFRef, which supplies the reference used for all drives below.
    GetLIF();
    tlx::i_libsdkinterface_var lif = LIFRef();
    tlx::i_DriveSeq_t_var drives;
    try
    {
        drives = SelectAllDrives();
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Exception caught in SelectallDrives");
        throw zyn_Error(ie_IMPOSSIBLE, c_noRMDB);
    }
    for (CORBA::ULong i = 0; i < drives->length(); ++i)
    {
        const tlx::i_Drive_t& d = drives[i];
        tlx::i_Medium_t_var medium;
        try
        {
            medium = SelectMediumByDrive(d.driveName);
        }
        catch (const tlx::i_ZynException& e)
        {
            // Only "not found" means an empty drive; anything else stops before any eject.
            if (e.errorCode != c_notFound)
            {
                log_DBG_m(dbg_NORM, "Medium of drive " << d.driveName.in()
                                                       << " not readable: " << e.errorCode << " "
                                                       << e.errorContext.in());
                // Relies on rm_ExchRefuse not returning; otherwise the drive would be reported as
                // empty below.
                rm_ExchRefuse(c_noRMDB);
            }
            log_WriteEvent(evt_ERROR,
                           std::string("No medium loaded in drive (") + d.driveName.in() +
                               ") as per RMDB. Will continue ejecting.",
                           "", 0, "");
        }
        // The _var still holds null when the lookup threw, so medium may only be dereferenced
        // where known is true.
        const bool known = medium.operator->() != nullptr;
        if (known)
        {
            log_DBG_m(dbg_DETAIL, " medium SerialNo: " << medium->mediumSerialNo.in()
                                                       << " medium status: " << medium->status);
            // An empty library name marks the medium as offline; its drive is neither unmounted
            // nor ejected.
            if (*medium->libraryName.in() == '\0')
            {
                log_DBG_m(dbg_DETAIL, " medium is offline. Skipping: " << medium->barcode.in());
                continue;
            }
            // Tests a single bit: status 0x5 is refused, 0x4 passes.
            if ((medium->status & c_mediumInUse) != 0)
            {
                rm_ExchRefuse(std::string("Cannot remove medium (Barcode:") + medium->barcode.in() +
                              " ) . It is in Use.");
            }
        }
        const CORBA::Boolean mounted = lif->IsCartridgeMounted_ODA(d.drivePath);
        // Unmounting by serial number needs both a mounted cartridge and a catalogue record;
        // otherwise the drive path is used. The result is only logged, as the eject decides
        // whether the run goes on.
        const CORBA::Long unmounted = mounted && known
                                          ? lif->UnmountCartridgeByID_ODA(medium->mediumSerialNo)
                                          : lif->UnmountCartridge_ODA(d.drivePath);
        log_DBG_m(dbg_DETAIL, "Unmount of " << d.drivePath.in() << ": " << unmounted);
        if (!lif->EjectCartridge_ODA(d.drivePath, false))
        {
            const char* const text =
                "Failed to Eject drive. Not able to unmount/eject medium present in it.";
            log_DBG_m(dbg_DETAIL, text);
            rm_ExchRefuse(text);
        }
        if (!known)
        {
            continue;
        }
        try
        {
            // Recorded only after the eject succeeded. The cartridge is out by then, so a failure
            // here is logged and the next drive follows.
            MediumEjected(medium->barcode);
            log_WriteEvent(evt_INFO,
                           std::string("Medium (Barcode:") + medium->barcode.in() +
                               ") ejected from drive",
                           "", 0, "");
        }
        catch (...)
        {
            const char* const text =
                "Medium ejected from drive but could not update the drive status in rmdb.";
            log_DBG_m(dbg_DETAIL, text);
            log_WriteEvent(evt_ERROR, text, "", 0, "");
        }
    }
}
