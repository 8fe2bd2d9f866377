/*
 * Moves configuration data between typed C++ fields and the parsed group tree of a pf_File. The
 * system, library, drive and partition records name their keys once in a Visit function, and that
 * one list serves both directions: Refresh passes it a cfg_io::Reader, Revert a cfg_io::Writer.
 * The header goes through ReadHeader or WriteHeader before the fields. Lists of small structs are
 * kept as repeated groups outside Visit. The library role file is only read, and its constructor
 * checks both lists before it fills them.
 */
#include "cfg_records.h"

namespace
{

// Reads a record whose fields a Visit function lists, with the file header.
template <class R> void RefreshRecord(R& a_rec, const pf_File& a_file)
{
    cfg_io::Reader r(a_file.Root(), a_file.Origin());
    R::Visit(r, a_rec);
}

// The record is const here, so Visit deduces S as a const type. A Visit body must therefore only
// hand members to the visitor and never assign to them, or Revert stops compiling.
template <class R> void RevertRecord(const R& a_rec, pf_File& a_file)
{
    cfg_io::Writer w(a_file.Root());
    R::Visit(w, a_rec);
}

// Lists of small records are kept as repeated groups of one name.
template <class E, class F>
std::vector<E> ReadGroups(const pf_File& a_file, const char* a_name, F a_fields)
{
    std::vector<E> out;
    for (const pf_Group* g : a_file.Root().Groups(a_name))
    {
        // A fresh element per group keeps a value read from one group from leaking into the next.
        E e;
        cfg_io::Reader r(*g, a_file.Origin());
        a_fields(r, e);
        out.push_back(e);
    }
    return out;
}

template <class E, class F>
void WriteGroups(pf_File& a_file, const char* a_name, const std::vector<E>& a_list, F a_fields)
{
    // Dropping the old groups first keeps removed elements from staying in the file and repeated
    // writes from adding duplicates. Whole groups go, so keys in them that a_fields doesn't list
    // are lost. With two groups in the file and three elements in a_list, three groups remain, in
    // list order.
    a_file.Root().RemoveGroups(a_name);
    for (const E& e : a_list)
    {
        // AddGroup returns a reference into the root's vector of groups, which the next AddGroup
        // may move, so each writer is finished before another group is added.
        cfg_io::Writer w(a_file.Root().AddGroup(a_name));
        a_fields(w, e);
    }
}

// H is cfg_RMHost when reading and const cfg_RMHost when writing, so one key list serves both
// lambdas of cfg_RMDrive.
template <class V, class H> void HostFields(V& a_v, H& a_h)
{
    a_v("name", a_h.name);
    a_v("control_device", a_h.controlDevice);
}

template <class V, class C> void ClientFields(V& a_v, C& a_c)
{
    a_v("host", a_c.host);
    a_v("fs_id", a_c.fsID);
    a_v("type", a_c.type);
}

} // namespace

// The order of lines matters, because a key belongs to the Group call before it: max_admin stands
// under drives and again under cloud, and moving one across a Group call would tie it to the wrong
// setting. The quoted keys are the file format, so members can be renamed freely but keys can't.
template <class V, class S> void cfg_Server::Visit(V& a_v, S& a_s)
{
    a_v.Group("queue");
    a_v("alloc_threshold", a_s.allocThreshold);
    a_v("time_step", a_s.timeStep);
    a_v("phase_factor", a_s.phaseFactor);
    a_v.Group("drives");
    a_v("max_recall", a_s.maxDrivesRecall);
    a_v("max_migration", a_s.maxDrivesMigration);
    a_v("max_admin", a_s.maxDrivesAdmin);
    a_v("max_recovery", a_s.maxDrivesRecovery);
    a_v("max_maint", a_s.maxDrivesMaint);
    a_v("reserved_recall", a_s.resDrivesRecall);
    a_v.Group("priorities");
    a_v("admin", a_s.prioAdmin);
    a_v("init", a_s.prioInit);
    a_v("resync", a_s.prioResync);
    a_v("scan", a_s.prioScan);
    a_v("backup", a_s.prioBackup);
    a_v.Group("health");
    a_v("omm_retention_time", a_s.ommRetentionTime);
    a_v("max_drive_power_ratio", a_s.maxDrivePowerRatio);
    a_v("max_medium_read_retry_rate", a_s.maxMedReadRetryRate);
    a_v("max_medium_write_reloc_rate", a_s.maxMedWriteRelocRate);
    a_v("critical_drive_temperature", a_s.criticalDriveTemp);
    a_v.Group("cloud");
    a_v("max_migrations", a_s.maxCloudMigrations);
    a_v("max_recalls", a_s.maxCloudRecalls);
    a_v("max_admin", a_s.maxCloudAdmin);
    a_v.Group("pools");
    a_v("pool_per_library", a_s.poolPerLibrary);
    a_v("min_scratch_pool_size", a_s.minScratchPoolSize);
    a_v.Group("media_lock");
    a_v("enabled", a_s.nemlockEnable);
    a_v("password", a_s.nemlockPasswd);
    a_v("scrambler_key", a_s.nemlockScramblerKey);
    a_v("mix_table", a_s.nemlockMixTable);
}

cfg_Server::cfg_Server()
{
    m_fileType = cft_SYSTEM;
}

// Delegating to the default constructor sets m_fileType before Refresh runs.
cfg_Server::cfg_Server(const pf_File& a_file) : cfg_Server()
{
    Refresh(a_file);
}

void cfg_Server::Refresh(const pf_File& a_file)
{
    ReadHeader(a_file);
    RefreshRecord(*this, a_file);
}

// Works on the parsed tree; storing the result takes a later pf_File::Write or
// cfg_Repository::UploadCfg.
void cfg_Server::Revert(pf_File& a_file, const std::string& a_user) const
{
    WriteHeader(a_file, a_user);
    RevertRecord(*this, a_file);
}

// Without a Group call these keys stay at the root. The member's type decides which visitor
// overload handles a key: capabilities is a list of strings here but a list of integers in
// cfg_RMDrive.
template <class V, class S> void cfg_RMLibrary::Visit(V& a_v, S& a_s)
{
    a_v("name", a_s.name);
    a_v("host", a_s.host);
    a_v("control_device", a_s.controlDevice);
    a_v("ip_address", a_s.IPAddress);
    a_v("library_type", a_s.libType);
    a_v("media_family", a_s.mediaFamily);
    a_v("capabilities", a_s.capabilities);
    a_v("options", a_s.options);
    a_v("slots", a_s.slots);
    a_v("mail_slots", a_s.mailSlots);
    a_v("audit_time", a_s.auditTime);
    a_v("media_access_time", a_s.mediaAccessTime);
    a_v("media_exchange_time", a_s.mediaExchangeTime);
}

cfg_RMLibrary::cfg_RMLibrary()
{
    m_fileType = cft_LIBRARY;
}

void cfg_RMLibrary::Refresh(const pf_File& a_file)
{
    ReadHeader(a_file);
    RefreshRecord(*this, a_file);
}

void cfg_RMLibrary::Revert(pf_File& a_file, const std::string& a_user) const
{
    WriteHeader(a_file, a_user);
    RevertRecord(*this, a_file);
}

template <class V, class S> void cfg_RMDrive::Visit(V& a_v, S& a_s)
{
    a_v("name", a_s.name);
    a_v("library", a_s.library);
    a_v("media_family", a_s.mediaFamily);
    a_v("drive_index", a_s.driveIndex);
    a_v("capabilities", a_s.capabilities);
}

cfg_RMDrive::cfg_RMDrive()
{
    m_fileType = cft_DRIVE;
}

void cfg_RMDrive::Refresh(const pf_File& a_file)
{
    ReadHeader(a_file);
    RefreshRecord(*this, a_file);
    // Visit doesn't cover the hosts. The assignment replaces the former list, so a file without
    // host groups leaves it empty.
    hosts = ReadGroups<cfg_RMHost>(a_file, "host", [](auto& v, auto& h) { HostFields(v, h); });
}

void cfg_RMDrive::Revert(pf_File& a_file, const std::string& a_user) const
{
    WriteHeader(a_file, a_user);
    RevertRecord(*this, a_file);
    WriteGroups(a_file, "host", hosts, [](auto& v, const auto& h) { HostFields(v, h); });
}

// Root keys must come before the first Group call. The same short key then recurs per group:
// recall is maxDrivesRecall under max_drives, resDrivesRecall under reserved_drives and
// recallPriority under priorities.
template <class V, class S> void cfg_PMCfg::Visit(V& a_v, S& a_s)
{
    a_v("name", a_s.name);
    a_v("max_jobs", a_s.maxNumJobs);
    a_v("options", a_s.options);
    a_v.Group("max_drives");
    a_v("total", a_s.maxDrives);
    a_v("recall", a_s.maxDrivesRecall);
    a_v("migration", a_s.maxDrivesMig);
    a_v("reorg", a_s.maxDrivesReorg);
    a_v("recovery", a_s.maxDrivesRecovery);
    a_v("maint", a_s.maxDrivesMaint);
    a_v.Group("reserved_drives");
    a_v("total", a_s.resDrives);
    a_v("recall", a_s.resDrivesRecall);
    a_v("migration", a_s.resDrivesMig);
    a_v("reorg", a_s.resDrivesReorg);
    a_v("recovery", a_s.resDrivesRecovery);
    a_v("maint", a_s.resDrivesMaint);
    a_v.Group("priorities");
    a_v("partition", a_s.partitionPriority);
    a_v("migration", a_s.migrationPriority);
    a_v("migration_copy", a_s.migCopyPriority);
    a_v("recall", a_s.recallPriority);
    a_v("reorg", a_s.reorgPriority);
    a_v("recovery", a_s.recoveryPriority);
    a_v("maint", a_s.maintPriority);
    a_v.Group("media_lock");
    a_v("enabled", a_s.nemlockEnable);
    a_v("password", a_s.nemlockPasswd);
}

cfg_PMCfg::cfg_PMCfg()
{
    m_fileType = cft_PARTITION;
}

void cfg_PMCfg::Refresh(const pf_File& a_file)
{
    ReadHeader(a_file);
    RefreshRecord(*this, a_file);
    clients =
        ReadGroups<cfg_PMClient>(a_file, "client", [](auto& v, auto& c) { ClientFields(v, c); });
}

void cfg_PMCfg::Revert(pf_File& a_file, const std::string& a_user) const
{
    WriteHeader(a_file, a_user);
    RevertRecord(*this, a_file);
    // An empty client list leaves no client group in the file.
    WriteGroups(a_file, "client", clients, [](auto& v, const auto& c) { ClientFields(v, c); });
}

cfg_LibraryFile::cfg_LibraryFile(const pf_File& a_file)
{
    auto fields = [](auto& v, cfg_LibEntry& e)
    {
        v("vendor_id", e.vendorID);
        v("product_id", e.productID);
    };
    for (const char* list : {"host", "overflow"})
    {
        // Groups and entries are stored apart, so one name can occur as both and each has to be
        // looked up.
        auto groups = a_file.Root().Groups(list);
        // "host =" (an entry without values) is a list with no candidates.
        const pf_Entry* none = a_file.Root().Find(list);
        // "host =" without groups passes and gives an empty list; "host = x" fails, and so does
        // "host =" next to a host group, since it would say both empty and filled.
        if (none && (!none->values.empty() || !groups.empty()))
        {
            pf_RaiseError(pf_PARSER_ERROR, a_file.Origin() + ", line " +
                                               std::to_string(none->line) + ": '" + list +
                                               "' is a list of groups or empty ('" + list + " =')");
        }
        if (groups.empty() && !none)
        {
            pf_RaiseError(pf_PARSER_ERROR, a_file.Origin() + ": no '" + list + "' list");
        }
        for (const pf_Group* g : groups)
        {
            // Checked before ReadGroups so that the message can name the line of the incomplete
            // group.
            if (!g->Find("vendor_id") || !g->Find("product_id"))
            {
                pf_RaiseError(pf_PARSER_ERROR, a_file.Origin() + ", line " +
                                                   std::to_string(g->Line()) + ": '" + list +
                                                   "' entry needs vendor_id and product_id");
            }
        }
        std::vector<cfg_LibEntry> entries = ReadGroups<cfg_LibEntry>(a_file, list, fields);
        (std::string(list) == "host" ? hostList : overflowList) = entries;
    }
}
