// Construction, initialisation, library status, slots and the import/export station.
#include "DiduServiceFacade.h"

#include "DiduSystem.h"
#include "Log.h"
#include "oda_paths.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace Didu
{
// Also copied into sdkVersionNo by getLibraryInfo, without a length limit: "02.00.1" takes 8 bytes
// with its NUL, and a longer version needs that much more room there.
const char* const sdk_version = "02.00.1";
std::string drive0_id;
std::string drive1_id;
std::string drive_dev[2];

namespace
{
// The controller address: host[:port]; no path, query, fragment or user part.
bool IsValidAddress(const std::string& a_address)
{
    // Splits at the first colon; without one, substr takes the whole text as host. A second colon
    // lands in the port and fails the digit test, so "a:80:90" is refused, and "::1" is refused
    // for its empty host.
    size_t colon = a_address.find(':');
    std::string host = a_address.substr(0, colon);
    if (host.empty())
        return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 may have.
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    if (colon == std::string::npos)
        return true;
    std::string port = a_address.substr(colon + 1);
    // Five digits at most keep stoul from overflowing, and the digit test below keeps it from
    // throwing. "00080" passes as 80, while "0" and "65536" fail the range test.
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return std::stoul(port) > 0 && std::stoul(port) <= 65535;
}
} // namespace

// Opens no connection: initialize makes the cache, client and proxy. Passing false for a_dbgOn
// leaves debug as it is rather than clearing it.
DiduServiceFacade::DiduServiceFacade(const std::string& a_serverName, std::uint32_t a_retryCnt,
                                     bool a_dbgOn)
    : m_serverName(a_serverName), m_retryCnt(a_retryCnt)
{
    if (a_dbgOn)
    {
        std::printf("\nRUZU10: Setting debug mode. Version %s \n", sdk_version);
        std::fflush(stdout);
        debug = true;
    }
}

DiduServiceFacade::~DiduServiceFacade()
{
    terminate();
}

void DiduServiceFacade::Print(const std::string& a_text) const
{
    if (debug)
    {
        // fputs writes the text as it stands, so a percent sign in it is not taken for a format.
        std::fputs(a_text.c_str(), stdout);
        std::fflush(stdout);
    }
}

// Common path of the web API calls: runs a_send up to m_retryCnt times and turns the state of the
// returned cache into a result code. Only an unrecognised error code leads to another attempt;
// every other outcome ends the loop at once. With m_retryCnt 3, the codes 503, 503, 500 give three
// sends and RC_HTTP_500. With m_retryCnt 0 nothing is sent and the result is RC_NO_ANSWER.
std::int32_t DiduServiceFacade::Requested(const std::function<const StatusCache&()>& a_send,
                                          const char* a_noResponse, const char* a_code500,
                                          bool a_logCodes)
{
    m_opResult = RC_NO_ANSWER;
    if (!Ready())
        return Result(RC_BAD_ARGUMENT);
    for (std::uint32_t i = 0; i < m_retryCnt; ++i)
    {
        const StatusCache& cache = a_send();
        if (cache.IsLastOperationSucceed())
            return Result(RC_OK);
        // The exchange worked but the operation did not, so it is not repeated. This test must
        // follow the one for full success, which would otherwise be reported as RC_NO_RESPONSE.
        if (cache.IsHttpRequestSucceed())
        {
            if (a_noResponse)
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, a_noResponse);
            return Result(RC_NO_RESPONSE);
        }
        if (cache.GetErrorCode() == 400)
        {
            if (a_logCodes)
                LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Response code is 400 at %d", __LINE__);
            return Result(RC_HTTP_400);
        }
        if (cache.GetErrorCode() == 500)
        {
            // The text may be null, as getDriveSlotInfo passes it; the result code is the same
            // with or without a log line.
            if (a_logCodes && a_code500)
                Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, a_code500);
            return Result(RC_HTTP_500);
        }
        if (a_logCodes)
            LOG_OUT(LOG_LEVEL_WARN, "<RTN> Unknown response code=%d at %d", cache.GetErrorCode(),
                    __LINE__);
    }
    return Result(RC_NO_ANSWER);
}

// Checks the address, builds the connection objects and queries the library. With a_init set and
// that query successful, it may also move a cartridge out of the drive and then initialises the
// storage slots. Failures in these extra steps are logged but do not decide the result, which
// comes from the closing status query.
std::int32_t DiduServiceFacade::initialize(bool a_init)
{
    if (!IsValidAddress(m_serverName))
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> ServerName(%s) is bad argument",
                Log::Escape(m_serverName).c_str());
        return Result(RC_BAD_ARGUMENT);
    }
    std::printf("\nRUZU10: Version: %s.", sdk_version);
    std::fflush(stdout);
    // A repeated call keeps the existing objects; after terminate has nulled m_proxy, a new set is
    // built. The proxy is handed the same m_cache that the other methods read once a request has
    // succeeded.
    if (!m_proxy)
    {
        m_cache = new StatusCache();
        m_client = HttpClient::CreateInstance(nullptr, m_serverName);
        m_proxy = new ServiceProxy();
        m_proxy->ConfigureServiceProxy(m_client, m_cache);
    }
    std::uint32_t status = 1;
    std::int32_t rc = getLibraryStatus(status);
    if (a_init && rc == RC_OK)
    {
        std::string marker;
        if (!oda_ReadFile(oda_Path("/opt/tlx/lbin/drive0"), marker))
        {
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed initializing the elements.Could not find t %d",
                    __LINE__);
            if (debug)
                std::printf("RUZU10:Failed initializing the elements.Could not find "
                            "/opt/tlx/lbin/drive0 in line: %d.",
                            __LINE__);
        }
        else
        {
            // Only the first line counts, cut to five characters, and its fifth must be '1' for
            // the move to be tried: "abcd1" and "abcd1xyz" qualify, "abcd0" and "abc1" do not.
            std::string first = marker.substr(0, marker.find('\n')).substr(0, 5);
            tagLibCtrlSlotInfo records[STORAGE_SLOT_COUNTS];
            std::memset(records, 0, sizeof records);
            // Cleared only when a move is tried and fails, which skips the slot initialisation
            // below. It stays true when no move is asked for, the slots cannot be read or none is
            // empty.
            bool go = true;
            if (first.size() >= 5 && first[4] == '1' &&
                getStorageSlotInfo(STORAGE_SLOT_START_INDEX, STORAGE_SLOT_COUNTS, records) == RC_OK)
            {
                for (const tagLibCtrlSlotInfo& r : records)
                {
                    if (r.slotStatus & LIBCTRL_SLOT_FILLED)
                        continue;
                    if (moveCartridge(DRIVE_SLOT_START_INDEX, r.slotNo) == RC_OK)
                    {
                        if (debug)
                            std::printf("\nRUZU10:Moving cartridge to slot:%d.", r.slotNo);
                        LOG_OUT(LOG_LEVEL_INFO, "<INFO> Moving cartridge to slot:%d.", r.slotNo);
                    }
                    else
                    {
                        LOG_OUT(LOG_LEVEL_ERROR,
                                "<ERR> Failed moving a cartridge from drive to slot during main "
                                "init %d",
                                __LINE__);
                        if (debug)
                            std::printf("RUZU10: Failed moving a cartridge from drive to slot "
                                        "during main init %d.",
                                        __LINE__);
                        go = false;
                    }
                    // Only the first slot without the filled bit is tried; a failed move does not
                    // go on to the next empty one.
                    break;
                }
            }
            if (go)
            {
                // The array still holds the records of the earlier slot read, so it is cleared
                // before being used again.
                std::memset(records, 0, sizeof records);
                if (initStorageSlotInfo(STORAGE_SLOT_START_INDEX, STORAGE_SLOT_COUNTS, records,
                                        0) != RC_OK)
                {
                    LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Failed initializing the elements %d", __LINE__);
                    if (debug)
                        std::printf("RUZU10:Failed initializing the elements %d.", __LINE__);
                }
            }
        }
    }
    // Asks again because the steps above may have changed the library's state. The caller gets the
    // result code only; the status value is dropped.
    return getLibraryStatus(status);
}

// Nulling each pointer lets this run twice, since deleting null does nothing; the destructor
// depends on that after an explicit call. It also lets initialize build a new set.
std::int32_t DiduServiceFacade::terminate()
{
    delete m_cache;
    m_cache = nullptr;
    delete m_client;
    m_client = nullptr;
    delete m_proxy;
    m_proxy = nullptr;
    return 0;
}

// Sets 0 for ready, 1 for not ready and 2 for a conflict. The value is 1 before the request, so a
// failed call reads as not ready, and the conflict test comes last so that it overrides the ready
// flag.
std::int32_t DiduServiceFacade::getLibraryStatus(std::uint32_t& a_status)
{
    a_status = 1;
    std::int32_t rc =
        Requested([this]() -> const StatusCache& { return m_proxy->HttpGetStatus(); },
                  "<ERR> Server is net connected at 0", "<ERR> Response code is 500 at 0", true);
    if (rc != RC_OK)
        return rc;
    a_status = m_cache->m_isLibraryReady ? 0 : 1;
    if (m_cache->IsLibraryConflict())
        a_status = 2;
    return Result(RC_OK);
}

// True means a conflict with an empty storage slot left to resolve it. False covers three cases:
// the status could not be read, there is no conflict, or there is one but no slot is empty.
bool DiduServiceFacade::isLibraryConflict(std::uint16_t)
{
    if (Requested([this]() -> const StatusCache& { return m_proxy->HttpGetStatus(); },
                  "<ERR> Server is net connected", "<ERR> Response code is 500 at &d",
                  true) != RC_OK)
        return false;
    if (!m_cache->IsLibraryConflict())
        return false;
    Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Library is conflicted");
    if (m_cache->GetEmptySlotFirstOrDefault(STORAGE_SLOT_START_INDEX, STORAGE_SLOT_COUNTS) != 0)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_INFO,
                                      "<RTN> Library is conflicted, but empty slot is there");
        return true;
    }
    Log::getInstance()->OutputLog(LOG_LEVEL_INFO, "<RTN> Library is conflicted, and no empty slot");
    return false;
}

// Requested repeats the post after an unrecognised error code, so the command can be sent up to
// m_retryCnt times in one call. The same holds for shutdownLibrary.
std::int32_t DiduServiceFacade::reboot()
{
    return Requested([this]() -> const StatusCache&
                     { return m_proxy->HttpPostShutdown(DiduCommands::REBOOT); },
                     "<ERR> Server is net connected", "<ERR> Response code is 500 at &d", true);
}

std::int32_t DiduServiceFacade::shutdownLibrary()
{
    return Requested([this]() -> const StatusCache&
                     { return m_proxy->HttpPostShutdown(DiduCommands::SHUTDOWN); },
                     "<ERR> Server is net connected", "<ERR> Response code is 500 at &d", true);
}

std::int32_t DiduServiceFacade::getLibraryInfo(tagLibCtrlLibraryInfo* a_info)
{
    // Cleared before the request, so the version is an empty string if that fails; sdkVersionNo is
    // left untouched in that case.
    std::memset(a_info->versionNo, 0, sizeof a_info->versionNo);
    std::int32_t rc =
        Requested([this]() -> const StatusCache& { return m_proxy->HttpGetStatus(); },
                  "<ERR> Server is net connected", "<ERR> Response code is 500 at &d", true);
    if (rc != RC_OK)
        return rc;
    std::string v = m_cache->GetLibraryVersionNo();
    // Copying at most one byte less than the field keeps the last zero of the memset, so a long
    // version is cut but still terminated.
    std::memcpy(a_info->versionNo, v.data(),
                std::min<size_t>(v.size(), sizeof a_info->versionNo - 1));
    std::memset(a_info->sdkVersionNo, 0, sizeof a_info->sdkVersionNo);
    std::strcpy(a_info->sdkVersionNo, sdk_version);
    return Result(RC_OK);
}

// Fills in constants and sends no request, so the answer does not depend on the library's state.
std::int32_t DiduServiceFacade::getSlotConfiguration(tagLibCtrlSlotConfiguration* a_c)
{
    a_c->carrierSlotSlotNo = CARRIER_SLOT_START_INDEX;
    a_c->carrierSlotCounts = CARRIER_SLOT_COUNTS;
    a_c->storageSlotSlotNo = STORAGE_SLOT_START_INDEX;
    a_c->storageSlotCounts = STORAGE_SLOT_COUNTS;
    a_c->ieStationSlotSlotNo = IE_STATION_SLOT_START_INDEX;
    a_c->ieStationSlotCounts = IE_STATION_SLOT_COUNTS;
    a_c->driveSlotSlotNo = DRIVE_SLOT_START_INDEX;
    a_c->driveSlotCounts = DRIVE_SLOT_COUNTS;
    return Result(RC_OK);
}

// Translates cached slots into the caller's records and sends nothing, so the status must have
// been fetched just before. The caller has checked the range and provides a_counts records: index
// 3009 with count 2 fills records for slots 3009 and 3010.
void DiduServiceFacade::copySlotsInfo(const StatusCache& a_cache, std::uint16_t a_index,
                                      std::uint16_t a_counts, tagLibCtrlSlotInfo* a_slotInfo)
{
    for (std::uint16_t i = 0; i < a_counts; ++i)
    {
        std::uint16_t slot = static_cast<std::uint16_t>(a_index + i);
        const SlotInfo& e = a_cache.GetSlotInfo(BinIndex::ToBinIndex(slot));
        tagLibCtrlSlotInfo& r = a_slotInfo[i];
        r.slotNo = slot;
        // Filled and identified are independent bits. At most one lamp bit joins them below, and
        // any other lightType adds none.
        r.slotStatus =
            (e.isFilled ? LIBCTRL_SLOT_FILLED : 0) | (e.isCMValid ? LIBCTRL_SLOT_IDENTIFIED : 0);
        if (e.lightType == "blinking")
            r.slotStatus |= LIBCTRL_SLOT_LAMP_BLINKING;
        else if (e.lightType == "lighting")
            r.slotStatus |= LIBCTRL_SLOT_LAMP_LIT;
        std::memset(r.volumeSerialNo, 0, sizeof r.volumeSerialNo);
        // An id that fills the field leaves no NUL at its end, so readers must go by the field
        // size; a longer one is cut.
        std::memcpy(r.volumeSerialNo, e.id.data(), std::min(e.id.size(), sizeof r.volumeSerialNo));
        std::memcpy(r.reserve, e.volumeInfo, sizeof r.reserve);
        std::memcpy(r.cartridgeBarcode, e.cartridgeBarcode, sizeof r.cartridgeBarcode);
        // The first barcode character decides: 'R' gives 1, 'W' gives 4 and anything else gives 0.
        r.cartridgeType = e.cartridgeBarcode[0] == 'R' ? 1 : e.cartridgeBarcode[0] == 'W' ? 4 : 0;
    }
}

namespace
{
// Checks a slot range of one kind; 0 or RC_BAD_SLOT.
std::int32_t CheckRange(std::uint16_t a_index, std::uint16_t a_counts, std::uint16_t a_first,
                        std::uint16_t a_last, const char* a_kindMessage, bool a_carrier)
{
    if (a_index < a_first || a_index > a_last)
    {
        // The message serves as the format string, so it needs exactly one %d, for a_index.
        LOG_OUT(LOG_LEVEL_ERROR, a_kindMessage, a_index);
        return RC_BAD_SLOT;
    }
    // Compares exclusive ends in unsigned, so the sum cannot wrap at 16 bits. For slots 3001 to
    // 3010, start 3009 with count 2 gives 3011 and passes, while count 3 gives 3012 and fails. A
    // count of 0 passes.
    if (unsigned(a_index) + a_counts > unsigned(a_last) + 1)
    {
        LOG_OUT(LOG_LEVEL_ERROR, "<ERR> StarNo=%d, count=%d is out of range",
                a_carrier ? 1 : a_index, a_counts);
        return RC_BAD_SLOT;
    }
    return RC_OK;
}
} // namespace

// Forms the whole body of the three slot getters below and relies on their parameter names. The
// range is checked first, so a bad one costs no request. The first rc lives only inside its if
// statement, which allows the second declaration, and the last return has no semicolon because the
// use supplies it.
#define SLOT_READ(first, last, message, carrier)                                                   \
    m_opResult = RC_NO_ANSWER;                                                                     \
    if (std::int32_t rc = CheckRange(a_index, a_counts, first, last, message, carrier))            \
        return Result(rc);                                                                         \
    std::int32_t rc =                                                                              \
        Requested([this]() -> const StatusCache& { return m_proxy->HttpGetStatus(); },             \
                  "<ERR> Server is not connected", "<ERR> Response code is 500 at &d", true);      \
    if (rc != RC_OK)                                                                               \
        return rc;                                                                                 \
    copySlotsInfo(*m_cache, a_index, a_counts, a_slotInfo);                                        \
    return Result(RC_OK)

std::int32_t DiduServiceFacade::getCarrierSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                                   tagLibCtrlSlotInfo* a_slotInfo)
{
    SLOT_READ(1, 1, "<ERR> %d is not Carrier Slot Number", true);
}

std::int32_t DiduServiceFacade::getStorageSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                                   tagLibCtrlSlotInfo* a_slotInfo)
{
    SLOT_READ(3001, 3010, "<ERR> %d is not Storage Slot Number", false);
}

std::int32_t DiduServiceFacade::getIEStationSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                                     tagLibCtrlSlotInfo* a_slotInfo)
{
    SLOT_READ(401, 410, "<ERR> %d is not IE Slot Number", false);
}
#undef SLOT_READ

std::int32_t DiduServiceFacade::getDriveSlotInfo(std::uint16_t a_index, std::uint16_t a_counts,
                                                 tagLibCtrlDriveSlotInfo* a_slotInfo)
{
    m_opResult = RC_NO_ANSWER;
    // The two drive slots are 1001 and 1002: start 1001 with count 2 ends at 1003 and passes,
    // start 1002 with count 2 ends at 1004 and fails.
    if (a_index < 1001 || a_index > 1002 || a_counts > 2 || unsigned(a_index) + a_counts > 1003)
        return Result(RC_BAD_SLOT);
    std::int32_t rc = Requested([this]() -> const StatusCache& { return m_proxy->HttpGetStatus(); },
                                "<ERR> Server is net connected", nullptr, false);
    if (rc != RC_OK)
        return rc;
    // Copies one slot per call because each record sits inside a larger drive record, so the
    // targets are not adjacent as copySlotsInfo expects. Both drives come from the same status
    // reply.
    for (std::uint16_t i = 0; i < a_counts; ++i)
        copySlotsInfo(*m_cache, static_cast<std::uint16_t>(a_index + i), 1,
                      &a_slotInfo[i].slotInfo);
    return Result(RC_OK);
}

// Fetches the status once, without retries, and decides whether a lock or unlock may be sent. When
// it may not, m_opResult holds the reason for LockTray to return; when it may, m_opResult is left
// alone.
void DiduServiceFacade::canExecuteLockUnlockRequest(bool a_isLockRequest, bool& a_canExecute,
                                                    bool& a_waitMore)
{
    a_canExecute = a_waitMore = false;
    if (!Ready())
    {
        m_opResult = RC_BAD_ARGUMENT;
        return;
    }
    const StatusCache& cache = m_proxy->HttpGetStatus();
    if (cache.IsLastOperationSucceed())
    {
        // Tested first, so a station already in the requested state counts as RC_OK even if it is
        // open; LockTray then returns success without posting anything.
        if (cache.m_isIEStaionLocked == a_isLockRequest)
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          a_isLockRequest ? "<ERR> Already sent lock request"
                                                          : "<ERR> Already sent unlock request");
            m_opResult = RC_OK;
        }
        else if (cache.m_isIEStaionOpen)
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR,
                                          "<ERR> IE station is opened, close the station");
            m_opResult = RC_STATION_OPEN;
        }
        else if (cache.m_isLibraryReady || cache.IsLibraryConflict())
        {
            a_canExecute = true;
            a_waitMore = cache.IsLibraryConflict();
        }
        else
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> Library is on uncomplete");
            m_opResult = RC_NOT_READY;
        }
        return;
    }
    if (cache.IsHttpRequestSucceed())
        m_opResult = RC_NO_RESPONSE;
    else if (cache.GetErrorCode() == 400)
        m_opResult = RC_HTTP_400;
    else if (cache.GetErrorCode() == 500)
        m_opResult = RC_HTTP_500;
    else
    {
        LOG_OUT(LOG_LEVEL_WARN, "<RTN> Unknown response code=%d at %d", cache.GetErrorCode(),
                __LINE__);
        m_opResult = RC_NO_ANSWER;
    }
}

// Locks or unlocks the station in four steps: check, pause, check again, then post and compare the
// resulting state. Either check can end the call, with the result it left in m_opResult.
std::int32_t DiduServiceFacade::LockTray(bool a_lock)
{
    m_opResult = RC_NO_ANSWER;
    bool can = false, waitMore = false;
    canExecuteLockUnlockRequest(a_lock, can, waitMore);
    if (!can)
        return m_opResult;
    Pause(waitMore ? 3 : 1);
    // The status may have changed during the pause, so the decision is made afresh. The new
    // waitMore is not used, as there is no second pause.
    canExecuteLockUnlockRequest(a_lock, can, waitMore);
    if (!can)
        return m_opResult;
    const TrayLockStatus::Enum state = a_lock ? TrayLockStatus::LOCK : TrayLockStatus::UNLOCK;
    std::int32_t rc =
        Requested([&]() -> const StatusCache& { return m_proxy->HttpPostBinTrayLockStatus(state); },
                  "<ERR> Server is net connected", "<ERR> Response code is 500 at &d", true);
    if (rc != RC_OK)
        return rc;
    // A successful post is not enough: the lock flag must also show the requested state, otherwise
    // the result is RC_LOCK_STATE.
    if (m_cache->m_isIEStaionLocked == a_lock)
        return Result(RC_OK);
    Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, a_lock ? "<ERR> Uncomplete Lock operation"
                                                          : "<ERR> Uncomplete Unlock operation");
    return Result(RC_LOCK_STATE);
}

std::int32_t DiduServiceFacade::lockIEStation()
{
    return LockTray(true);
}

std::int32_t DiduServiceFacade::unlockIEStation()
{
    return LockTray(false);
}

// Converts all records before sending, so one bad slot number or lamp status rejects the whole
// call and no lamp changes. With a_counts 0 the loop is skipped and the request goes out with
// empty lists.
std::int32_t DiduServiceFacade::setIEStationSlotInfo(std::uint16_t a_counts,
                                                     const tagLibCtrlSlotInfo* a_slotInfo)
{
    m_opResult = RC_NO_ANSWER;
    std::vector<BinIndex::Enum> bins;
    std::vector<BinLampStatus::Enum> states;
    for (std::uint16_t i = 0; i < a_counts; ++i)
    {
        BinIndex::Enum bin = BinIndex::ToIEStationOrStorageSlotIndex(a_slotInfo[i].slotNo);
        if (bin == BinIndex::_INVALID_)
        {
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> %d is not IE Slot Number", a_slotInfo[i].slotNo);
            return Result(RC_BAD_SLOT);
        }
        BinLampStatus::Enum lamp = BinLampStatus::ToBinLampStatus(a_slotInfo[i].slotStatus);
        if (lamp == BinLampStatus::_INVALID_)
        {
            LOG_OUT(LOG_LEVEL_ERROR, "<ERR> Invalide Status 0x%x", a_slotInfo[i].slotStatus);
            return Result(RC_BAD_ARGUMENT);
        }
        // The two lists grow together, so states[i] always belongs to bins[i].
        bins.push_back(bin);
        states.push_back(lamp);
    }
    return Requested([&]() -> const StatusCache&
                     { return m_proxy->HttpPostBinLampStatus(bins, states); },
                     "<ERR> Server is net connected", "<ERR> Response code is 500 at &d", true);
}

bool DiduServiceFacade::checkDriveMounted(const std::string& a_devPath)
{
    if (!IsInMountTable(a_devPath))
        return false;
    if (debug)
        std::printf("\nOSDL10: Drive %s is mounted.", a_devPath.c_str());
    // The path is escaped for the log, while the debug line above prints it as given.
    LOG_OUT(LOG_LEVEL_INFO, "<INFO> Drive %s is mounted.", Log::Escape(a_devPath).c_str());
    return true;
}
} // namespace Didu
