#pragma once
// In-process device models on the scripted device, for the device families' tests where tgtd
// falls short: a tape drive with partitions, LOCATE / READ POSITION and AIT cartridge memory,
// and a direct-access optical (UDO/MO) or Blu-ray drive with blank sectors and the media lock.

#include "scsi_script.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class scsi_TapeModel
{
public:
    struct Options
    {
        std::vector<std::uint32_t> partitionsMB{64}; // partition sizes of the loaded cartridge
        std::uint8_t density = 0x30;                 // primary and secondary density code (AIT-1)
        bool aitMode = true;                         // page 0x31 byte 2 bit 7
        bool mic = true;              // cartridge memory present (page 0x31 byte 4 bit 7)
        bool worm = false;            // page 0x31 byte 4 bit 6
        std::uint16_t micSize = 4096; // bytes of note space
        std::uint32_t micSerial = 0x12AB000F;
        // The physical end of every partition in bytes (0: its nominal size, which the partition
        // and capacity pages report). Writes and file marks past it answer VOLUME OVERFLOW and are
        // not kept; within warningBytes before it they are kept and answer the early warning (NO
        // SENSE, EOM, 00/02), a flush (WRITE FILEMARKS 0) too.
        std::uint64_t endBytes = 0;
        std::uint64_t warningBytes = 64 * 1024;
        // Another initiator takes the drive's reservation after this many WRITE(6) commands were
        // answered (0: never); from then on SetReservedByOther(true) holds.
        std::size_t reservationLostAfterWrites = 0;
    };

    explicit scsi_TapeModel(const Options& a_options);
    // Answers the device's commands from now on (INQUIRY: a Sony AIT drive).
    static void Install(const std::shared_ptr<scsi_TapeModel>& a_model, scsi_ScriptedDevice& a_dev);

    bool Answer(const scsi_Request& a_req, scsi_Reply& a_reply);
    // A reset of the drive (scsi_ScriptedDevice::Reset, ResetAt): power on rewinds to the
    // beginning of partition 0, a bus reset keeps the position.
    void Reset(scsi_ScriptedDevice::ResetKind_e a_kind);

    void SetLoaded(bool a_loaded);
    // Another initiator holds the drive's reservation (from now on, until cleared): every command
    // but INQUIRY and RELEASE(6) answers RESERVATION CONFLICT, as a reserved drive does.
    void SetReservedByOther(bool a_other);
    // This initiator's RESERVE(6) is in force.
    bool IsReserved() const;
    unsigned GetPartition() const;
    std::size_t GetPosition() const;
    // Objects of a partition: true for a file mark, false for a block.
    std::vector<bool> GetLayout(unsigned a_partition) const;
    // The bytes of each object of a partition (a file mark: none).
    std::vector<std::vector<std::uint8_t>> GetObjects(unsigned a_partition) const;
    std::vector<std::uint8_t> GetNote() const;
    // Test set-up: puts an image taken with GetObjects and GetNote back (partitions beyond the
    // cartridge's are left out; an empty note keeps the current one); the tape at the beginning.
    void SetImage(const std::vector<std::vector<std::vector<std::uint8_t>>>& a_partitions,
                  const std::vector<std::uint8_t>& a_note);

private:
    struct Object
    {
        bool filemark;
        std::vector<std::uint8_t> data;
    };
    struct Partition
    {
        std::uint64_t capacity; // bytes
        std::vector<Object> objects;
        std::uint64_t Used() const;
    };
    std::uint64_t End(const Partition& a_part) const;
    bool InWarningZone(std::uint64_t a_used, const Partition& a_part) const;
    void EarlyWarning(scsi_Reply& a_reply);

    void Good(scsi_Reply& a_reply);
    void Check(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t a_ascq,
               std::uint8_t a_flags = 0, std::int32_t a_info = 0);
    void DataIn(const scsi_Request& a_req, scsi_Reply& a_reply,
                const std::vector<std::uint8_t>& a_data);
    void Read(const scsi_Request& a_req, scsi_Reply& a_reply);
    void Write(const scsi_Request& a_req, scsi_Reply& a_reply);
    void Space(const scsi_Request& a_req, scsi_Reply& a_reply);
    void ModeSense(const scsi_Request& a_req, scsi_Reply& a_reply);
    void ModeSelect(const scsi_Request& a_req, scsi_Reply& a_reply);
    void LogSense(const scsi_Request& a_req, scsi_Reply& a_reply);
    void Partitions(const std::vector<std::uint32_t>& a_sizesMB);

    mutable std::mutex m_x;
    Options m_opt;
    bool m_loaded = true;
    bool m_reservedByOther = false;
    bool m_reserved = false;
    std::size_t m_writes = 0;
    std::vector<Partition> m_parts;
    unsigned m_part = 0;
    std::size_t m_pos = 0;
    std::vector<std::uint8_t> m_note;
};

class scsi_DiskModel
{
public:
    struct Options
    {
        int deviceType = dt_MOD; // dt_ROM makes a Blu-ray drive
        std::string vendor = "PLASMON";
        std::string product = "UDO2 DRIVE";
        std::uint32_t sectorSize = 2048;
        std::uint32_t sectors = 65536;
        int mediumType = mt_RDWR; // mode header; mt_WORM and mt_CWO refuse overwrites
        std::uint8_t density = 1; // block descriptor (1: second-generation UDO)
        std::vector<std::uint8_t> mediumID{0xAB, 0xCD, 0x01, 0x23,
                                           0x45, 0x67, 0x89, 0xAB}; // VPD 0xC1; empty: none
        bool erasable = true;                                       // Blu-ray: BD-RE (true) or BD-R
        bool formatted = false;                                     // Blu-ray
        // Blu-ray: a formatted BD-RE reads a sector never written as zeros, as drives do after a
        // format (false: BLANK CHECK, as on a BD-R behind the written sectors).
        bool unwrittenZeros = false;
        // Blu-ray: a BD-R takes a write only at the next writable address of a track (sequential
        // recording without pseudo-overwrite; else 05/21/02); false: anywhere not yet written.
        bool sequential = false;
        std::uint8_t temperature = 38; // UDO vendor sense
        std::uint8_t originalRWBPC = 80, lastRWBPC = 84, originalWOBPC = 80, lastWOBPC = 100;
    };

    explicit scsi_DiskModel(const Options& a_options);
    static void Install(const std::shared_ptr<scsi_DiskModel>& a_model, scsi_ScriptedDevice& a_dev);

    bool Answer(const scsi_Request& a_req, scsi_Reply& a_reply);

    // Takes the medium out or puts it back; a locked medium needs its key again after a load.
    void SetLoaded(bool a_loaded);
    // Locks the loaded medium with a key as a lock command would (test set-up).
    void LockMedium(const std::vector<std::uint8_t>& a_key);
    bool IsWritten(std::uint32_t a_sector) const;
    // The bytes of every sector (a blank one: none); test set-up puts such an image back.
    std::vector<std::vector<std::uint8_t>> GetSectors() const;
    void SetSectors(const std::vector<std::vector<std::uint8_t>>& a_sectors);
    // Blu-ray test set-up: the disc formatted (or not) with these tracks reserved (sectors each).
    void SetFormat(bool a_formatted, const std::vector<std::uint32_t>& a_tracks);
    bool IsRemovalPrevented() const;
    bool GetCaching() const;
    bool GetDoorInhibited() const;

private:
    void Check(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t a_ascq,
               std::uint32_t a_info = 0);
    void DataIn(const scsi_Request& a_req, scsi_Reply& a_reply,
                const std::vector<std::uint8_t>& a_data);
    bool LockCondition(scsi_Reply& a_reply);
    bool Range(scsi_Reply& a_reply, std::uint64_t a_lba, std::uint64_t a_count);
    bool Worm() const;
    void ReadSectors(const scsi_Request& a_req, scsi_Reply& a_reply);
    void WriteSectors(const scsi_Request& a_req, scsi_Reply& a_reply);
    void Erase(scsi_Reply& a_reply, std::uint64_t a_lba, std::uint64_t a_count);
    void ModeSense(const scsi_Request& a_req, scsi_Reply& a_reply);
    void ModeSelect(const scsi_Request& a_req, scsi_Reply& a_reply);
    void MediaLock(const scsi_Request& a_req, scsi_Reply& a_reply);
    void TrackInfo(const scsi_Request& a_req, scsi_Reply& a_reply);
    // Blu-ray track a_track (from 1: the reserved ones, then the open one): its sectors and next
    // writable address; false when there is no such track.
    bool Track(std::uint32_t a_track, std::uint64_t& a_start, std::uint64_t& a_end,
               std::uint64_t& a_nwa) const;

    mutable std::mutex m_x;
    Options m_opt;
    bool m_loaded = true;
    bool m_prevent = false;
    bool m_caching = false;
    bool m_doorInhibit = false;
    std::vector<std::vector<std::uint8_t>> m_data; // per sector; empty = blank
    std::vector<std::uint8_t> m_mediumKey;         // empty: medium not locked
    std::vector<std::uint8_t> m_drvKey;            // key presented to the drive
    std::vector<std::uint32_t> m_tracks;           // reserved track sizes (Blu-ray)
    std::uint32_t m_written = 0, m_read = 0;
};
