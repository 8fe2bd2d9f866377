// Drive and media-pool state. Taking a drive out of use (0x4, 0x10, 0x20) disables it first,
// lowers its library's available-drive count, sends its medium back to its slot and, for service
// mode, asks the library agent; the counts follow the database's answers.
#include "i_rm_impl.h"
#include "literals.h"
#include "rm_cat.h"

namespace
{

// Changes status bits of drives and media pools in the database and keeps the available-drive
// count in m_queue.m_SysState in step with them. Setting one of the bits in this mask on a drive
// is a sequence of disabling, unloading, the optional service call and the final write, with a way
// back if the library work fails. Other drive bits need the final write alone. Clearing a drive
// status raises the count again and calls UseNewResource, while the pool methods leave their work
// to rm_CatChange.
constexpr uint32_t rm_TAKE_OUT_OF_USE_BITS = dst_DISABLED | dst_DISABLE_UNLOAD | dst_SERVICE;

} // namespace

void i_ResourceManager_i::DriveStatusSet(const char* a_drvName, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(DriveStatusSet);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string name = rm_CatText(a_drvName, "drive name");
            const uint32_t bits = a_status;
            log_DBG_m(dbg_LOW, "Drive " << name << " status set 0x" << std::hex << bits);
            bool success = true;
            // Remembers that this very call lowered the count. It later prevents a second
            // decrement on success and decides whether there is anything to take back on failure.
            bool disabled = false;
            int32_t libKey = 0;
            // One bit of the mask is enough. With the mask 0x34, a status of 0x11 enters this
            // branch through 0x10, while 0x1 goes straight to the final write.
            if ((bits & rm_TAKE_OUT_OF_USE_BITS) != 0)
            {
                bool decAvail = false;
                // Only dst_DISABLED is written at first, whichever bits were asked for, so the
                // drive is already disabled while its medium is being moved out.
                dbo_DriveStatusSet op(name, dst_DISABLED, decAvail, libKey, *m_DBThread);
                op.Execute();
                // The count changes only when the database says the drive stopped being available
                // and names its library; a drive that was already out of use is not subtracted
                // twice.
                if (decAvail && libKey > 0)
                {
                    m_queue.m_SysState.DecDrivesAvailable(libKey);
                    disabled = true;
                }
                tlx::i_Drive_t_var drive = SelectDrive(name.c_str());
                tlx::i_Library_t_var lib = SelectLibrary(drive->libraryName.in());
                tlx::i_Medium_t_var medium;
                bool loaded = false;
                // An exception from this lookup is taken as an empty drive: loaded stays false,
                // the unload is skipped and the sequence goes on.
                try
                {
                    medium = SelectMediumByDrive(name.c_str());
                    loaded = true;
                }
                catch (...)
                {
                    log_DBG_m(dbg_DETAIL, "No medium in drive " << name);
                }
                try
                {
                    if (loaded)
                    {
                        // True only for a double-sided medium with its second volume current.
                        // Volume 1, or a single-sided family, gives false.
                        const bool flip = zyn_IsMediumDoubleSided(drive->mediaFamily) &&
                                          medium->currentVolume == 2;
                        Unload(lib->host.in(), lib->libraryName.in(), drive->driveIndex.in(),
                               medium->slotAddr.in(), medium->slotType, flip, medium->barcode.in(),
                               1);
                    }
                    // Service mode comes after the unload, and an exception from Unload skips it,
                    // so the agent is not asked while the unload has failed.
                    if ((bits & dst_SERVICE) != 0)
                    {
                        ServiceDrive(lib->host.in(), lib->libraryName.in(), drive->driveIndex.in(),
                                     1);
                    }
                }
                catch (const zyn_Exception& e)
                {
                    // The exception stops here because the status must be restored first; the
                    // caller gets the zyn_Error at the end instead.
                    success = false;
                    log_WriteEvent(evt_ERROR,
                                   "Failed to change drive state - " + std::to_string(bits) + ":" +
                                       e.GetFriendly(),
                                   "", 0, "");
                }
                catch (...)
                {
                    success = false;
                    log_WriteEvent(evt_ERROR,
                                   "Failed to change drive state - " + std::to_string(bits), "", 0,
                                   "");
                }
            }
            if (success)
            {
                bool decAvail = false;
                // Now the full requested status is written, after the medium has left the drive or
                // when no unloading was needed.
                dbo_DriveStatusSet op(name, bits, decAvail, libKey, *m_DBThread);
                op.Execute();
                // Without the test of disabled, one drive could be subtracted twice: a count of 5
                // falls to 4 in the first step and has to stay 4 here, whatever decAvail says.
                if (!disabled && decAvail && libKey > 0)
                {
                    m_queue.m_SysState.DecDrivesAvailable(libKey);
                }
                return;
            }
            // The drive goes back to what it was before step one disabled it, so record and
            // count agree; counts follow the database's answers.
            if (disabled)
            {
                bool incAvail = false;
                int32_t key = 0;
                dbo_DriveStatusClear op(name, dst_DISABLED, incAvail, key, *m_DBThread);
                op.Execute();
                if (incAvail && key > 0)
                {
                    m_queue.m_SysState.IncDrivesAvailable(key);
                }
            }
            // Bits unrelated to taking the drive out of use are stored even on failure. For 0x11
            // the mask 0x34 removes 0x10 and 0x1 remains.
            const uint32_t rest = bits & ~rm_TAKE_OUT_OF_USE_BITS;
            bool decAvail = false;
            int32_t key = 0;
            dbo_DriveStatusSet op(name, rest, decAvail, key, *m_DBThread);
            op.Execute();
            if (decAvail && key > 0)
            {
                m_queue.m_SysState.DecDrivesAvailable(key);
            }
            // Thrown only after the status and the count have been put right, since nothing below
            // a throw would run.
            throw zyn_Error(ie_LA_OPERATION, "Drive cannot be unloaded. Please try later.");
        });
}

void i_ResourceManager_i::DriveStatusClear(const char* a_drvName, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(DriveStatusClear);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string name = rm_CatText(a_drvName, "drive name");
                         log_DBG_m(dbg_LOW,
                                   "Drive " << name << " status clear 0x" << std::hex << a_status);
                         bool incAvail = false;
                         int32_t libKey = 0;
                         dbo_DriveStatusClear op(name, a_status, incAvail, libKey, *m_DBThread);
                         op.Execute();
                         // The count rises only if the clear really made the drive available;
                         // clearing one of several blocking bits need not do that.
                         if (incAvail && libKey > 0)
                         {
                             m_queue.m_SysState.IncDrivesAvailable(libKey);
                         }
                         // Called whether or not the count changed.
                         UseNewResource();
                     });
}

void i_ResourceManager_i::MediaPoolStatusSet(const char* a_UUID, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(MediaPoolStatusSet);
    rm_CatChange<dbo_MediaPoolStatusSet>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string uuid = rm_CatText(a_UUID, "pool UUID");
            log_DBG_m(dbg_LOW, "Pool " << uuid << " status set 0x" << std::hex << a_status);
            // The tuple holds the operation's arguments in order, and the cast fixes the type of
            // the status word.
            return std::make_tuple(uuid, static_cast<uint32_t>(a_status));
        });
}

void i_ResourceManager_i::MediaPoolStatusClear(const char* a_UUID, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(MediaPoolStatusClear);
    rm_CatChange<dbo_MediaPoolStatusClear>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string uuid = rm_CatText(a_UUID, "pool UUID");
            log_DBG_m(dbg_LOW, "Pool " << uuid << " status clear 0x" << std::hex << a_status);
            return std::make_tuple(uuid, static_cast<uint32_t>(a_status));
        },
        [&]
        {
            // This second lambda runs after the change. The free-media check is needed only when
            // pst_OFFLINE was among the cleared bits, as the pool may then offer its media again.
            if ((a_status & pst_OFFLINE) != 0)
            {
                CheckFreeMedia(0);
            }
        });
}
