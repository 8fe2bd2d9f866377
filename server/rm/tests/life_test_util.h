/*
 * Fills records for a test catalogue and reads or forces single stored words. The pool, slot and
 * medium builders only fill structures, which the caller stores, slot before medium; the partition
 * helper inserts its own row. Readers and the status setter go to the database past the servant,
 * so they add nothing to its wake-up counts.
 */
#pragma once
// Helpers of the media-lifecycle tests: a servant that counts its pool-monitor and queue
// wake-ups, a catalogue with two libraries ("LIB1" with an agent, "Host"), partitions, pools,
// media and volumes, and readers of the stored words.

#include <atomic>
#include <string>

#include "catalog_test_util.h"
#include "cfg_records.h"
#include "peer_la.h"
#include "peer_script.h"
#include "pf_file.h"
#include "rmdb.h"

// Each override counts the call and then runs the base, so the real wake-up still happens. The
// counters are atomic because tests call the servant from several threads.
class life_RM : public i_ResourceManager_i
{
public:
    void CheckFreeMedia(tlx::i_DBKey_t a_mediaAllocated) override
    {
        ++m_poolWakes;
        i_ResourceManager_i::CheckFreeMedia(a_mediaAllocated);
    }
    void UseNewResource() override
    {
        ++m_queueWakes;
        i_ResourceManager_i::UseNewResource();
    }
    // Call after the set-up, whose own changes may wake too, so that only the tested call is
    // counted.
    void ResetWakes()
    {
        m_poolWakes = 0;
        m_queueWakes = 0;
    }
    std::atomic<int> m_poolWakes{0};
    std::atomic<int> m_queueWakes{0};
};

// "latest" with the given number of reserved recall drives.
inline void life_WriteLatest(int32_t a_resDrivesRecall)
{
    // The limits follow from this: two usable Host drives with 1 reserved allow 1 Host recall,
    // with 3 reserved -1.
    cfg_Server cfg;
    cfg.resDrivesRecall = a_resDrivesRecall;
    pf_File file;
    cfg.Revert(file, "test");
    file.Write(g_cmn.dirs.cfgSys + "latest");
}

inline std::string life_AddPartition(rm_DBThread& a_db, const std::string& a_name)
{
    rm_Partition part;
    part.partitionName = a_name;
    part.nemlockPasswd = "secret-pw";
    part.archiveKey = "secret-key";
    dbo_InsertPartition(part, a_db).Execute();
    return part.partitionUUIDString;
}

inline tlx::i_MediaPool_t life_Pool(const std::string& a_name, int32_t a_type,
                                    const std::string& a_partUUID, const std::string& a_source)
{
    tlx::i_MediaPool_t p{};
    p.mediaPoolName = a_name.c_str();
    // Left empty here; the fixtures read it back from the record after AddMediaPool.
    p.poolUUIDString = "";
    p.partitionUUIDString = a_partUUID.c_str();
    p.sourceLibrary = a_source.c_str();
    p.mediaPoolType = a_type;
    p.mediaFamily = 3;
    p.blockSize = 262144;
    p.numOfVolumes = 1;
    return p;
}

inline tlx::i_Slot_t life_Slot(const std::string& a_lib, const std::string& a_addr)
{
    tlx::i_Slot_t s{};
    s.libraryName = a_lib.c_str();
    s.slotAddr = a_addr.c_str();
    s.slotType = 2;
    return s;
}

// A medium in a slot of its own (slot address = barcode) or, with a_drive, in that drive.
inline tlx::i_Medium_t life_Medium(const std::string& a_barcode, const std::string& a_poolUUID,
                                   const std::string& a_lib, const std::string& a_serial,
                                   const std::string& a_drive = "", uint32_t a_status = 0)
{
    tlx::i_Medium_t m{};
    m.barcode = a_barcode.c_str();
    m.barcode2 = "";
    m.poolUUIDString = a_poolUUID.c_str();
    m.libraryName = a_lib.c_str();
    // No library means an offline medium: the empty address also tells the fixtures to add no
    // slot.
    m.slotAddr = a_lib.empty() ? "" : a_barcode.c_str();
    m.slotType = a_lib.empty() ? 0 : 2;
    // The slot stays set beside the drive; an unload returns the medium there, as U1 from D3 to
    // slot U1.
    m.driveName = a_drive.c_str();
    m.mediumSerialNo = a_serial.c_str();
    m.diskSubsysName = m.location = m.initDriveName = "";
    m.mediumType = 31;
    m.numOfVolumes = 1;
    m.currentVolume = 1;
    m.status = a_status;
    return m;
}

inline uint32_t life_MediumStatus(rm_DBThread& a_db, const std::string& a_barcode)
{
    tlx::i_Medium_t m;
    dbo_SelectMedium(a_barcode, m, a_db).Execute();
    return m.status;
}

inline tlx::i_MediumVol_t life_Vol(rm_DBThread& a_db, const std::string& a_volId)
{
    tlx::i_MediumVol_t v;
    dbo_SelectMediumVolByUUID(a_volId, v, a_db).Execute();
    return v;
}

inline uint32_t life_DriveStatus(rm_DBThread& a_db, const std::string& a_name)
{
    tlx::i_Drive_t d;
    dbo_SelectDrive(a_name, d, a_db).Execute();
    return d.status;
}

inline void life_SetMediumStatus(rm_DBThread& a_db, const std::string& a_barcode, uint32_t a_word)
{
    // The full mask clears every old bit first, so 0x8005 with a word of 0x5 ends as 0x5. The
    // recall list does not follow until InitialiseBackgroundRecall rebuilds it.
    dbo_MediumStatusChange(a_barcode, ~uint32_t(0), a_word, a_db).Execute();
}
