// Column mappings of the catalogue records (see rm_map.h).
#pragma once

#include "i_rmtypes.h"
#include "rm_map.h"

namespace rm_map
{

// Resolve takes the first row and raises not found when there is none, so an unknown name stops a
// write before the row is stored. Drives are matched by name alone, whatever their library.
constexpr RefLookup s_libByName{"SELECT library_key FROM library WHERE name = :v", "Library"};
constexpr RefLookup s_driveByName{"SELECT drive_key FROM drive WHERE name = :v", "Drive"};
constexpr RefLookup s_dssByName{"SELECT dss_key FROM disk_subsys WHERE name = :v",
                                "Disk subsystem"};
constexpr RefLookup s_poolByUuid{"SELECT pool_key FROM media_pool WHERE uuid = :v", "Media pool"};

// The key of the slot (library, address, type); 0 when the address is empty.
int64_t SlotKeyOf(rm_SqlDB& a_db, const std::string& a_lib, const std::string& a_addr,
                  int64_t a_type);

// The writing visitors skip Key, so an insert leaves library_key to the database and Update finds
// the row by :key_. No column is a reference, so the table serves as its own view.
template <> struct rm_Map<tlx::i_Library_t>
{
    static constexpr const char* table = "library";
    static constexpr const char* view = "library";
    static constexpr const char* key = "library_key";
    // One list serves Names (SQL text), Binder (parameters) and Reader (loading). The calls must
    // not depend on the record's contents: the SQL is built once from a default record, and Reader
    // replays column positions noted on an earlier row.
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("library_key", r.libraryKey);
        v("name", r.libraryName);
        v("status", r.status);
        v("host", r.host);
        v("control_device", r.controlDevice);
        v("library_type", r.libraryType);
        v("media_family", r.mediaFamily);
        v("capabilities", r.capabilities);
        v("audit_time", r.auditTime);
        v("media_access_time", r.mediaAccessTime);
        v("media_xchg_time", r.mediaXChgTime);
        v("options", r.options);
        v("load_nr", r.loadNr);
        v("unload_nr", r.unloadNr);
        v("product_id", r.productID);
        v("serial_no", r.serialNo);
        v("vendor_id", r.vendorID);
        v("firmware_rev", r.firmwareRev);
        v("scsi_id", r.scsiID);
        v("ip_address", r.IPAddress);
    }
};

template <> struct rm_Map<tlx::i_Drive_t>
{
    static constexpr const char* table = "drive";
    static constexpr const char* view = "drive_v";
    static constexpr const char* key = "drive_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("drive_key", r.driveKey);
        // Written as the library's key, or NULL for an empty name, but read as text from
        // library_name, which drive_v has to supply.
        v.Ref("library_key", "library_name", s_libByName, r.libraryName);
        v("name", r.driveName);
        v("status", r.status);
        v("drive_index", r.driveIndex);
        v("media_family", r.mediaFamily);
        v("capabilities", r.capabilities);
        v("data_throughput", r.dataThroughput);
        v("load_time", r.loadTime);
        v("unload_time", r.unloadTime);
        v("ave_seek_time", r.aveSeekTime);
        v("rewind_time", r.rewindTime);
        v("usage_count", r.usageCount);
        v("clean_nr", r.cleanNr);
        v("last_clean", r.lastClean);
        v("options", r.options);
        v("firmware_rev", r.firmwareRev);
        v("scsi_id", r.scsiID);
        v("vendor_id", r.vendorID);
        v("product_id", r.productID);
        v("serial_no", r.serialNo);
        v("drive_path", r.drivePath);
    }
};

template <> struct rm_Map<tlx::i_DriveHost_t>
{
    static constexpr const char* table = "drive_host";
    static constexpr const char* view = "drive_host";
    // Two columns, used as the default ORDER BY: drive name first, then host. Update compares key
    // with a single integer, so this mapping fits inserts and selects.
    static constexpr const char* key = "drive_name, host";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v("host", r.host);
        v("drive_name", r.driveName);
        v("control_device", r.controlDevice);
    }
};

template <> struct rm_Map<tlx::i_DiskSubsys_t>
{
    static constexpr const char* table = "disk_subsys";
    static constexpr const char* view = "disk_subsys";
    static constexpr const char* key = "dss_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("dss_key", r.diskSubsysKey);
        v("name", r.diskSubsysName);
        v("host", r.host);
        v("dss_type", r.diskSubsysType);
        v("status", r.status);
    }
};

template <> struct rm_Map<tlx::i_Slot_t>
{
    static constexpr const char* table = "slot";
    static constexpr const char* view = "slot_v";
    static constexpr const char* key = "slot_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("slot_key", r.slotKey);
        v.Ref("library_key", "library_name", s_libByName, r.libraryName);
        v("slot_addr", r.slotAddr);
        v("slot_type", r.slotType);
        v("status", r.status);
    }
};

// Pools and pool templates share the record; templates live in their own table.
template <class V, class R> void PoolCols(V& v, R& r)
{
    // The key and the partition uuid stay out because the two tables handle them differently. A
    // column added here must exist in media_pool, media_pool_v and pool_template alike.
    v("name", r.mediaPoolName);
    v("uuid", r.poolUUIDString);
    v("media_family", r.mediaFamily);
    v("pool_type", r.mediaPoolType);
    v("max_media_age", r.maxMediaAge);
    v("max_nr_read_write", r.maxNrReadWrite);
    v("block_size", r.blockSize);
    v("num_volumes", r.numOfVolumes);
    v("sys_vol_location", r.sysVolLocation);
    v("size_sys_vol", r.sizeOfSysVol);
    v("size_volume", r.sizeOfVolume);
    v("offline_policy", r.offlinePolicy);
    v("status", r.status);
    v("options", r.options);
    v("source_library", r.sourceLibrary);
}

template <> struct rm_Map<tlx::i_MediaPool_t>
{
    static constexpr const char* table = "media_pool";
    static constexpr const char* view = "media_pool_v";
    static constexpr const char* key = "pool_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("pool_key", r.mediaPoolKey);
        PoolCols(v, r);
        // An empty partition uuid is stored as NULL, and reading takes the view's part_uuid_text
        // instead of the raw column.
        v.OptText("part_uuid", "part_uuid_text", r.partitionUUIDString);
    }
};

// Gives the pool record a second type, because rm_Map can be specialised once per type and
// i_MediaPool_t already maps to media_pool. Templates thereby also get their own cached SQL and
// plan tag.
struct PoolTemplate
{
    tlx::i_MediaPool_t pool;
};

template <> struct rm_Map<PoolTemplate>
{
    static constexpr const char* table = "pool_template";
    static constexpr const char* view = "pool_template";
    static constexpr const char* key = "template_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        // The template's key travels in mediaPoolKey, so here that field does not identify a
        // media_pool row.
        v.Key("template_key", r.pool.mediaPoolKey);
        PoolCols(v, r.pool);
        // Bound as plain text: an empty uuid stays an empty string here, where media_pool stores
        // NULL.
        v("part_uuid", r.pool.partitionUUIDString);
    }
};

// The record holds names where the table holds keys. Insert and Update resolve them while binding,
// so an unknown pool, library, disk subsystem or drive raises not found before the medium is
// written.
template <> struct rm_Map<tlx::i_Medium_t>
{
    static constexpr const char* table = "medium";
    static constexpr const char* view = "medium_v";
    static constexpr const char* key = "medium_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("medium_key", r.mediumKey);
        v.Ref("pool_key", "pool_uuid", s_poolByUuid, r.poolUUIDString);
        v.Ref("library_key", "library_name", s_libByName, r.libraryName);
        // Three fields together identify a slot, which a one-parameter Ref cannot express. An
        // empty slotAddr gives 0 and so NULL. Reader ignores Custom, so the two View lines below
        // load the address and type.
        v.Custom("slot_key", [&r](rm_SqlDB& a_db)
                 { return SlotKeyOf(a_db, Str(r.libraryName), Str(r.slotAddr), r.slotType); });
        v.View("slot_addr", r.slotAddr);
        v.View("slot_type", r.slotType);
        v.Ref("dss_key", "dss_name", s_dssByName, r.diskSubsysName);
        v.Ref("drive_key", "drive_name", s_driveByName, r.driveName);
        v("barcode", r.barcode);
        v("barcode2", r.barcode2);
        v("status", r.status);
        v("location", r.location);
        v("medium_type", r.mediumType);
        v("serial_no", r.mediumSerialNo);
        v("block_size", r.blockSize);
        v("num_volumes", r.numOfVolumes);
        v("idx_sys_vol", r.idxOfSysVol);
        v("size_sys_vol", r.sizeOfSysVol);
        v("current_volume", r.currentVolume);
        v("last_ent_ejc_time", r.lastEntEjcTime);
        // Uses the same lookup as drive_key under another column and alias, so medium_v must
        // supply the two drive names separately.
        v.Ref("init_drive_key", "init_drive_name", s_driveByName, r.initDriveName);
        // A set key of 0 means no set and is stored as NULL; other values are bound as given, with
        // no lookup.
        v.Opt("set_key", r.mediaSetKey);
    }
};

template <> struct rm_Map<tlx::i_MediumVol_t>
{
    static constexpr const char* table = "medium_vol";
    static constexpr const char* view = "medium_vol_v";
    // Default order is by medium, then volume: medium 3 volume 2 comes before medium 4 volume 1.
    static constexpr const char* key = "medium_key, vol_nr";
    static constexpr RefLookup s_medium{"SELECT medium_key FROM medium WHERE barcode = :v",
                                        "Medium"};
    template <class V, class R> static void Cols(V& v, R& r)
    {
        // The medium must exist before its volumes are inserted, else Resolve raises not found for
        // the barcode. An empty barcode binds NULL.
        v.Ref("medium_key", "barcode", s_medium, r.mediumBarcode);
        v.View("barcode2", r.mediumBarcode2);
        v("vol_nr", r.medVolNr);
        v("vol_id", r.medVolId);
        v("status", r.status);
        v("vol_type", r.volType);
        v("vol_used", r.volUsed);
        v("vol_size", r.volSize);
        v("access_nr", r.accessNr);
        v("write_nr", r.writeNr);
        v("owrite_nr", r.owriteNr);
        v("init_time", r.initTime);
        v("close_time", r.closeTime);
        v("access_time", r.accessTime);
        v("write_time", r.writeTime);
        v("owrite_time", r.owriteTime);
        v("last_verification", r.lastVerification);
        v("udo_id", r.udoID);
        v("end_of_data", r.endOfData);
        v("last_request_time", r.lastRequestTime);
        v("read_retry_rate", r.pReadRetryRate);
        v("write_reloc_rate", r.pWriteRelocRate);
        v("vol_locked", r.volLocked);
    }
};

template <> struct rm_Map<tlx::i_MediaSet_t>
{
    static constexpr const char* table = "media_set";
    static constexpr const char* view = "media_set";
    static constexpr const char* key = "set_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("set_key", r.mediaSetKey);
        v("set_id", r.mediaSetId);
        // The record carries the pool's key itself, where a medium carries the pool's uuid, so no
        // lookup is needed; 0 binds NULL.
        v.Opt("pool_key", r.mediaPoolKey);
        v("status", r.status);
        v("barcode", r.barcode);
    }
};

template <> struct rm_Map<tlx::i_MigExclusion_t>
{
    static constexpr const char* table = "mig_exclusion";
    static constexpr const char* view = "mig_exclusion";
    static constexpr const char* key = "idx";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("idx", r.idx);
        v("part_uuid", r.partitionUUID);
        v("parent", r.parent);
        v("pattern", r.pattern);
        v("is_file", r.isFile);
        v("is_recursive", r.isRecursive);
    }
};

template <> struct rm_Map<tlx::i_CloudProvider_t>
{
    static constexpr const char* table = "cloud_provider";
    static constexpr const char* view = "cloud_provider_v";
    static constexpr const char* key = "cloud_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        // Written as an ordinary column, not through Key: the password is sealed for this number,
        // so it has to be known before the insert. It must also stay ahead of the password, since
        // Reader needs it loaded to open the sealed value.
        v("cloud_key", r.cloudKey);
        v("vendor_id", r.vendorid);
        v("provider_type", r.type);
        v("uuid", r.UUIDString);
        v("name", r.name);
        v("status", r.status);
        v("username", r.username);
        // For cloudKey 7 the place is cloud_provider, password and "7". Renaming the table or
        // column, or changing cloud_key by SQL alone, leaves stored values sealed for the old
        // place.
        v.Secret(table, "password", r.password, r.cloudKey);
        v("params", r.params);
        // The averages come from cloud_provider_v and are skipped on write, so storing a provider
        // does not change them.
        v.View("avg_upload", r.avgUpload);
        v.View("avg_download", r.avgDownload);
    }
};

template <> struct rm_Map<tlx::i_CloudVolume_t>
{
    static constexpr const char* table = "cloud_volume";
    static constexpr const char* view = "cloud_volume";
    static constexpr const char* key = "cloud_vol_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v.Key("cloud_vol_key", r.cloudVolKey);
        // Bound as it stands: 0 is stored as 0, where media_set would store NULL.
        v("pool_key", r.poolKey);
        v("uuid", r.cloudVolUUID);
        v("provider_id", r.providerId);
    }
};

template <> struct rm_Map<tlx::i_HWOperation_t>
{
    static constexpr const char* table = "hw_report";
    static constexpr const char* view = "hw_report";
    // No record field is mapped to report_key; it sets the default order, and Insert returns the
    // new row's key.
    static constexpr const char* key = "report_key";
    template <class V, class R> static void Cols(V& v, R& r)
    {
        v("operation", r.operation);
        v("origin_ctrl_device", r.originCtrlDevice);
        v("scsi_operation", r.SCSIOperation);
        v("status", r.status);
        v("sense_key", r.senseKey);
        v("asc", r.asc);
        v("ascq", r.ascq);
        v("drive_ctrl_device", r.driveCtrlDevice);
        v("hw_id", r.hwId);
        v("barcode", r.barcode);
        v("drive_name", r.driveName);
        v("power_consumption_ratio", r.powerConsumptionRatio);
        v("read_retry_rate", r.readRetryRate);
        v("write_reloc_rate", r.writeRelocRate);
        v("temperature", r.temperature);
        // The three keys are bound as reported, with no lookup, and 0 stays 0 instead of becoming
        // NULL.
        v("library_key", r.libraryKey);
        v("drive_key", r.driveKey);
        v("medium_key", r.mediumKey);
        v("medium_family", r.mediumFamily);
        v("med_vol_nr", r.medVolNr);
        v("block_offset", r.blockOffset);
        v("time", r.time);
    }
};

} // namespace rm_map
