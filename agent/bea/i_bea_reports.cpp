// The agent's servant: hardware operation report, volume usage reports and the error completion.
#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bea_mediummemory.h"
#include "bea_volume.h"
#include "i_bea_impl.h"
#include "ipc.h"
#include "ipc_log.h"

namespace
{

// Reports what a job did to its drive, medium and volumes, and translates errors into completion
// statuses. HandleError looks an error up in a table and, where the row asks for it, has
// ReportHWOperation send the drive's sense data and rates; ThrowBEAError turns such a status back
// into an exception. UpdateVolumeUsed and UpdateVolumeFull repeat their calls through ReportToRM
// while the resource manager is unreachable. A usage report that fails raises ie_BEA_VOLUPDATE,
// whereas failed hardware and volume-full reports mostly end as warnings in the log.
zyn_HWOperationType_e OperationOf(tlx::i_JobType_e a_type, CORBA::ULong a_resNum)
{
    switch (a_type)
    {
    case tlx::job_RECALL:
    case tlx::job_BCKGRND_RECALL:
        return hwop_READ;
    case tlx::job_MIGRATION:
        return hwop_WRITE;
    case tlx::job_REPLACE:
    case tlx::job_MIGCOPY:
        // Both sides of a copying job have the same job type and differ by resource number: 0 is
        // the reading side, any other number the writing side. LogStats makes the same split.
        return a_resNum != 0 ? hwop_WRITE : hwop_READ;
    case tlx::job_READSECTOR:
        return hwop_READSECTOR;
    default:
        return hwop_ADMIN;
    }
}

// Used for debug output. An operation without a case here prints as hwop_ADMIN, so a new result of
// OperationOf needs a case here as well.
const char* OperationName(zyn_HWOperationType_e a_op)
{
    switch (a_op)
    {
    case hwop_READ:
        return "hwop_READ";
    case hwop_WRITE:
        return "hwop_WRITE";
    case hwop_READSECTOR:
        return "hwop_READSECTOR";
    default:
        return "hwop_ADMIN";
    }
}

// One translation rule: the error code to match, the status it becomes, and whether HandleError
// also sends a hardware report for it.
struct ErrorRow
{
    int code;
    tlx::i_CompletionStatus_e status;
    bool report;
};

// HandleError takes the first row that matches, so a code should stand here once. A code without a
// row becomes i_UNKNOWN and is reported, so the i_UNKNOWN rows are not redundant: they suppress
// the report. ie_BEA_HWERR and ie_BEA_MEDERR, which ThrowBEAError raises, map back to the status
// they came from without a further report.
const ErrorRow c_errorTable[] = {
    {ie_MEDIUM_PROTECTED, tlx::i_MEDIUM_ERROR, true},
    {ie_MEDIUM_MEDERR, tlx::i_MEDIUM_ERROR, true},
    {ie_SCSI_LOW_SPARES, tlx::i_MEDIUM_ERROR, true},
    {ie_SCSI_NO_SPARES, tlx::i_MEDIUM_ERROR, true},
    {ie_BEA_MEDCACHE_ERR, tlx::i_MEDIUM_ERROR, true},
    {ie_MEDIUM_HWERR, tlx::i_HW_ERROR, true},
    {ie_SCSI_HOST, tlx::i_HW_ERROR, true},
    // Another agent holds the drive: neither the drive nor the medium is at fault.
    {ie_SCSI_RESERVATION_CONFLICT, tlx::i_UNKNOWN, false},
    {ie_BEA_INVDEVTYPE, tlx::i_HW_ERROR, true},
    {ie_MEDIUM_CANNOT_UNLOCK, tlx::i_MEDIUM_NL_UNLOCK, true},
    {ie_SCSI_NO_NL_KEY_USED, tlx::i_MEDIUM_NL_UNLOCK, true},
    {ie_SCSI_NO_NL_WRONG_KEY, tlx::i_MEDIUM_NL_UNLOCK, true},
    {ie_SCSI_SECURITY_FAULT, tlx::i_MEDIUM_NL_UNLOCK, true},
    {ie_SCSI_OPEN, tlx::i_DEV_OPEN_ERROR, true},
    {ie_BEA_INVVOLID, tlx::i_INV_MEDVOLID, true},
    {ie_BEA_INVVOLUDOID, tlx::i_INV_MEDVOLID, true},
    // A block refused at the hard end of a medium: the medium is full, not faulty; the volume
    // was closed, so the job goes on with other resources.
    {ie_MEDIUM_OVERFLOW, tlx::i_RESOURCE_ERROR, false},
    {ie_BEA_HWERR, tlx::i_HW_ERROR, false},
    {ie_BEA_MEDERR, tlx::i_MEDIUM_ERROR, false},
    {ie_BEA_DBUF_ERR, tlx::i_DBUF_ERROR, false},
    {ie_IPC_SHMEM, tlx::i_UNKNOWN, false},
    {ie_IPC_SEMAPHORE, tlx::i_UNKNOWN, false},
    {ie_BEA_INVPOS, tlx::i_UNKNOWN, false},
    {ie_BEA_INIT, tlx::i_UNKNOWN, false},
    {ie_BEA_FRI, tlx::i_UNKNOWN, false},
    {ie_BEA_FRIBUF, tlx::i_UNKNOWN, false},
    {ie_BEA_TERM_EOM, tlx::i_UNKNOWN, false},
};

// How long a volume report waits for a resource manager that is unreachable (restarting), s.
unsigned RMRestartWait()
{
    const std::string v = cmn_GetEnvVariable("TLX_BEA_RM_WAIT");
    // An unset or empty variable gives 300 seconds. Text that does not start with a number gives
    // 0, which means a single attempt without repeats.
    const unsigned long s = v.empty() ? 300 : std::strtoul(v.c_str(), nullptr, 10);
    return static_cast<unsigned>(s);
}

// The broker could not reach the resource manager, or it is not in the naming service yet.
bool RMUnreachable(const zyn_BaseException& a_e)
{
    return a_e.GetError() == ie_IPC_ORB_EXCEPTION || a_e.GetError() == ie_IPC_RESOLVE;
}

// Cuts instead of rounding, so a rate is not shown higher than it is: 1.239 becomes 123.9, then
// 123, then 1.23.
float CutToHundredths(long double a_value)
{
    return static_cast<float>(std::floor(a_value * 100.0L) / 100.0L);
}

} // namespace

// Collects sense data, error rates and resource keys into one record and sends it to the resource
// manager. Each source may fail on its own: its fields are then zeroed and the report still goes
// out. Whatever fails beyond that ends in a warning, so a job's result does not depend on this
// report.
void i_BackEndAgent_i::ReportHWOperation(tlx::i_CompletionStatus_e a_status)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ReportHWOperation);
    // The report works on its own copy: UpdateResources may replace the record meanwhile.
    const tlx::i_Resource_t res = GetResources();
    try
    {
        std::shared_ptr<bea_Drive> drive = GetDriveShared();
        // The shared pointers keep drive and medium in place while the report is built. The medium
        // may be missing; the volume pointer then stays null and the fields taken from it get
        // neutral values.
        std::shared_ptr<bea_Medium> medium = drive ? drive->GetMediumShared() : nullptr;
        bea_Volume* vol = nullptr;
        if (medium)
            vol = medium->GetVolume(static_cast<UInt32_t>(res.medVolNr));
        if (!drive)
            return;
        const scsi_DeviceFamily_e family = drive->GetDeviceFamily();
        // Drives of other families send no hardware report at all.
        if (family != df_DRV_UDO && family != df_DRV_BD)
            return;
        const bool udo = family == df_DRV_UDO;
        tlx::i_ResourceManager_var rm = GetRM();
        tlx::i_HWOperation_t op{};
        const zyn_HWOperationType_e kind = OperationOf(m_jobType, res.resNum);
        op.operation = kind;
        op.status = a_status;
        UInt8_t sense[sizeof(data_Sense_t)] = {};
        try
        {
            // The stored sense is copied before RequestSense is called further down, so the codes
            // reported belong to the operation being judged and not to that later request. Without
            // stored sense the buffer stays zero and so do the codes.
            if (const data_Sense_t* s = drive->GetSense())
                std::memcpy(sense, s, sizeof(sense));
            op.SCSIOperation = sense[1];
            // In fixed-format sense data the key is the low half of byte 2, and the upper bits are
            // flags that must be masked off: 0x23 gives key 3. Bytes 12 and 13 hold the additional
            // code and its qualifier.
            op.senseKey = sense[2] & 0x0f;
            op.asc = sense[12];
            op.ascq = sense[13];
            if (udo)
            {
                const data_Sense_t* fresh = drive->RequestSense();
                if (fresh != nullptr)
                {
                    const UInt8_t* raw = reinterpret_cast<const UInt8_t*>(fresh);
                    // The offsets below count from the end of the 18 standard sense bytes, so
                    // v[231] is byte 249 of the raw buffer.
                    const UInt8_t* v = raw + 18;
                    log_DBG_m(dbg_NORM, "Drive temperature                : " << int(v[231]));
                    log_DBG_m(dbg_NORM, "Original Calibrated Power for RW : " << int(v[142]));
                    log_DBG_m(dbg_NORM, "Last Calibrated Power for RW     : " << int(v[143]));
                    log_DBG_m(dbg_NORM, "Original Calibrated Power for WO : " << int(v[144]));
                    log_DBG_m(dbg_NORM, "Last Calibrated Power for WO     : " << int(v[145]));
                    op.temperature = v[231];
                    // Write-once media are judged by the WO pair of power values, others by the RW
                    // pair.
                    const UInt8_t orig = medium && medium->IsWORM() ? v[144] : v[142];
                    const UInt8_t last = medium && medium->IsWORM() ? v[145] : v[143];
                    // The last power as a percentage of the original one: 220 against 200 gives
                    // 110. An original value of 0, or no medium, gives 0 and avoids the division.
                    op.powerConsumptionRatio =
                        medium && orig != 0
                            ? static_cast<float>(static_cast<long double>(last) * 100.0L / orig)
                            : 0.0f;
                }
            }
        }
        catch (const zyn_Error& e)
        {
            log_DBG_m(dbg_DETAIL, "Failed to retrieve the sense bufer: " << e.GetFriendly());
            // Some fields may have been filled before the error, so all of them are reset rather
            // than sent half valid. Operation and status are kept.
            op.SCSIOperation = op.senseKey = op.asc = op.ascq = op.temperature = 0;
            op.powerConsumptionRatio = 0;
        }
        op.readRetryRate = op.writeRelocRate = 0;
        if (udo)
        {
            try
            {
                tlx::i_MediumVol_t_var rec =
                    ipc_CALL_m(rm->SelectMediumVol(res.barcode.in(), res.medVolNr));
                const data_BinDriveStat_t* st = drive->GetStat();
                if (st == nullptr)
                {
                    log_DBG_m(dbg_NORM, "Drive statistics empty!");
                }
                else
                {
                    // The drive delivers its counters in big-endian order, so they are converted
                    // before any arithmetic.
                    const UInt32_t written = ntohl(st->lActualSecWritten);
                    const UInt32_t reloc = ntohl(st->lSecWrtRelocationAttempts);
                    const UInt32_t read = ntohl(st->lActualSecRead);
                    const UInt32_t retried = ntohl(st->lSecReadRetried);
                    log_DBG_m(dbg_NORM, "Statistics: Write relocation ratio: "
                                            << reloc << "/" << written
                                            << " Read retry ratio: " << retried << "/" << read);
                    // Below 20000 sectors written or 10000 read the sample counts as too small and
                    // the rate is 0. For example, 50 relocations in 20000 sectors give 0.25
                    // percent, but 50 in 19999 give 0. Multiplying by a long double first keeps
                    // the fraction and cannot overflow 32 bits.
                    const long double w = written >= 20000 ? reloc * 100.0L / written : 0;
                    const long double r = read >= 10000 ? retried * 100.0L / read : 0;
                    op.readRetryRate = CutToHundredths(r);
                    op.writeRelocRate = CutToHundredths(w);
                }
                if (op.writeRelocRate > rec->pWriteRelocRate ||
                    op.readRetryRate > rec->pReadRetryRate)
                {
                    rec->pWriteRelocRate = op.writeRelocRate;
                    rec->pReadRetryRate = op.readRetryRate;
                    ipc_CALL_m((rm->UpdateMediumVol(rec.in()), 0));
                }
            }
            catch (const zyn_Error& e)
            {
                log_DBG_m(dbg_LOW, "Media stats was not updated " << e.GetFriendly());
                // The rates may already be set when the update of the volume record fails, so they
                // are cleared again.
                op.readRetryRate = op.writeRelocRate = 0;
            }
        }
        op.hwId = vol != nullptr ? vol->GetHwID().c_str() : ipc_nilStr;
        op.blockOffset = vol != nullptr ? static_cast<UInt32_t>(vol->GetCalcPosition()) : 0;
        op.barcode = res.barcode;
        std::string scsiID;
        // The drive and library records are fetched first because the report needs values from
        // both; the report itself is the last call in the block.
        ipc_RemoteCall(s_fnID_, __LINE__,
                       [&]
                       {
                           tlx::i_Drive_t_var d = rm->SelectDriveByKey(res.driveKey);
                           op.driveName = d->driveName;
                           // This id comes from the drive's catalogue record and labels the sense
                           // log, while the two device fields below take theirs from the drive
                           // object.
                           scsiID = d->scsiID.in();
                           op.originCtrlDevice = drive->GetSCSIID().c_str();
                           op.driveCtrlDevice = drive->GetSCSIID().c_str();
                           op.driveKey = res.driveKey;
                           op.mediumKey = res.mediumKey;
                           op.mediumFamily = res.mediumFamily;
                           op.medVolNr = res.medVolNr;
                           tlx::i_Library_t_var lib = rm->SelectLibrary(res.libraryName);
                           op.libraryKey = lib->libraryKey;
                           op.time = static_cast<CORBA::Long>(time(nullptr));
                           log_DBG_m(dbg_LOW, "Reporting HW operation status:"
                                                  << std::endl
                                                  << " operationStatus.operation= "
                                                  << OperationName(kind) << std::endl
                                                  << ipc_Log::LogHWOperation(op));
                           // Sense details are logged only for a job that did not succeed, and
                           // from the early copy, since the drive's own buffer may have changed
                           // through RequestSense.
                           if (a_status != tlx::i_SUCCEDED)
                           {
                               data_Sense_t copy;
                               std::memcpy(&copy, sense, sizeof(copy));
                               bea_Drive::LogSenseInfo(scsiID, copy);
                           }
                           rm->ReportHWOperation(op);
                       });
    }
    catch (...)
    {
        log_WriteEvent(evt_WARNING, "Job status was not reported to state machine", "", m_jobID,
                       res.barcode.in());
    }
}

// Writes the closing throughput line of a job. Direction and category follow from the job type,
// and for copying jobs the direction follows from the resource number.
void i_BackEndAgent_i::LogStats(UInt64_t a_microSeconds, UInt64_t a_bytes)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, LogStats);
    // A duration of 0 counts as one microsecond to avoid dividing by zero.
    const UInt64_t us = a_microSeconds == 0 ? 1 : a_microSeconds;
    // Bytes per microsecond are scaled to KB per second: 10485760 bytes in 2000000 microseconds
    // give 5120.
    const UInt64_t speed = (a_bytes * 1000000ULL) / (us * 1024ULL);
    const tlx::i_Resource_t res = GetResources();
    const bool cloud = res.mediumFamily == ::mf_CLOUD;
    std::ostringstream os;
    if (!cloud)
        os << "Vol " << res.medVolNr << ": ";
    std::string category;
    switch (m_jobType)
    {
    case tlx::job_RECALL:
        os << "Data read: ";
        category = "RECALL";
        break;
    case tlx::job_MIGRATION:
        os << "Data written: ";
        break;
    case tlx::job_REPLACE:
    case tlx::job_MIGCOPY:
        os << (res.resNum != 0 ? "Data written: " : "Data read: ");
        break;
    default:
        os << ": ";
    }
    // Whole megabytes, rounded down, but at least 1: 3500000 bytes show as 3 MB and 200 bytes as 1
    // MB.
    os << (a_bytes >= 1048576ULL ? a_bytes >> 20 : 1) << " MB (" << speed << " KB/s) Finished.";
    std::shared_ptr<bea_Medium> medium = GetMediumShared();
    log_WriteEvent(os.str(), category, m_jobID,
                   cloud || !medium ? std::string() : medium->GetBarcode());
}

// Writes a line for the start, stop or failure of a migration; other events leave without a trace.
void i_BackEndAgent_i::LogDriveEvents(bea_DriveEvent_e a_event)
{
    UInt8_t b = 0;
    // The messages are optional: where this shared memory cannot be read, nothing is logged.
    if (!cmn_ReadSharedMemory("/system_drive_events.shared", &b, 1))
        return;
    const char* text = nullptr;
    switch (a_event)
    {
    case eWriteStart:
        text = "Drive starts to migrate data.";
        break;
    case eWriteStop:
        text = "Drive stops migrating data.";
        break;
    case eWriteException:
        text = "Drive stops migrating data caused by an exception.";
        break;
    default:
        return;
    }
    std::shared_ptr<bea_Medium> medium = GetMediumShared();
    log_WriteEvent(text, "", m_jobID, !medium ? std::string() : medium->GetBarcode());
}

// Runs the report until it succeeds, fails for another reason than an unreachable resource
// manager, or the waiting time is over. The callback may run many times, so it must bear repeating
// and should fetch what it needs anew on each run.
void i_BackEndAgent_i::ReportToRM(const std::string& a_what, const std::function<void()>& a_report)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ReportToRM);
    // The deadline is set once for all attempts, and on the steady clock, so a change of the
    // system time neither shortens nor extends the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(RMRestartWait());
    for (bool first = true;; first = false)
    {
        try
        {
            a_report();
            return;
        }
        catch (const zyn_BaseException& e)
        {
            // The deadline is checked only after a failed attempt, so at least one attempt is made
            // even with a waiting time of 0. The last exception is passed on unchanged for the
            // caller to classify.
            if (!RMUnreachable(e) || std::chrono::steady_clock::now() >= until)
                throw;
            // Only the first failure goes to the error log. With a pause of half a second, a wait
            // of 300 seconds could otherwise fill it with up to about 600 equal entries.
            if (first)
                log_ERR_m(log_NOTE, "Resource manager not reachable; "
                                        << a_what << " is made again until it answers: " << e);
            log_DBG_m(dbg_LOW,
                      "Resource manager not reachable; " << a_what << " goes again: " << e);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
}

// Runs one report and treats ie_NOT_RUNNING as a request to stop: the job is marked for abort and
// the method returns normally, so the caller carries on to its own end. Other errors pass through.
void i_BackEndAgent_i::ReportUsage(const std::function<void()>& a_report)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ReportUsage);
    try
    {
        a_report();
    }
    catch (const zyn_BaseException& e)
    {
        // Recorded by a resource manager that shuts down: this agent is to end, and its job
        // stops at its next check, as aborted.
        if (e.GetError() != ie_NOT_RUNNING)
            throw;
        log_ERR_m(log_NOTE, "The resource manager shuts down; the job stops here: " << e);
        AbortJob();
    }
}

// Reports the current volume's usage and waits out a restart of the resource manager. The UUID and
// the volume pointer live here, outside the repeated callback, so the message can still name the
// volume once the retries are used up.
void i_BackEndAgent_i::UpdateVolumeUsed(zyn_Time_t a_closeTime, zyn_Time_t a_appendTime)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, UpdateVolumeUsed);
    bea_Medium& medium = LoadedMedium(false);
    std::string uuid;
    bea_Volume* vol = nullptr;
    // What is on the medium stays there while the resource manager restarts.
    try
    {
        ReportToRM("the volume report",
                   [&] { ReportVolumeUsed(medium, a_closeTime, a_appendTime, uuid, vol); });
    }
    catch (const zyn_BaseException& e)
    {
        // Other errors were logged and converted by ReportVolumeUsed already. Only the unreachable
        // case arrives raw, because the retry loop had to recognise it, and it is converted here.
        if (!RMUnreachable(e))
            throw;
        std::ostringstream os;
        os << "Can't update used space for medium volume: " << uuid << ": " << e;
        log_ERR_m(log_ERROR, os.str());
        throw zyn_Error(ie_BEA_VOLUPDATE, os.str());
    }
}

// One attempt at the usage report, called again by the retry loop if the resource manager cannot
// be reached. Volume, UUID and sizes are read anew each time, and the first two are handed back
// through the reference parameters.
void i_BackEndAgent_i::ReportVolumeUsed(bea_Medium& a_medium, zyn_Time_t a_closeTime,
                                        zyn_Time_t a_appendTime, std::string& a_uuid,
                                        bea_Volume*& a_vol)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ReportVolumeUsed);
    bea_Medium& medium = a_medium;
    std::string& uuid = a_uuid;
    bea_Volume*& vol = a_vol;
    try
    {
        vol = medium.GetCurrentVolume();
        uuid = vol->GetVolumeID().ToString();
        tlx::i_ResourceManager_var rm = GetRM();
        const UInt64_t remaining = vol->GetEstimRemainingSize();
        const UInt64_t total = vol->GetEstimTotalSize();
        const bool oda = medium.GetMediumFamily() == ::mf_ODA;
        // ODA volumes are judged by size, empty when all the estimated space remains. For others
        // the end of data must still be at the position where data begins.
        const bool empty = oda ? remaining == total : vol->GetEOD() == vol->GetDataBeginPos();
        if (empty)
        {
            log_DBG_m(dbg_LOW, "Updating RMDB with empty volume " << uuid);
            ReportUsage([&] { ipc_CALL_m((rm->VolumeEmpty(uuid.c_str()), 0)); });
            // An empty volume needs neither a usage nor a full report, and the medium memory is
            // left alone too.
            return;
        }
        // Both sizes are estimates, so the remaining one can exceed the total. Unsigned
        // subtraction would then wrap to a huge number: a total of 100 with 120 remaining must
        // give 0.
        UInt64_t used = total > remaining ? total - remaining : 0;
        if (used == 0)
            used = 1;
        log_DBG_m(dbg_NORM, "barcode:vol = "
                                << medium.GetBarcode() << ":" << vol->GetVolumeNumber() << std::endl
                                << "Total     space: " << total << std::endl
                                << "Remaining space: " << remaining << std::endl
                                << (oda ? "Used      space: " : "Used\t    space: ") << used);
        log_DBG_m(dbg_LOW, "Updating RMDB with volume usage: " << used << " for " << uuid);
        ReportUsage(
            [&]
            {
                // The shift divides by 1024 before the value is narrowed to a CORBA Long, so
                // 5242880 is sent as 5120.
                ipc_CALL_m((rm->VolumeUsage(uuid.c_str(), static_cast<CORBA::Long>(used >> 10),
                                            vol->GetEOD(), static_cast<CORBA::Long>(a_appendTime)),
                            0));
            });
        // An ODA volume counts as full once it is closed, whatever close time was passed in.
        // Others need both a close time and a full volume. The usage goes out first, so it is on
        // record before the volume is marked full.
        if (oda ? vol->IsClosed() : (a_closeTime != 0 && vol->IsVolFull()))
        {
            ipc_CALL_m((rm->VolumeFullEx(uuid.c_str(), static_cast<CORBA::Long>(a_closeTime)), 0));
            log_DBG_m(dbg_LOW, "Updating volume full in RMDB: " << uuid);
        }
    }
    catch (const zyn_BaseException& e)
    {
        // Must leave unconverted: ReportToRM decides by the error code whether to try again, and
        // ie_BEA_VOLUPDATE would end the retries at once.
        if (RMUnreachable(e))
            throw;
        std::ostringstream os;
        os << "Can't update used space for medium volume: " << uuid << ": " << e;
        log_ERR_m(log_ERROR, os.str());
        log_DBG_m(dbg_LOW, os.str());
        throw zyn_Error(ie_BEA_VOLUPDATE, os.str());
    }
    catch (...)
    {
        const std::string msg = "Can't update used space for medium volume: " + uuid;
        log_ERR_m(log_ERROR, msg);
        log_DBG_m(dbg_LOW, msg);
        throw zyn_Error(ie_BEA_VOLUPDATE, msg);
    }
    // Reached only after the resource manager has taken the report, so repeated attempts do not
    // update the medium memory several times. An error here is logged and ignored because the
    // report itself has been made.
    if (medium.IsMediumMemValid())
    {
        try
        {
            medium.GetMediumMem()->UpdateAppend(vol->GetVolumeNumber());
        }
        catch (const zyn_BaseException& e)
        {
            log_DBG_m(dbg_LOW, "Error updating MIC. Ignored: " << e);
        }
    }
}

// Marks the current volume as full in the resource manager. Unlike UpdateVolumeUsed it raises
// nothing from its body: any failure, including a missing medium or an expired wait, ends as a
// warning.
void i_BackEndAgent_i::UpdateVolumeFull(zyn_Time_t a_closeTime)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, UpdateVolumeFull);
    std::string uuid;
    try
    {
        bea_Medium& medium = LoadedMedium(false);
        bea_Volume* vol = medium.GetCurrentVolume();
        uuid = vol->GetVolumeID().ToString();
        log_DBG_m(dbg_LOW, "Updating RMDB -  volume full: " << uuid);
        tlx::i_ResourceManager_var rm = GetRM();
        CORBA::Long closeTime = static_cast<CORBA::Long>(a_closeTime);
        if (a_closeTime == 0)
        {
            // The medium does not tell when it was closed (a tape keeps no close time): the
            // catalogue's close time stays.
            try
            {
                tlx::i_MediumVol_t_var mv = ipc_CALL_m(
                    rm->SelectMediumVol(medium.GetBarcode().c_str(),
                                        static_cast<tlx::i_Index_t>(vol->GetVolumeNumber())));
                closeTime = mv->closeTime;
            }
            catch (...)
            {
                // The close time stays 0 in this case and the volume is still reported as full.
                log_DBG_m(dbg_LOW, "Catalogue close time of " << uuid << " not known.");
            }
        }
        ReportToRM("the volume-full report",
                   [&]
                   {
                       // The resource manager is asked for within each attempt instead of using
                       // the reference from above, which was obtained before the retries began.
                       tlx::i_ResourceManager_var now = GetRM();
                       ipc_CALL_m((now->VolumeFullEx(uuid.c_str(), closeTime), 0));
                   });
    }
    catch (...)
    {
        log_ERR_m(log_WARNING, "Can't update % used for medium volume: " << uuid);
    }
}

// Translates an error into a status and, if its row says so, reports it against the drive and
// medium. For example, ie_SCSI_OPEN returns i_DEV_OPEN_ERROR after a report, while
// ie_MEDIUM_OVERFLOW returns i_RESOURCE_ERROR without one.
tlx::i_CompletionStatus_e i_BackEndAgent_i::HandleError(const zyn_Error& a_ie)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, HandleError);
    log_DBG_m(dbg_LOW, " HandleError Received error : " << a_ie.GetError());
    tlx::i_CompletionStatus_e status = tlx::i_UNKNOWN;
    // A code missing from the table keeps these defaults and is therefore reported as i_UNKNOWN.
    bool report = true;
    for (const ErrorRow& row : c_errorTable)
    {
        if (row.code == a_ie.GetError())
        {
            status = row.status;
            report = row.report;
            break;
        }
    }
    if (!report)
        return status;
    // Trouble with the report must not replace the error being handled, so the status is returned
    // either way.
    try
    {
        ReportHWOperation(status);
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Caught exception when reporting media/drive operation status.");
    }
    return status;
}

// Always leaves by an exception. Three statuses are raised under one common code each, with the
// context and details of the original error kept: ie_SCSI_HOST, which HandleError maps to
// i_HW_ERROR, goes on as ie_BEA_HWERR. With any other status the original error is raised again
// under its own code.
void i_BackEndAgent_i::ThrowBEAError(tlx::i_CompletionStatus_e a_status, const zyn_Error& a_ie)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, ThrowBEAError);
    log_DBG_m(dbg_LOW, "ThrowBEAError : " << static_cast<int>(a_status));
    switch (a_status)
    {
    case tlx::i_HW_ERROR:
        throw zyn_Error(ie_BEA_HWERR, a_ie.GetContext(), a_ie.GetDetailed());
    case tlx::i_MEDIUM_NL_UNLOCK:
        throw zyn_Error(ie_MEDIUM_CANNOT_UNLOCK, a_ie.GetContext(), a_ie.GetDetailed());
    case tlx::i_MEDIUM_ERROR:
        throw zyn_Error(ie_BEA_MEDERR, a_ie.GetContext(), a_ie.GetDetailed());
    default:
        break;
    }
    a_ie.Rethrow();
    std::abort(); // Rethrow raises; the compiler does not know it
}

// Judges by the catalogue records alone; the medium itself is not read. A barcode without any
// volume records counts as empty.
bool i_BackEndAgent_i::MediaEmpty(const std::string& a_barcode)
{
    log_FUNC_CLS_m(i_BackEndAgent_i, MediaEmpty);
    tlx::i_ResourceManager_var rm = GetRM();
    tlx::i_MediumVolSeq_t_var vols = ipc_CALL_m(rm->SelectAllMediumVolByBarcode(a_barcode.c_str()));
    for (CORBA::ULong i = 0; i < vols->length(); ++i)
    {
        // Used space or the status bit 0x2 is enough on its own to count as data. A status of 3
        // has that bit set, a status of 5 does not. The first such volume settles the answer.
        if (vols[i].volUsed != 0 || (vols[i].status & 0x2) != 0)
        {
            log_ERR_m(log_WARNING, "Medium " << a_barcode << " contains data on volume "
                                             << vols[i].medVolNr << ".");
            return false;
        }
    }
    return true;
}
