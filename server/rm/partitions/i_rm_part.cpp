// Partition records and templates, lookup by medium serial number, registration and status
// bits, job and migration identifiers, migration exclusions.
#include <ctime>
#include <memory>
#include <sstream>

#include "i_rm_impl.h"
#include "ipc_log.h"
#include "pf_file.h"
#include "rm_cat.h"
#include "rm_part.h"
#include "zyn_rmcodes.h"

namespace
{

// Status values are bit sets, so 0x11 is active and auto-created at once. PartitionStatusSet and
// PartitionStatusClear swap the active and inactive bits, and the auto-created bit makes
// RegisterPartition skip the configuration file.
constexpr uint32_t c_statusActive = 0x1;
constexpr uint32_t c_statusInactive = 0x2;
constexpr uint32_t c_statusAutoCreated = 0x10;
constexpr int32_t c_clientTypeCWO = 3;

// The partition's configuration "latest"; raises what the parser raises.
cfg_PMCfg ReadPartCfg(const std::string& a_partName, cmn_Path& a_path)
{
    // The path is set before parsing, so the caller has it for its trace. The partition name
    // becomes part of it, which is why callers pass the name through rm_PartName first.
    a_path = g_cmn.dirs.cfgPart + a_partName + "latest";
    pf_File file;
    file.Parse(a_path);
    cfg_PMCfg cfg;
    cfg.Refresh(file);
    return cfg;
}

// Folds the configured options into one bit mask, so options 0x1 and 0x4 give 0x5 and a repeated
// option changes nothing. The type of the first client can add one more bit.
int32_t ConfiguredOptions(const cfg_PMCfg& a_cfg)
{
    int32_t options = 0;
    for (const auto& o : a_cfg.options)
    {
        options |= o.Val();
    }
    // Only the first client decides. The empty test has to come first, because front() on an empty
    // list is undefined.
    if (!a_cfg.clients.empty() && a_cfg.clients.front().type == c_clientTypeCWO)
    {
        options |= pop_CWO;
    }
    return options;
}

// The full partition status of a configuration, loaded with its stored record.
rm_PartitionStatus BuildStatus(const cfg_PMCfg& a_cfg, bool a_enabled, const std::string& a_pwd,
                               rm_SchedHost* a_host)
{
    // A negative setting becomes 0. A bare cast would turn -1 into 4294967295, a practically
    // unlimited number of drives.
    auto u = [](int32_t a_v) { return a_v < 0 ? 0u : static_cast<uint32_t>(a_v); };
    // The arguments go by position and nearly all have the same type, so the compiler does not
    // notice two that are swapped. Keep the order in step with the constructor.
    return rm_PartitionStatus(
        a_cfg.name, u(a_cfg.maxDrives), u(a_cfg.maxDrivesRecall), u(a_cfg.maxDrivesMig),
        u(a_cfg.maxDrivesReorg), u(a_cfg.maxDrivesRecovery), u(a_cfg.maxDrivesMaint),
        u(a_cfg.resDrives), u(a_cfg.resDrivesRecall), u(a_cfg.resDrivesMig),
        u(a_cfg.resDrivesReorg), u(a_cfg.resDrivesRecovery), u(a_cfg.resDrivesMaint),
        u(a_cfg.partitionPriority), u(a_cfg.migrationPriority), u(a_cfg.migCopyPriority),
        u(a_cfg.recallPriority), u(a_cfg.reorgPriority), u(a_cfg.recoveryPriority),
        u(a_cfg.maintPriority), u(a_cfg.maxNumJobs), a_enabled, a_pwd, a_host);
}

} // namespace

// Converts and checks a name in one step. Use it where the name is stored or becomes part of a
// path; plain lookups below take the text without the check.
std::string rm_PartName(const char* a_name, const char* a_what)
{
    std::string name = rm_CatText(a_name, a_what);
    rm_CheckPartName(name, a_what);
    return name;
}

// Accepts a name only if it can stand as a single path component: not empty, not a dot entry,
// without slash or control characters. "pool1" passes, "a/b" and ".." throw. The second argument
// only names the value in the message.
void rm_CheckPartName(const std::string& a_name, const char* a_what)
{
    bool ok = !a_name.empty() && a_name != "." && a_name != "..";
    // The unsigned type matters: where char is signed, bytes above 0x7f would be negative, fail
    // the test against 0x20 and so reject UTF-8 names.
    for (unsigned char c : a_name)
    {
        ok = ok && c != '/' && c >= 0x20 && c != 0x7f;
    }
    if (!ok)
    {
        throw zyn_Error(ie_INVALID_ARG, std::string("Invalid ") + a_what +
                                            ": a partition name is one path component.");
    }
}

// A password of exactly the maximum length passes, and so does an empty one, which the callers
// treat as no password given. The size counts bytes, so a non-ASCII character can take more than
// one.
void rm_CheckNemlockPasswd(const std::string& a_pwd)
{
    if (a_pwd.size() > rm_PartitionStatus::s_maxNemLockPwd)
    {
        throw zyn_Error(ie_INVALID_ARG, "Media-lock password is longer than 64 characters.");
    }
}

// Reads one record from the database, where the flag decides whether the key is a name or a UUID.
// The operation fills the local record by reference, and an error in Execute leaves the function
// as an exception, so no half-filled record is returned.
rm_Partition rm_ReadPartition(rm_DBThread& a_db, const std::string& a_key, bool a_byUuid)
{
    rm_Partition p;
    if (a_byUuid)
    {
        dbo_SelectPartitionByUuid op(a_key, p, a_db);
        op.Execute();
    }
    else
    {
        dbo_SelectPartition op(a_key, p, a_db);
        op.Execute();
    }
    return p;
}

// Inserts a new partition record and returns its UUID as text. The UUID is made here and not taken
// from the caller, and every check runs before the insert, so a refused request leaves the
// database as it was.
char* i_ResourceManager_i::AddPartition(const tlx::i_Partition_t& a_part)
{
    rm_OP_ID_m(AddPartition);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string name = rm_PartName(a_part.partitionName.in(), "partition name");
            // The converted text is dropped, as the call is made for the length check alone. The
            // password is assigned to the record further down.
            rm_CheckNemlockPasswd(rm_CatText(a_part.nemlockPasswd.in(), "media-lock password"));
            const time_t now = time(nullptr);
            rm_Partition p; // comes with a new UUID of its own
            p.migIdCount = 0;
            p.migIdTime = static_cast<int32_t>(now);
            p.partitionName = name;
            p.status = static_cast<int32_t>(a_part.status);
            p.fsHost = rm_CatText(a_part.fsHost.in(), "file-system host");
            p.fsMountpoint = rm_CatText(a_part.fsMountpoint.in(), "mount point");
            p.fsID = rm_CatText(a_part.fsID.in(), "file-system identifier");
            p.options = static_cast<int32_t>(a_part.options);
            p.maxRecoveredFileID = static_cast<int32_t>(a_part.maxRecoveredFileID);
            p.nemlockPasswd = a_part.nemlockPasswd.in();
            p.nemlockArchEnable = a_part.nemlockArchEnable;
            p.archiveKey = rm_CatText(a_part.archiveKey.in(), "archive key");
            // The record carries its UUID in binary and as text. Deriving the text from the binary
            // form keeps the two in step, and the same text is the return value.
            p.partitionUUIDString = p.partUUID.ToString();
            log_DBG_m(dbg_LOW,
                      "AddPartition: " << name << ", Enable:" << (p.nemlockArchEnable ? 1 : 0));
            dbo_InsertPartition op(p, *m_DBThread);
            op.Execute();
            // The receiver of a CORBA string result frees it, so it has to be a duplicate and not
            // the record's own buffer.
            return CORBA::string_dup(p.partitionUUIDString.c_str());
        });
}

// The lambda checks the input and then supplies the arguments of the database operation, so a bad
// name or password throws before the operation has anything to work with.
void i_ResourceManager_i::AddPartitionTemplate(tlx::i_Partition_t& a_partition)
{
    rm_OP_ID_m(AddPartitionTemplate);
    rm_CatChange<dbo_AddPartitionTemplate>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // The returned name is not needed, as the call is there to throw on an invalid one.
            rm_PartName(a_partition.partitionName.in(), "partition name");
            rm_CheckNemlockPasswd(
                rm_CatText(a_partition.nemlockPasswd.in(), "media-lock password"));
            log_DBG_m(dbg_LOW, "Adding Partition template:\n"
                                   << ipc_Log::LogPartition(a_partition));
            // std::tie passes a reference, so the operation gets the caller's own structure and
            // not a copy of it.
            return std::tie(a_partition);
        });
}

// Hands the operation a record in which only the name is filled in.
void i_ResourceManager_i::RemovePartition(const char* a_partName)
{
    rm_OP_ID_m(RemovePartition);
    rm_CatChange<dbo_RemovePartition>(s_fnID_, *m_DBThread,
                                      [&]
                                      {
                                          // A new record comes with a fresh UUID, which matches no
                                          // stored partition. The name is the only usable key in
                                          // it.
                                          rm_Partition p;
                                          p.partitionName =
                                              rm_CatText(a_partName, "partition name");
                                          // make_tuple copies the record. A reference made with
                                          // std::tie would dangle as soon as the lambda returns.
                                          return std::make_tuple(p);
                                      });
}

// Brings the stored record and the system state in line with the partition's configuration file.
// The file is read before the record is changed, so an unreadable file raises an error and leaves
// the record alone. The argument finds the file, while the name inside the file selects the
// record.
void i_ResourceManager_i::UpdatePartition(const char* a_partName)
{
    rm_OP_ID_m(UpdatePartition);
    ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string fileName = rm_PartName(a_partName, "partition name");
            cmn_Path path;
            const cfg_PMCfg cfg = ReadPartCfg(fileName, path);
            log_DBG_m(dbg_DETAIL, " file name: " << path);
            // This name comes from the file's content and has not been through rm_PartName, so it
            // needs its own check.
            rm_CheckPartName(cfg.name, "configured partition name");
            const int32_t options = ConfiguredOptions(cfg);
            rm_ChangePartition(
                m_partLocks, *m_DBThread, cfg.name, false,
                [&](rm_Partition& a_rec)
                {
                    bool enabled = cfg.nemlockEnable;
                    std::string pwd = cfg.nemlockPasswd;
                    // Password and enable flag are taken as a pair. When the file gives no
                    // password, its enable flag is ignored too: a file that says enabled, with a
                    // record that says disabled, ends up disabled with the stored password.
                    if (pwd.empty())
                    {
                        enabled = a_rec.nemlockArchEnable;
                        pwd = a_rec.nemlockPasswd;
                    }
                    // Done after the choice, so the limit holds for whichever source supplied the
                    // password.
                    rm_CheckNemlockPasswd(pwd);
                    // A status step that fails before a key is derived keeps the stored checksum.
                    uint32_t checksum = static_cast<uint32_t>(a_rec.nemlockKeyChecksum);
                    try
                    {
                        rm_PartitionStatus st = BuildStatus(cfg, enabled, pwd, m_queue.Host());
                        // The checksum is replaced only when this call returns. If UpdatePM fails
                        // after that, the new checksum is still written to the record below.
                        checksum = st.genNemlockKey();
                        // The options go into the status record as well as into the stored one, so
                        // the system state and the database agree.
                        st.GetPartitionRecord().options = options;
                        log_DBG_m(dbg_NORM, " parsed of cfg of partition: " << cfg.name);
                        m_queue.m_SysState.UpdatePM(st);
                        log_DBG_m(dbg_NORM,
                                  " added partition: " << st.GetPartName() << " to systemstate");
                    }
                    catch (const zyn_Error& e)
                    {
                        log_ERR_ID_m(s_fnID_, log_WARNING, e);
                        // A checksum mismatch leaves before any field of the record is assigned.
                        // Other errors of this type are logged, and the configuration values are
                        // stored all the same.
                        if (e.GetError() == ie_RMDB_NL_CHKSUM_FAIL)
                        {
                            throw;
                        }
                    }
                    if (cfg.clients.empty())
                    {
                        log_ERR_ID_m(s_fnID_, log_WARNING,
                                     "Configuration of partition "
                                         << cfg.name
                                         << " lists no client: file-system host and "
                                            "identifier kept.");
                    }
                    else
                    {
                        // Host and identifier come from the first client alone; further clients in
                        // the list are not looked at.
                        a_rec.fsHost = cfg.clients.front().host;
                        a_rec.fsID = cfg.clients.front().fsID;
                    }
                    a_rec.fsMountpoint = "NYI";
                    a_rec.options = options;
                    a_rec.nemlockPasswd = pwd;
                    a_rec.nemlockArchEnable = enabled;
                    a_rec.nemlockKeyChecksum = static_cast<int32_t>(checksum);
                    return true;
                });
        });
}

// Turns a template into a partition in two steps: the template's record gets the new name and an
// active status, then UpdatePartition fills it from the configuration of that name.
void i_ResourceManager_i::UpdatePartTemplate(const char* a_templateName,
                                             const char* a_partitionName)
{
    rm_OP_ID_m(UpdatePartTemplate);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string tmpl = rm_CatText(a_templateName, "template name");
                         const std::string name = rm_PartName(a_partitionName, "partition name");
                         rm_ChangePartition(m_partLocks, *m_DBThread, tmpl, false,
                                            [&](rm_Partition& a_rec)
                                            {
                                                a_rec.partitionName = name;
                                                uint32_t st = static_cast<uint32_t>(a_rec.status);
                                                // With the auto-created bit gone, RegisterPartition
                                                // reads the configuration file for this partition. A
                                                // status of 0x10 becomes 0x1.
                                                st &= ~(c_statusActive | c_statusAutoCreated);
                                                a_rec.status =
                                                    static_cast<int32_t>(st | c_statusActive);
                                                return true;
                                            });
                         // This has to follow the rename, because UpdatePartition looks the record
                         // up by name. It goes through the partition locks itself, so it is called
                         // after the first change has finished and not from within its lambda.
                         UpdatePartition(name.c_str());
                     });
}

// Reads the record by name and returns a new structure, which passes to the ORB to be freed. An
// unknown name is reported as whatever error the read raises, not as an empty result.
tlx::i_Partition_t* i_ResourceManager_i::SelectPartition(const char* a_partName)
{
    rm_OP_ID_m(SelectPartition);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const rm_Partition p = rm_ReadPartition(
                                    *m_DBThread, rm_CatText(a_partName, "partition name"), false);
                                return new tlx::i_Partition_t(p.Convert2Corba());
                            });
}

// Same as SelectPartition, but the last argument of the read makes the text count as a UUID.
tlx::i_Partition_t* i_ResourceManager_i::SelectPartitionByUUID(const char* a_partUuid)
{
    rm_OP_ID_m(SelectPartitionByUUID);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const rm_Partition p = rm_ReadPartition(
                                    *m_DBThread, rm_CatText(a_partUuid, "partition UUID"), true);
                                return new tlx::i_Partition_t(p.Convert2Corba());
                            });
}

// The operation needs no key, hence the empty tuple; rm_CatSelect builds the sequence that is
// returned.
tlx::i_PartSeq_t* i_ResourceManager_i::SelectAllPartition()
{
    rm_OP_ID_m(SelectAllPartition);
    return rm_CatSelect<dbo_SelectAllPartition, tlx::i_PartSeq_t>(
        s_fnID_, *m_DBThread,
        []
        {
            log_DBG_m(dbg_LOW, "Select All Partition");
            return std::make_tuple();
        });
}

// Finds the partition that owns a medium. Not finding one is a normal answer here: the caller gets
// a blank structure with a_success false. Callers have to test the flag, since the result alone is
// never null.
tlx::i_Partition_t* i_ResourceManager_i::RMSelectPartitionByMediaSN(const char* a_mediaSerialNum,
                                                                    CORBA::Boolean& a_success)
{
    rm_OP_ID_m(RMSelectPartitionByMediaSN);
    // Set before the frame starts, so the flag is defined on every way out, including an
    // exception.
    a_success = false;
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // Made up front because a CORBA operation must not return a null
                                // structure. The unique_ptr frees it if a later step throws, and
                                // release() hands it over on the two normal exits.
                                std::unique_ptr<tlx::i_Partition_t> result(
                                    new tlx::i_Partition_t(rm_Partition().Convert2Corba()));
                                // A new record brings a fresh UUID with it. Blanking the text
                                // keeps the caller from taking it for the UUID of a real
                                // partition.
                                result->partitionUUIDString = CORBA::string_dup("");
                                const std::string sn =
                                    rm_CatText(a_mediaSerialNum, "serial number");
                                rm_Partition p;
                                try
                                {
                                    dbo_SelectPartitionByMediaSN op(sn, p, *m_DBThread);
                                    op.Execute();
                                }
                                catch (const zyn_DBException& e)
                                {
                                    // Only "no partition owns that medium" is an answer; other
                                    // failures are raised.
                                    if (e.GetError() != rmdb_NOT_FOUND)
                                    {
                                        throw;
                                    }
                                    return result.release();
                                }
                                *result = p.Convert2Corba();
                                // Set only after the record has been read and converted, so true
                                // means the result is complete.
                                a_success = true;
                                return result.release();
                            });
}

// Enters a partition into the queue's state and returns its UUID. It builds the status from the
// configuration file where there is one, derives the key, and only then updates the queue. The
// database record must exist already, as the read comes first and raises its error.
char* i_ResourceManager_i::RegisterPartition(const char* a_partName)
{
    rm_OP_ID_m(RegisterPartition);
    return ipc_ServantFrame(
        s_fnID_,
        [&]
        {
            const std::string name = rm_PartName(a_partName, "partition name");
            const rm_Partition rec = rm_ReadPartition(*m_DBThread, name, false);
            cfg_PMCfg cfg;
            // An auto-created partition is registered without reading a file. The configuration
            // keeps its defaults apart from the name, and the stored password is used when those
            // defaults hold none.
            if ((static_cast<uint32_t>(rec.status) & c_statusAutoCreated) != 0)
            {
                log_DBG_m(dbg_NORM, "Detected autocreated partition: " << name);
                cfg.name = name;
            }
            else
            {
                cmn_Path path;
                // A missing or broken file does not prevent registration. ReadPartCfg throws
                // before the assignment takes place, so the configuration is still at its defaults
                // and has no name. UpdatePartition, in contrast, raises the same failure.
                try
                {
                    cfg = ReadPartCfg(name, path);
                    log_DBG_m(dbg_DETAIL, "File name: " << path);
                }
                catch (const zyn_Exception& e)
                {
                    log_ERR_ID_m(s_fnID_, log_ERROR, e);
                }
                if (cfg.name.empty())
                {
                    // No readable configuration: the partition registers under its own name.
                    cfg.name = name;
                }
                // The name may have come from the file, which rm_PartName did not see.
                rm_CheckPartName(cfg.name, "configured partition name");
            }
            bool enabled = cfg.nemlockEnable;
            std::string pwd = cfg.nemlockPasswd;
            // The same pairing as in UpdatePartition: without a configured password, both the
            // stored password and the stored enable flag apply. The two places have to stay alike,
            // or registering and updating would derive from different input.
            if (pwd.empty())
            {
                enabled = rec.nemlockArchEnable;
                pwd = rec.nemlockPasswd;
            }
            rm_PartitionStatus st = BuildStatus(cfg, enabled, pwd, m_queue.Host());
            // Errors are not caught here, unlike in UpdatePartition. A failed derivation or a
            // checksum mismatch therefore ends the call before the partition reaches the queue.
            st.genNemlockKey();
            // Configured options are added to those of the loaded record: 0x4 stored and 0x1
            // configured give 0x5. UpdatePartition replaces them, so an option removed from the
            // file disappears only there.
            st.GetPartitionRecord().options |= ConfiguredOptions(cfg);
            const std::string uuid = st.GetPartUUID().ToString();
            log_DBG_m(dbg_NORM, " Found Partition with Name: " << name << " and UUID: " << uuid);
            m_queue.UpdatePM(st);
            log_DBG_m(dbg_NORM, " added partition: " << name << " to systemstate");
            st.LogCurrentState();
            return CORBA::string_dup(uuid.c_str());
        });
}

// Works on the system state by name. This method changes no database record itself, so it is not
// the counterpart of AddPartition but of RegisterPartition.
void i_ResourceManager_i::UnRegisterPartition(const char* a_partName)
{
    rm_OP_ID_m(UnRegisterPartition);
    ipc_ServantFrame(
        s_fnID_,
        [&] { m_queue.m_SysState.UnRegisterPM(rm_CatText(a_partName, "partition name")); });
}

// Sets status bits and keeps active and inactive apart. Setting 0x2 on 0x1 gives 0x2, and setting
// 0x1 on 0x12 gives 0x11, so the auto-created bit survives.
void i_ResourceManager_i::PartitionStatusSet(const char* a_partName, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(PartitionStatusSet);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Filled in by the lambda and read after the change is through, so the
                         // pool monitor is not started while the record is still being changed.
                         bool wake = false;
                         rm_ChangePartition(m_partLocks, *m_DBThread,
                                            rm_CatText(a_partName, "partition name"), false,
                                            [&](rm_Partition& a_rec)
                                            {
                                                uint32_t s = static_cast<uint32_t>(a_rec.status);
                                                // One requested bit that is already set is enough to
                                                // leave the record alone. Repeating a call therefore
                                                // changes nothing and does not wake the pool
                                                // monitor.
                                                if ((s & a_status) != 0)
                                                {
                                                    return false;
                                                }
                                                if ((a_status & c_statusInactive) &&
                                                    (s & c_statusActive))
                                                {
                                                    s &= ~c_statusActive;
                                                }
                                                else if (a_status & c_statusActive)
                                                {
                                                    // Evaluated before the inactive bit is dropped. Only
                                                    // a partition with no status bit at all wakes the
                                                    // monitor when it becomes active; one that returns
                                                    // from inactive, 0x2 to 0x1, does not.
                                                    wake = s == 0;
                                                    s &= ~c_statusInactive;
                                                }
                                                a_rec.status = static_cast<int32_t>(s | a_status);
                                                return true;
                                            });
                         if (wake)
                         {
                             log_DBG_m(dbg_NORM, "Triggering pool monitor.");
                             // Runs once the new status has been dealt with, as a follow-up apart
                             // from the change itself.
                             rm_CatFollowUp("Pool monitor not woken", [&] { CheckFreeMedia(0); });
                         }
                     });
}

// Clears status bits and sets the opposite one of the active and inactive pair. Clearing 0x1 on
// 0x1 gives 0x2, and clearing 0x2 on 0x12 gives 0x11.
void i_ResourceManager_i::PartitionStatusClear(const char* a_partName, tlx::i_Status_t a_status)
{
    rm_OP_ID_m(PartitionStatusClear);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         rm_ChangePartition(m_partLocks, *m_DBThread,
                                            rm_CatText(a_partName, "partition name"), false,
                                            [&](rm_Partition& a_rec)
                                            {
                                                uint32_t s = static_cast<uint32_t>(a_rec.status);
                                                // All requested bits have to be set, otherwise
                                                // nothing is cleared: asking for 0x3 on a status of
                                                // 0x1 leaves it at 0x1.
                                                if ((s & a_status) != a_status)
                                                {
                                                    return false;
                                                }
                                                s &= ~a_status;
                                                // With no other bit left, the status stays 0 and
                                                // does not become active: clearing 0x2 on 0x2 gives
                                                // 0. That is the state from which PartitionStatusSet
                                                // wakes the pool monitor.
                                                if ((a_status & c_statusInactive) && s != 0)
                                                {
                                                    s |= c_statusActive;
                                                }
                                                else if (a_status & c_statusActive)
                                                {
                                                    s |= c_statusInactive;
                                                }
                                                a_rec.status = static_cast<int32_t>(s);
                                                return true;
                                            });
                     });
}

// The operation works on the generator shared by all calls on this object and puts the number into
// the local variable by reference. The variable is read only after Execute has returned without an
// exception.
tlx::i_JobID_t i_ResourceManager_i::GetNewJobID()
{
    rm_OP_ID_m(GetNewJobID);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                uint64_t id = 0;
                                dbo_NewJobIdGen op(m_jobIdGen, id, *m_DBThread);
                                op.Execute();
                                return static_cast<tlx::i_JobID_t>(id);
                            });
}

// Migration identifiers are handed out by the system state, unlike job identifiers, for which this
// class runs a database operation of its own.
tlx::i_MigID_t i_ResourceManager_i::GetNewMigId(const char* a_partName)
{
    rm_OP_ID_m(GetNewMigId);
    return ipc_ServantFrame(
        s_fnID_,
        [&] { return m_queue.m_SysState.GetNewMigID(rm_CatText(a_partName, "partition name")); });
}

// Overwrites the stored value without comparing, so a lower number replaces a higher one. A caller
// that wants a maximum has to work it out first.
void i_ResourceManager_i::MaxRecoveredFileIdSet(const char* a_partName, CORBA::Long a_fileID)
{
    rm_OP_ID_m(MaxRecoveredFileIdSet);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         rm_ChangePartition(m_partLocks, *m_DBThread,
                                            rm_CatText(a_partName, "partition name"), false,
                                            [&](rm_Partition& a_rec)
                                            {
                                                a_rec.maxRecoveredFileID = a_fileID;
                                                return true;
                                            });
                     });
}

// Returns the exclusions of one partition. The text goes to the operation as it is, without being
// parsed as a UUID here.
tlx::i_MigExclusionList_t*
i_ResourceManager_i::SelectMigExclusionByPartitionUuid(const char* a_partUuid)
{
    rm_OP_ID_m(SelectMigExclusionByPartitionUuid);
    return rm_CatSelect<dbo_SelectMigExclusionByPartUuid, tlx::i_MigExclusionList_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string uuid = rm_CatText(a_partUuid, "partition UUID");
            log_DBG_m(dbg_DETAIL, "a_partUuid: " << uuid);
            // The tuple holds a copy of the string, which outlives the local variable.
            return std::make_tuple(uuid);
        });
}

namespace
{

// Builds the trace text shared by adding and updating. The index is left out, and
// UpdateMigExclusion puts it in front itself.
std::string ExclusionText(const tlx::i_MigExclusion_t& a_e)
{
    std::ostringstream s;
    s << "partitionUUID: " << rm_CatText(a_e.partitionUUID.in(), "partition UUID")
      << ", parent: " << rm_CatText(a_e.parent.in(), "parent")
      << ", pattern: " << rm_CatText(a_e.pattern.in(), "pattern")
      << ", isFile: " << (a_e.isFile ? 1 : 0) << ", isRecursive: " << (a_e.isRecursive ? 1 : 0);
    return s.str();
}

} // namespace

// Has two ways to report: an exception from Execute goes through the frame, while the returned
// flag is what the operation wrote into its reference argument.
CORBA::Boolean i_ResourceManager_i::AddMigExclusion(const tlx::i_MigExclusion_t& a_migExclusion)
{
    rm_OP_ID_m(AddMigExclusion);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_DETAIL, ExclusionText(a_migExclusion));
                                // Starts as false, so an operation that does not set it is
                                // reported as not done.
                                bool done = false;
                                dbo_AddMigExclusion op(a_migExclusion, *m_DBThread, done);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(done);
                            });
}

// Works like AddMigExclusion, but traces the index of the exclusion too. The whole structure is
// handed over, so a caller should fill in every field and not just the changed ones.
CORBA::Boolean i_ResourceManager_i::UpdateMigExclusion(const tlx::i_MigExclusion_t& a_migExclusion)
{
    rm_OP_ID_m(UpdateMigExclusion);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_DETAIL, "idx: " << a_migExclusion.idx << ", "
                                                              << ExclusionText(a_migExclusion));
                                bool done = false;
                                dbo_UpdateMigExclusion op(a_migExclusion, *m_DBThread, done);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(done);
                            });
}

// Needs only the index, with no partition named. As with the other two, a false result comes
// without an exception, so the caller has to look at it.
CORBA::Boolean i_ResourceManager_i::RemoveMigExclusion(tlx::i_Index_t a_idx)
{
    rm_OP_ID_m(RemoveMigExclusion);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_DETAIL, "idx: " << a_idx);
                                bool done = false;
                                dbo_RemoveMigExclusion op(a_idx, *m_DBThread, done);
                                op.Execute();
                                return static_cast<CORBA::Boolean>(done);
                            });
}
