// Partitions, partition templates, migration exclusions, cloud providers and volumes.
#include <ctime>

#include "rm_maps.h"
#include "rmdb.h"

using namespace rm_map;

namespace rm_map
{

// Migration-id fields are read here but only ever advanced by AdvanceMigId.
template <> struct rm_Map<rm_Partition>
{
    static constexpr const char* table = "partition";
    static constexpr const char* view = "partition";
    static constexpr const char* key = "part_key";
    // One list serves both directions: Binder, Reader and WrittenCols all work from it, so a
    // column is added in this place alone. The uuid stands first because the secrets further down
    // take it as an argument, and on reading it has to be filled by then.
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v("uuid", r.partitionUUIDString);
        v("name", r.partitionName);
        v("options", r.options);
        v("fs_host", r.fsHost);
        v("fs_mountpoint", r.fsMountpoint);
        // Declared with View so that these two stay out of the general INSERT and UPDATE. As
        // ordinary columns they would let dbo_UpdatePartition write an old pair over a newer one.
        v.View("mig_id_time", r.migIdTime);
        v.View("mig_id_count", r.migIdCount);
        v("status", r.status);
        v("fs_id", r.fsID);
        v("max_recovered_file_id", r.maxRecoveredFileID);
        v.Secret(table, "nemlock_passwd", r.nemlockPasswd, r.partitionUUIDString);
        v("nemlock_arch_enable", r.nemlockArchEnable);
        v("nemlock_key_checksum", r.nemlockKeyChecksum);
        v.Secret(table, "archive_key", r.archiveKey, r.partitionUUIDString);
    }
};

} // namespace rm_map

namespace
{

// Moves the stored (time, count) forward to the given pair, never back.
void AdvanceMigId(rm_SqlDB& a_db, const std::string& a_uuid, int64_t a_time, int64_t a_count)
{
    // Compares time first and count second, in one statement in which both assignments see the old
    // row. From a stored (100, 7), the pair (100, 5) changes nothing, (100, 9) gives (100, 9),
    // (101, 0) gives (101, 0) and (99, 50) changes nothing. An unknown uuid is not reported, so
    // callers make sure the row exists.
    rm_Stmt(a_db,
            "UPDATE partition SET "
            "mig_id_count = CASE WHEN :t > mig_id_time OR (:t = mig_id_time AND :c > mig_id_count) "
            "  THEN :c ELSE mig_id_count END, "
            "mig_id_time = MAX(mig_id_time, :t) WHERE uuid = :u")
        .Bind(":t", a_time)
        .Bind(":c", a_count)
        .Bind(":u", a_uuid)
        .Run();
}

// The condition in a_where has to name its parameter :v, since that is the one bound here.
void ReadPartition(rm_SqlDB& a_db, const char* a_where, const std::string& a_value,
                   rm_Partition& a_out, const std::string& a_what)
{
    SelectOrFail(a_db, a_where, ByText(":v", a_value), a_out, a_what);
    // These fields have no column of their own and are derived after the read: the UUID from its
    // text, and the generator's last pair from the stored one, so that it carries on from there.
    a_out.partUUID.TryParse(a_out.partitionUUIDString);
    a_out.m_migIdGen.lastTime = static_cast<uint32_t>(a_out.migIdTime);
    a_out.m_migIdGen.lastCount = static_cast<uint32_t>(a_out.migIdCount);
}

// The text form takes precedence; the binary UUID is used only when the text is empty.
std::string UuidText(const rm_Partition& a_p)
{
    return a_p.partitionUUIDString.empty() ? a_p.partUUID.ToString() : a_p.partitionUUIDString;
}

} // namespace

namespace
{

// Writes the settled UUID into the record before the insert, because the secrets are bound to it
// and callers read it afterwards. AdvanceMigId must follow the insert: the mapping doesn't write
// the id pair, and before the insert there is no row to update.
void InsertPart(rm_SqlDB& a_db, rm_Partition& a_p)
{
    a_p.partitionUUIDString = UuidText(a_p);
    Insert(a_db, a_p);
    // The fields are 32-bit and signed. Going through uint32_t before widening keeps a value with
    // the top bit set positive: -1 becomes 4294967295 and not -1, which would lose every
    // comparison in AdvanceMigId.
    AdvanceMigId(a_db, a_p.partitionUUIDString, static_cast<uint32_t>(a_p.migIdTime),
                 static_cast<uint32_t>(a_p.migIdCount));
}

} // namespace

void dbo_InsertPartition::Run(rm_SqlDB& a_db)
{
    // Works on a copy, since InsertPart may fill in the UUID text of the record it is given.
    rm_Partition p = Arg<0>();
    InsertPart(a_db, p);
}

void dbo_AddPartitionTemplate::Run(rm_SqlDB& a_db)
{
    // A template is a partition record (the caller marks it 0x10) that UpdatePartTemplate
    // renames into the partition it becomes; its migration ids start now.
    tlx::i_Partition_t& t = Arg<0>();
    rm_Partition p;
    // Without a UUID from the caller, the record keeps the identity it was constructed with, and
    // InsertPart turns that into text.
    if (!Str(t.partitionUUIDString).empty())
    {
        p.partitionUUIDString = Str(t.partitionUUIDString);
    }
    p.partitionName = Str(t.partitionName);
    p.options = static_cast<int32_t>(t.options);
    p.fsHost = Str(t.fsHost);
    p.fsMountpoint = Str(t.fsMountpoint);
    p.migIdTime = static_cast<int32_t>(time(nullptr));
    p.migIdCount = 0;
    p.status = static_cast<int32_t>(t.status);
    p.fsID = Str(t.fsID);
    p.maxRecoveredFileID = static_cast<int32_t>(t.maxRecoveredFileID);
    p.nemlockPasswd = Str(t.nemlockPasswd);
    p.nemlockArchEnable = t.nemlockArchEnable;
    p.archiveKey = Str(t.archiveKey);
    InsertPart(a_db, p);
    // Hands back what was settled here, the UUID and the starting id pair, so the caller's
    // template matches the stored row. The string_dup gives the CORBA member a copy it owns.
    t.partitionUUIDString = CORBA::string_dup(p.partitionUUIDString.c_str());
    t.migIdTime = p.migIdTime;
    t.migIdCount = 0;
}

void dbo_RemovePartition::Run(rm_SqlDB& a_db)
{
    const std::string& name = Arg<0>().partitionName;
    // Pools refer to their partition by UUID, so the name is translated first. An unknown name
    // gives a count of 0 and falls through to the delete, which reports it.
    int64_t pools = Scalar(a_db,
                           "SELECT COUNT(*) FROM media_pool WHERE part_uuid = "
                           "(SELECT uuid FROM partition WHERE name = :n)",
                           ByText(":n", name));
    // Refused as long as pools remain, because their part_uuid would otherwise name a partition
    // that is gone.
    if (pools > 0)
    {
        rmdb_RaiseDBError("Partition " + Quoted(name) + " still has " + std::to_string(pools) +
                          " media pool(s)");
    }
    ChangeOrFail(a_db, "DELETE FROM partition WHERE name = :n", ByText(":n", name),
                 "Partition " + Quoted(name));
}

void dbo_SelectPartition::Run(rm_SqlDB& a_db)
{
    ReadPartition(a_db, "name = :v", Arg<0>(), Arg<1>(), "Partition " + Quoted(Arg<0>()));
}

void dbo_InitPartition::Run(rm_SqlDB& a_db)
{
    ReadPartition(a_db, "name = :v", Arg<0>(), Arg<1>(), "Partition " + Quoted(Arg<0>()));
}

void dbo_SelectPartitionByUuid::Run(rm_SqlDB& a_db)
{
    ReadPartition(a_db, "uuid = :v", Arg<0>(), Arg<1>(), "Partition " + Quoted(Arg<0>()));
}

void dbo_SelectPartitionByMediaSN::Run(rm_SqlDB& a_db)
{
    // Medium -> pool -> partition; a medium outside any partition counts as not found. An empty
    // serial number names no medium (every medium without one has it).
    ReadPartition(
        a_db,
        "uuid = (SELECT p.part_uuid FROM medium m JOIN media_pool p ON p.pool_key = m.pool_key "
        "WHERE m.serial_no = :v AND m.serial_no != '' ORDER BY m.medium_key LIMIT 1)",
        Arg<0>(), Arg<1>(), "Partition of the medium with serial number " + Quoted(Arg<0>()));
}

void dbo_SelectAllPartition::Run(rm_SqlDB& a_db)
{
    std::string sql = SelectSql<rm_Partition>("");
    rm_Stmt st(a_db, sql.c_str());
    std::vector<rm_Partition> parts;
    // The first Step already stands on the first row, hence the do-while: a plain loop that
    // stepped again before reading would drop that row. An empty table skips the block and gives a
    // sequence of length 0.
    if (st.Step())
    {
        Reader r(st);
        do
        {
            rm_Partition p;
            rm_Map<rm_Partition>::Cols(r, p);
            parts.push_back(p);
        } while (st.Step());
    }
    tlx::i_PartSeq_t& out = Arg<0>();
    // The rows are collected first so that the sequence is sized once, when their number is known.
    // Indexing a CORBA sequence doesn't make it grow.
    out.length(static_cast<CORBA::ULong>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i)
    {
        out[static_cast<CORBA::ULong>(i)] = parts[i].Convert2Corba();
    }
}

void dbo_UpdatePartition::Run(rm_SqlDB& a_db)
{
    // Every field by UUID; the migration-id pair only moves forward, so a record read before
    // ids were handed out cannot roll the counter back.
    static const std::string sql = []
    {
        std::string set;
        for (const std::string& c : WrittenCols<rm_Partition>())
        {
            set += (set.empty() ? "" : ", ") + c + " = :" + c;
        }
        return "UPDATE partition SET " + set + " WHERE uuid = :key_";
    }();
    // A copy, because the UUID text is filled in below and the caller's record should stay as it
    // is.
    rm_Partition p = Arg<0>();
    const std::string uuid = UuidText(p);
    p.partitionUUIDString = uuid; // the row identity its secrets are sealed for
    rm_Stmt st(a_db, sql.c_str());
    Binder b(a_db, st);
    rm_Map<rm_Partition>::Cols(b, p);
    // Both parameters get the same UUID, so the update can't change the identity of the row.
    st.Bind(":uuid", uuid).Bind(":key_", uuid);
    // This check has to come before AdvanceMigId, which would pass over a missing row without a
    // word.
    if (st.Run() == 0)
    {
        rmdb_RaiseNotFound("Partition " + Quoted(uuid) + " not found");
    }
    AdvanceMigId(a_db, uuid, static_cast<uint32_t>(p.migIdTime),
                 static_cast<uint32_t>(p.migIdCount));
}

// Migration exclusions: the database numbers the rules (idx); result tells whether a rule
// was added, changed or removed.

void dbo_SelectMigExclusionByPartUuid::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_MigExclusion_t>(a_db, "part_uuid = :u", ByText(":u", Arg<0>()), Arg<1>());
}

void dbo_AddMigExclusion::Run(rm_SqlDB& a_db)
{
    const tlx::i_MigExclusion_t& e = Arg<0>();
    Arg<1>() = false;
    // An unknown partition is answered with false and not with an error, and no rule is stored.
    if (Scalar(a_db, "SELECT COUNT(*) FROM partition WHERE uuid = :u",
               ByText(":u", Str(e.partitionUUID))) == 0)
    {
        return;
    }
    Insert(a_db, e);
    Arg<1>() = true;
}

void dbo_UpdateMigExclusion::Run(rm_SqlDB& a_db)
{
    const tlx::i_MigExclusion_t& e = Arg<0>();
    // The partition is not among the columns, so a rule stays with the partition it was added to,
    // whatever UUID the record carries. An unknown idx changes no row and gives false.
    rm_Stmt st(a_db, "UPDATE mig_exclusion SET parent = :p, pattern = :pt, is_file = :f, "
                     "is_recursive = :r WHERE idx = :i");
    st.Bind(":p", Str(e.parent))
        .Bind(":pt", Str(e.pattern))
        .Bind(":f", e.isFile)
        .Bind(":r", e.isRecursive);
    st.Bind(":i", e.idx);
    Arg<1>() = st.Run() > 0;
}

void dbo_RemoveMigExclusion::Run(rm_SqlDB& a_db)
{
    rm_Stmt st(a_db, "DELETE FROM mig_exclusion WHERE idx = :i");
    st.Bind(":i", Arg<0>());
    Arg<1>() = st.Run() > 0;
}

// Cloud volumes and providers.

void dbo_InsertCloudVolume::Run(rm_SqlDB& a_db)
{
    const tlx::i_CloudVolume_t& v = Arg<0>();
    // Counts rows instead of fetching the key, because 0 is a valid provider key and a fetched 0
    // would look like no row. Provider and pool are both checked before the insert, so a failed
    // check stores nothing.
    if (Scalar(a_db, "SELECT COUNT(*) FROM cloud_provider WHERE cloud_key = :k",
               ByInt(":k", v.providerId)) == 0)
    {
        rmdb_RaiseNotFound("Cloud provider " + std::to_string(v.providerId) + " not found");
    }
    if (Scalar(a_db, "SELECT COUNT(*) FROM media_pool WHERE pool_key = :k",
               ByInt(":k", v.poolKey)) == 0)
    {
        rmdb_RaiseNotFound("Media pool with key " + std::to_string(v.poolKey) + " not found");
    }
    Insert(a_db, v);
}

void dbo_SelectCloudVolume::Run(rm_SqlDB& a_db)
{
    // The key is the second argument here and the record the first, the reverse of
    // dbo_SelectCloudVolumeByPoolKey; dbo_SelectCloudProvider has the same order as this one.
    SelectOrFail(a_db, "cloud_vol_key = :k", ByInt(":k", KeyBits(Arg<1>())), Arg<0>(),
                 "Cloud volume " + std::to_string(KeyBits(Arg<1>())));
}

void dbo_SelectCloudVolumeByPoolKey::Run(rm_SqlDB& a_db)
{
    // Several volumes per pool: the lowest key.
    SelectOrFail(a_db, "pool_key = :k", ByInt(":k", KeyBits(Arg<0>())), Arg<1>(),
                 "Cloud volume of pool " + std::to_string(KeyBits(Arg<0>())));
}

void dbo_SelectAllCloudVolumes::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_CloudVolume_t>(a_db, "", NoBind(), Arg<0>());
}

void dbo_SelectAllCloudProviders::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_CloudProvider_t>(a_db, "", NoBind(), Arg<0>());
}

void dbo_SelectCloudProvider::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "cloud_key = :k", ByInt(":k", KeyBits(Arg<1>())), Arg<0>(),
                 "Cloud provider " + std::to_string(KeyBits(Arg<1>())));
}

namespace
{

void WriteTransferStats(rm_SqlDB& a_db, const tlx::i_CloudProvider_t& a_p)
{
    // Inserts the row, or overwrites both rates if the provider already has one; "excluded" stands
    // for the values of the refused insert. A row left under the same key thus causes no conflict.
    rm_Stmt(a_db,
            "INSERT INTO transfer_stat(cloud_key, avg_upload, avg_download) VALUES (:k, :u, :d) "
            "ON CONFLICT(cloud_key) DO UPDATE SET avg_upload = excluded.avg_upload, "
            "avg_download = excluded.avg_download")
        .Bind(":k", a_p.cloudKey)
        .Bind(":u", a_p.avgUpload)
        .Bind(":d", a_p.avgDownload)
        .Run();
}

} // namespace

void dbo_InsertCloudProvider::Run(rm_SqlDB& a_db)
{
    // The given key is stored as it is, 0 included: the callers treat key 0 as a provider of
    // its own. The counter only remembers the highest key ever used.
    const tlx::i_CloudProvider_t& p = Arg<0>();
    // MAX keeps the counter from falling: at 5, key 3 leaves it at 5 and key 9 raises it to 9.
    rm_Stmt(a_db, "UPDATE counter SET value = MAX(value, :k) WHERE name = 'cloud_key'")
        .Bind(":k", p.cloudKey)
        .Run();
    Insert(a_db, p);
    WriteTransferStats(a_db, p);
}

void dbo_UpdateCloudProvider::Run(rm_SqlDB& a_db)
{
    // The rates are left alone: only dbo_SetCloudTransferRate writes them, so a settings update
    // and a statistics report never undo each other.
    const tlx::i_CloudProvider_t& p = Arg<0>();
    Update(a_db, p, p.cloudKey, "Cloud provider");
}

void dbo_SetCloudTransferRate::Run(rm_SqlDB& a_db)
{
    const int64_t key = KeyBits(Arg<0>());
    // Needed because the statement below would otherwise create a statistics row for a provider
    // that doesn't exist. The count again allows for key 0.
    if (Scalar(a_db, "SELECT COUNT(*) FROM cloud_provider WHERE cloud_key = :k",
               ByInt(":k", key)) == 0)
    {
        rmdb_RaiseNotFound("Cloud provider " + std::to_string(key) + " not found");
    }
    // Arg<1> picks the upload rate when true and the download rate when false, and the other one
    // is left alone: from (10, 20), an upload rate of 15 gives (15, 20). On the first report the
    // row is created and the other rate takes its column default.
    rm_Stmt(a_db, Arg<1>()
                      ? "INSERT INTO transfer_stat(cloud_key, avg_upload) VALUES (:k, :r) "
                        "ON CONFLICT(cloud_key) DO UPDATE SET avg_upload = excluded.avg_upload"
                      : "INSERT INTO transfer_stat(cloud_key, avg_download) VALUES (:k, :r) "
                        "ON CONFLICT(cloud_key) DO UPDATE SET avg_download = excluded.avg_download")
        .Bind(":k", key)
        .Bind(":r", Arg<2>())
        .Run();
}

void dbo_RemoveCloudProvider::Run(rm_SqlDB& a_db)
{
    const int64_t key = KeyBits(Arg<0>());
    int64_t vols =
        Scalar(a_db, "SELECT COUNT(*) FROM cloud_volume WHERE provider_id = :k", ByInt(":k", key));
    // The provider has to stay while volumes refer to it by provider_id; the caller must remove
    // those first.
    if (vols > 0)
    {
        rmdb_RaiseDBError("Cloud provider " + std::to_string(key) + " still has " +
                          std::to_string(vols) + " cloud volume(s)");
    }
    // The number of deleted rows is not looked at, so removing a key that isn't there is not an
    // error, unlike in dbo_RemovePartition.
    rm_Stmt(a_db, "DELETE FROM cloud_provider WHERE cloud_key = :k").Bind(":k", key).Run();
}
