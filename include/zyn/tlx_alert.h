/*
 * Builds an operator alert as a type plus an ordered list of name/value texts, renders it as plain
 * text or XML, and passes it to one delivery point. A sender constructs a CAlert, adds its
 * parameters and then calls Notify or Push, so whatever is added after that call is not part of
 * the delivery. Sinks get an AlertRecord, which holds values instead of pointers into the alert.
 * The installed sink is shared by the whole process, and AlertCapture swaps itself in there for
 * the length of a test.
 */
#pragma once

// Operator alerts: numbered types with named text parameters.
#include <cstddef>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace tlx_Alert
{

// The values are explicit and have gaps (63-68 and 90-95), so a new type needs its own number and
// must not shift the others. The highest is 97, which is why the name table has 98 places; a type
// numbered 98 or above needs a larger enum_strings_size.
enum NotificationType
{
    MEDIA_LOW = 0,
    MEDIA_CRITICAL = 1,
    MEDIA_INIT_FAIL = 2,
    OFFLINE_RESOURCE_REQUESTED = 3,
    UNKNOWN_TLX_VOLUME = 4,
    DRIVE_ERROR = 5,
    MEDIA_CHANGER_FAIL = 6,
    BACKUP_FAIL = 7,
    BACKUP_FAIL_NOMEDIA = 8,
    BACKUP_FAIL_FSCERROR = 9,
    BACKUP_FAIL_LOWMEDIA = 10,
    DRIVES_NOT_AVAILABLE = 11,
    FSEVENT_RECOVER_FAIL = 12,
    MEDIUM_RESYNC_STARTED = 13,
    MEDIUM_RESYNC_SUCCEEDED = 14,
    MEDIUM_RESYNC_FAILED = 15,
    TLXRECOVER_TLXFS = 16,
    MEDIUM_STATUS_SET = 17,
    MEDIUM_STATUS_RESET = 18,
    DRIVE_STATUS_SET = 19,
    DRIVE_STATUS_RESET = 20,
    MEDIUM_LOCATION_CHANGE = 21,
    DRIVE_TEMP_CRITICAL = 22,
    LIB_TEMP_CRITICAL = 23,
    WATERMARK = 24,
    SLOT_BCUNREADABLE = 25,
    MEDIUM_RESYNC_UNKNOWNVOLUME = 26,
    MEDIUM_RESYNC_ALREADYPROCESSED = 27,
    MEDIUM_RESYNC_UNREADABLE = 28,
    MEDIUM_RESYNC_INVALIDVOL = 29,
    MEDIA_FORCE_CLOSED = 30,
    ADD_MEDIUM = 31,
    RETURN_MEDIUM = 32,
    FLIP_MEDIUM = 33,
    WAIT_FOR_READ = 34,
    NO_ACTION = 35,
    COPY_RESOURCE_OFFLINE = 36,
    MIGCOPY_SOURCE_UNREADABLE = 37,
    POSTPONED_RESYNC_FAILED = 38,
    BACKUP_UPSIDE_DOWN = 39,
    NOT_VALID_BACKUP = 40,
    FLIP_REQUIRED = 41,
    RESTORE_PROGRESS = 42,
    RESTORE_RESULT = 43,
    DISK_REJECTED = 44,
    MEDIUM_RESYNC_NOTREQUIRED = 45,
    FRIBUFFER_NO_SPACE = 46,
    PARTVOL_NO_SPACE = 47,
    BACKUP_FAIL_UNREADABLE = 48,
    BACKUP_FAIL_UNWRITABLE = 49,
    FAIL_TO_UNLOCK = 50,
    LIBRARY_DISABLED = 51,
    LIBRARY_ENABLED = 52,
    MEDIUM_TO_SPAREPOOL = 53,
    MEDIUM_INDEX_PROGRESS = 54,
    MEDIUM_LISTFILES_PROGRESS = 55,
    MEDIUM_LISTDELETEDFILES_PROGRESS = 56,
    ARCHIVE_CLOSING_TIMEUP = 57,
    ARCHIVE_CLOSING_SUCCESS = 58,
    ARCHIVE_CLOSING_FAILURE = 59,
    ARCHIVE_CLOSING_CANCEL = 60,
    ARCHIVE_CLOSING_STARTED = 61,
    ARCHIVE_CLOSING_SUCCESS_BCKUP = 62,
    BACKGROUND_RECALL_WAITING_FOR_MEDIA = 69,
    BACKGROUND_RECALL_FINISHED = 70,
    BACKGROUND_RECALL_FINISHED_ERRORS = 71,
    BACKGROUND_RECALL_START = 72,
    DISKBUFFER_ERROR = 73,
    NO_SPLITS_FILE_SIZE = 74,
    MISSING_FILE_SYSTEM_OBJ = 75,
    CLOUD_RESYNC_STARTED = 76,
    CLOUD_RESYNC_SUCCEEDED = 77,
    CLOUD_RESYNC_FAILED = 78,
    CLOUD_VALIDATE_FAILED = 79,
    CLOUD_KPAGE_UPLOAD_FAILED = 80,
    CLOUD_KPAGE_JOB_FAILED = 81,
    MIG_GET_KEY_FAILED = 82,
    RECALL_GET_KEY_FAILED = 83,
    KEY_RESYNC_STARTED = 84,
    KEY_RESYNC_PROGRESS = 85,
    KEY_RESYNC_COMPLETE = 86,
    KEY_RESYNC_FAILED = 87,
    INC_REBUILD_FAILED = 88,
    KEY_CONSISTENCY_FAILURE = 89,
    IE_STATION_UNLOCKED = 96,
    HSM_CRASH_WARNING = 97,
};

// Name of each type, indexed by its number; numbers without a type have "".
constexpr size_t enum_strings_size = 98;
// Valid indexes are 0 to 97. The array itself checks nothing, so a number of uncertain origin
// belongs in TypeName instead.
extern const char* const enum_strings[enum_strings_size];
// The name of a type, "" for a number without one.
const char* TypeName(int a_type);

// Both texts are returned by value, so a caller may keep them after the parameter is gone. The
// virtual destructor lets an owner delete a parameter through this base type.
class IAlertParameter
{
public:
    virtual std::string mf_sName() const = 0;
    virtual std::string mf_sValue() const = 0;
    virtual ~IAlertParameter();
};

class CAlertParameter : public IAlertParameter
{
public:
    CAlertParameter(const char* a_name, const char* a_value);
    std::string mf_sName() const override;
    std::string mf_sValue() const override;
    ~CAlertParameter() override;

    std::string mc_sName;
    std::string mc_sValue;
};

class IAlert
{
public:
    virtual NotificationType mf_eType() const = 0;
    virtual size_t mf_nParameters() const = 0;
    // The alert takes the pointer over: with CAlert as owner, the caller must neither delete the
    // parameter afterwards nor add the same one to a second alert.
    virtual void mf_AddParameter(IAlertParameter* a_param) = 0;
    virtual std::string mf_sFormatAlert() const = 0;
    virtual std::string mf_sXMLFormatAlert() const = 0;
    virtual ~IAlert();
};

// Owns its parameters, kept in the order added.
class CAlert : public IAlert
{
public:
    explicit CAlert(NotificationType a_type);
    ~CAlert() override;
    // Copying is barred because the list holds owned raw pointers; a memberwise copy would leave
    // two alerts owning the same parameters.
    CAlert(const CAlert&) = delete;
    CAlert& operator=(const CAlert&) = delete;

    NotificationType mf_eType() const override;
    size_t mf_nParameters() const override;
    void mf_AddParameter(IAlertParameter* a_param) override;
    // Copies both texts.
    void mf_AddParameter(const char* a_name, const char* a_value);
    // Goes through C strings, so a text with an embedded null character is cut there: "ab\0cd"
    // arrives as "ab".
    void mf_AddParameter(const std::string& a_name, const std::string& a_value)
    {
        mf_AddParameter(a_name.c_str(), a_value.c_str());
    }
    // 'NAME(n) KEY="value" ...'
    std::string mf_sFormatAlert() const override;
    // '<alert type="n" name="NAME"><parameter name="KEY">value</parameter>...</alert>'
    std::string mf_sXMLFormatAlert() const override;

    // Refers to the alert's own list, so it is valid only as long as the alert lives.
    const std::list<IAlertParameter*>& mf_Parameters() const { return mc_parameters; }

    NotificationType mc_eType;
    std::list<IAlertParameter*> mc_parameters;
};

// Delivery: one line (the plain-text form) appended to <log>/tlx_alerts.log, or handed to an
// installed sink. Cheap and non-blocking: safe to call under locks. Returns 0 when delivered.
int Notify(const IAlert& a_alert);
// The same delivery; for senders outside the servant frame.
int Push(const IAlert& a_alert);

// A delivered alert as sinks see it.
struct AlertRecord
{
    NotificationType type;
    // A vector of pairs, not a map: it can keep the order of the parameters and hold a repeated
    // name.
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string text;
    std::string xml;
    // Value of a parameter, "" when absent.
    std::string Get(const std::string& a_name) const;
};

class AlertSink
{
public:
    virtual ~AlertSink() = default;
    // Since Notify may be called under locks, an implementation should return quickly and not wait
    // for a lock its senders may hold. The reference is for the duration of the call; copy the
    // record to keep it.
    virtual void Deliver(const AlertRecord& a_alert) = 0;
};
// Takes a plain pointer, so the sink must stay alive for as long as it is installed.
AlertSink* SetSink(AlertSink* a_sink);

// Test capture; restores the previous sink when destroyed.
class AlertCapture : public AlertSink
{
public:
    // Nested captures must end in reverse order. If A is created before B and destroyed first, B
    // later puts back A, which no longer exists.
    AlertCapture();
    ~AlertCapture() override;
    void Deliver(const AlertRecord& a_alert) override;
    // Returns a copy, which later deliveries or Clear leave unchanged.
    std::vector<AlertRecord> Alerts() const;
    size_t Count() const;
    void Clear();

private:
    struct Impl;
    Impl* m_impl;
    AlertSink* m_previous;
};

} // namespace tlx_Alert
