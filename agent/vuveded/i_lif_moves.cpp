// Cartridge moves: the facade's move, classified, with a recovery move and one retry.
#include "i_lif_impl.h"
#include "vuv_rules.h"

#include "DiduServiceFacade.h"
#include "DiduServiceFacadeL30.h"
#include "vuv_system.h"

#include <sstream>

namespace
{
// The 64-bit parameter takes the unsigned element numbers and the signed result codes without
// loss.
std::string Num(std::int64_t a_value)
{
    return std::to_string(a_value);
}
} // namespace

// Groups the facade's result codes by the way move() reacts to them. Codes not listed, among them
// the 0x48300 that move() sets after an exception, fall into DEFAULT.
vuv_MoveClass vuv_ClassifyMove(std::int32_t a_result)
{
    // Codes from 0x80000001 up arrive as negative numbers. The cast restores the value that the
    // labels use: -2147483644 becomes 0x80000004.
    switch (std::uint32_t(a_result))
    {
    case 0:
        return vuv_MoveClass::SUCCESS;
    case 0x58306:
        return vuv_MoveClass::TO_EJECT_DRV;
    case 0x58307:
        return vuv_MoveClass::INVALID_DEV;
    case 0x58308:
        return vuv_MoveClass::DRIVE_FULL;
    case 0x5830D:
    case 0x58313:
        return vuv_MoveClass::SOURCE_FULL_ON_MOVE;
    case 0x5830F:
    case 0x58312:
    case 0x58315:
        return vuv_MoveClass::DRIVE_NOT_RESPONSIVE;
    case 0x58314:
        return vuv_MoveClass::SEG_FAULT_MOUNT;
    case 0x80000001:
    case 0x80000002:
    case 0x80000003:
    case 0x80000004:
    case 0x80000010:
    case 0x80000020:
    case 0x80000030:
    case 0x80000100:
    case 0x80000200:
    case 0x80000300:
    case 0x80000400:
        return vuv_MoveClass::MOUNT_ERROR;
    default:
        return vuv_MoveClass::DEFAULT;
    }
}

// The one place where a move is handed on, for both the forward and the recovery move. It may
// throw, and both callers turn an exception into 0x48300.
std::int32_t i_Libsdkinterface_i::FacadeMove(CORBA::UShort a_from, CORBA::UShort a_to,
                                             const char* a_id, bool a_isL10)
{
    // When m_facadeMove is set it takes the place of both libraries, and no lock is taken for it.
    if (m_facadeMove)
        return m_facadeMove(a_from, a_to, a_id);
    if (a_isL10)
    {
        // L10 moves run one at a time under m_facade_x, which is held until the library returns.
        // The identifier is not used on this path.
        oda_MutexLock lock(m_facade_x);
        return m_libL10->moveCartridge(a_from, a_to);
    }
    return m_libL30->moveCartridge(a_from, a_to, a_id ? a_id : "");
}

// The L10 entry needs no cartridge identifier, so it passes null, which move() accepts only for
// L10.
CORBA::Long i_Libsdkinterface_i::moveCartridge_ODA(CORBA::UShort src, CORBA::UShort dest)
{
    VUV_TRACKER("moveCartridge_ODA");
    if (!m_IsL10)
        return vuv_NOT_SERVED;
    const CORBA::Long r = move(src, dest, nullptr, true);
    WriteEvent(evt_INFO, "moveCartridge_ODA: " + Num(r));
    return r;
}

// Served only when the L30 library is there. A null or empty identifier reaches move() as null and
// is answered with 1 before any cartridge is moved.
CORBA::Long i_Libsdkinterface_i::moveL30Cartridge_ODA(CORBA::UShort src, CORBA::UShort dest,
                                                      const char* id)
{
    VUV_TRACKER("moveL30Cartridge_ODA");
    if (!m_libL30)
        return vuv_NOT_SERVED;
    // An empty identifier from a client is no identifier.
    const CORBA::Long r = move(src, dest, id && *id ? id : nullptr, false);
    WriteEvent(evt_INFO, " moveL30Cartridge_ODA: " + Num(r));
    return r;
}

// Tries to put the cartridge back by moving it from dest to src, the reverse of the move that
// failed. It returns the result of that move, 0 when the cartridge is back. The events name the
// swapped positions: for a failed move from 5 to 1001 they show source 1001 and destination 5.
CORBA::Long i_Libsdkinterface_i::HandleMoveError(CORBA::UShort src, CORBA::UShort dest,
                                                 const char* id, bool isL10)
{
    VUV_TRACKER("HandleMoveError");
    vuv_Pause(10);
    const std::string back = "Move Src : " + Num(dest) + " dest : " + Num(src);
    std::string l10Text;
    if (isL10)
    {
        l10Text = back;
        WriteEvent(evt_INFO, back);
        VUV_DBG(dbg_NORM, back);
    }
    else
    {
        WriteEvent(evt_INFO, "HandleMoveError Src : " + Num(dest) + " dest : " + Num(src));
        VUV_DBG(dbg_NORM, "Move L30 Src : " << dest << " dest : " << src);
    }
    std::int32_t h;
    try
    {
        h = FacadeMove(dest, src, id, isL10);
    }
    catch (...)
    {
        // An exception leaves the outcome open, so it must not look like 0; move() then gives up
        // with 0x6001.
        h = 0x48300;
    }
    VUV_DBG(dbg_NORM, "Move Result : " << h << "\n");
    WriteEvent(evt_INFO, "Move Result : " + Num(h));
    // The prefix is filled only for L10. For L30 it is empty, and this event has the same text as
    // the one before.
    WriteEvent(evt_INFO, l10Text + "Move Result : " + Num(h));
    return h;
}

// Makes the move and, if it fails, at most one retry. Some failures end at once, some are simply
// retried, and others are retried only after the cartridge was moved back to its source. Returns 0
// for success, 1 for an L30 move without identifier, and otherwise a code chosen by the class of
// the failure and by whether the move is an unload.
CORBA::Long i_Libsdkinterface_i::move(CORBA::UShort src, CORBA::UShort dest, const char* id,
                                      bool isL10)
{
    VUV_TRACKER("move");
    VUV_DBG(dbg_NORM, "Move Src : " << src << " dest : " << dest);
    std::string t = "==> Move\nSrc : " + Num(src) + " dest : " + Num(dest) + "\n";
    if (!isL10 && id == nullptr)
    {
        t += "Cartridge ID is NULL. Returning." + Num(dest) + "\n";
        WriteEvent(evt_INFO, t);
        return 1;
    }
    // Both ends count, so 1001 and 1999 are unloads while 1000 and 2000 are not. The flag does not
    // change the move itself, only which code a failure returns.
    const bool unload = src >= 1001 && src <= 1999;
    t += std::string("Is it unload? ") + (unload ? "1" : "0") + "\n";
    WriteEvent(evt_INFO, t);

    // The recovery move back to the source; true when it worked.
    auto recovered = [&]
    {
        const std::int32_t h = HandleMoveError(src, dest, id, isL10);
        WriteEvent(evt_INFO, "HandleMoveError = " + Num(h));
        return h == 0;
    };
    std::int32_t result = 0;
    // Pass 0 is the first try and pass 1 the retry. Each failure class returns on pass 1 at the
    // latest, so the loop is left normally only with result 0.
    for (int pass = 0; pass < 2; ++pass)
    {
        WriteEvent(evt_INFO, "Iteration : " + Num(pass));
        try
        {
            result = FacadeMove(src, dest, id, isL10);
            VUV_DBG(dbg_NORM, "Move : " << result);
            WriteEvent(evt_INFO, "Move result : " + Num(result) + "\n");
            WriteEvent(evt_INFO, "Move result : " + Num(result));
        }
        catch (...)
        {
            // A move whose outcome is unknown is a failure (classified as an unknown code).
            result = 0x48300;
            VUV_DBG(dbg_NORM, "Move Failed : " << result);
            WriteEvent(evt_INFO, "Move Failed : " + Num(result) + "\n");
        }
        if (result == 0)
            break;
        WriteEvent(evt_INFO, "Move Failed: " + Num(result) + "\n");
        WriteEvent(evt_INFO, "Move Failed: " + Num(result));
        const bool last = pass == 1;
        switch (vuv_ClassifyMove(result))
        {
        case vuv_MoveClass::SUCCESS:
            break;
        case vuv_MoveClass::TO_EJECT_DRV:
            WriteEvent(evt_INFO, "LC_ERR_FAILED_TO_EJECT_DRV");
            if (last)
            {
                WriteEvent(evt_INFO, "LC_ERR_FAILED_TO_EJECT_DRV Retry " + Num(1));
                return 0x5000;
            }
            break;
        // Not retried: the first such answer ends the move, with 0x5000 for an unload and 0x5001
        // otherwise.
        case vuv_MoveClass::INVALID_DEV:
            WriteEvent(evt_INFO, "LC_ERR_FAILED_INVALID_DEV");
            return unload ? 0x5000 : 0x5001;
        case vuv_MoveClass::DRIVE_FULL:
            WriteEvent(evt_INFO, "LC_ERR_FAILED_DRIVE_FULL");
            return 0x7001;
        // Retried without a recovery move. A second failure gives 0x5000 for an unload and 0x7000
        // otherwise.
        case vuv_MoveClass::SOURCE_FULL_ON_MOVE:
            WriteEvent(evt_INFO, "LC_ERR_FAILED_SOURCE_FULL_ON_MOVE");
            if (last)
                return unload ? 0x5000 : 0x7000;
            break;
        case vuv_MoveClass::DRIVE_NOT_RESPONSIVE:
        {
            WriteEvent(evt_INFO, "LC_ERR_FAILED_DRIVE_NOT_RESPONSIVE = " + Num(result));
            // The recovery move runs on both passes, before the pass is looked at, so the
            // cartridge is taken back even when no retry follows. If it fails, the cartridge's
            // place is uncertain and a retry from src makes no sense.
            if (!recovered())
            {
                WriteEvent(evt_INFO, "returning HandleMoveError...");
                return 0x6001;
            }
            if (last)
            {
                // Of the three codes in this class only 0x5830F is blamed on the medium; 0x58312
                // and 0x58315 return the drive error.
                if (result == 0x5830F)
                {
                    WriteEvent(evt_INFO, "returning ODA_MEDIUM_ERROR...");
                    return 0x6000;
                }
                WriteEvent(evt_INFO, "returning ODA_DRIVE_ERROR...");
                return 0x5001;
            }
            break;
        }
        case vuv_MoveClass::SEG_FAULT_MOUNT:
        {
            WriteEvent(evt_INFO, "LC_ERR_FAILED_SEG_FAULT_MOUNT");
            if (!recovered())
                return 0x6001;
            if (last)
                return 0x6000;
            break;
        }
        case vuv_MoveClass::MOUNT_ERROR:
        {
            WriteEvent(evt_INFO, "Mount error: " + Num(result));
            if (!recovered())
                return 0x6001;
            if (last)
                return 0x6000;
            // Not ready is not retried. On pass 0, with the cartridge back at its source, it
            // returns 0x6003 at once; on pass 1 the test above has already returned 0x6000.
            if (std::uint32_t(result) == 0x80000004u)
                return 0x6003;
            break;
        }
        case vuv_MoveClass::DEFAULT:
            WriteEvent(evt_INFO, "Default Error " + Num(result));
            // Two unknown failures in a row hand the facade's own code to the client, unless it is
            // an unload. With 0x48300 twice, source 5 returns 0x48300 and source 1001 returns
            // 0x5000.
            if (last)
                return unload ? 0x5000 : result;
            break;
        }
        WriteEvent(evt_INFO, "Retry In Progress...");
        // Reached only between pass 0 and pass 1, to give the library time before the same move is
        // asked for again.
        vuv_Pause(60);
    }
    WriteEvent(evt_INFO, "Return Result : " + Num(result));
    return result;
}
