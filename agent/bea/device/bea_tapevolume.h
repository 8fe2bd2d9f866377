#pragma once
// One partition of a tape cartridge as a medium volume: SCSI sequential-access commands on the
// drive's current partition.

#include "bea_volume.h"

#include <vector>

class cdb_Command;
class scsi_IO;

class bea_TapeVolume : public bea_Volume
{
public:
    bea_TapeVolume(scsi_IO* a_scsiIO_p, bea_Medium* a_medium_p, UInt32_t a_volNumber,
                   UInt32_t a_size);
    ~bea_TapeVolume() override;

    UInt32_t GetDataBeginPos() override { return 3; }
    bool IsBlankVolume() override { return false; }
    void SetFileName(std::string) override {}
    void WriteFile(cmn_File*, const UInt8_t*) override {}
    void ReadFile(cmn_File*, UInt8_t*) override {}
    void Erase() override;
    void EraseAll() override {}
    void WriteFileMarks(UInt32_t a_count) override;
    // Writes the close-time record: one block of the volume's block size behind the close's
    // file mark (README.md, tape layout).
    void Flush() override;
    void SeekEOD() override;
    void Rewind() override;
    void SeekPosition(UInt64_t a_pos) override;
    void SeekFileMark(Int32_t a_relativeFM) override;
    UInt32_t GetPrevBlockPosition(UInt32_t a_pos) override { return a_pos - 1; }
    UInt32_t GetNextBlockPosition(UInt32_t a_pos) override { return a_pos + 1; }
    using bea_Volume::GetNextBlockPosition;
    using bea_Volume::GetPrevBlockPosition;
    bool IsSideA() override { return false; }
    bool IsSideB() override { return false; }
    // Closed when a file mark follows the data (the close's; the header area ends in the only
    // other one). A close-time record behind it (tapes closed by earlier versions) gives the
    // close time of the volume information. Ends at the end of data.
    bool IsClosed() override;
    // Positions at the FRI behind the close's file mark, stepping over a close-time record
    // there; false (at the end of data) when the volume holds no FRI there.
    bool SeekFRI() override;
    // Where the drive's transport queues commands, the READs go out at once; a failure among
    // them puts the tape back (LOCATE) where the READs up to it alone would have left it.
    unsigned ReadBlocks(UInt8_t* const* a_bufs, unsigned a_n,
                        std::exception_ptr& a_failure) override;
    // The same for WRITEs: after a failure among them the tape goes back behind the last block
    // the drive confirmed and the data end there. Where the position was lost, it is found on
    // the tape first (the data are ended there then), so without a record of the block in front
    // of the set (right after a positioning) its first block goes alone.
    unsigned WriteBlocks(const UInt8_t* const* a_bufs, unsigned a_n,
                         std::exception_ptr& a_failure) override;
    bool CanQueue() override;
    // A flush stops the tape's streaming (a target's makes its file durable): up to
    // s_friBlocksPerFlush FRI blocks wait for one, within a quarter of MustDumpFRI's margin.
    UInt32_t FRIBlocksPerFlush() override;
    static constexpr UInt32_t s_friBlocksPerFlush = 8;
    // The tape's position is not known (a reset, a unit attention or a lost session met a
    // command, or a failed set could not be put back): nothing is written until it is found on
    // the tape again (FindPosition).
    bool IsPositionUnknown() const { return m_posUnknown; }
    // An unknown position found on the tape now (FindPosition: after a write that lost it, the
    // data are ended behind the counted blocks); nothing is sent when it is known. 14000 when it
    // cannot be found.
    void FindLostPosition() { NeedPosition(); }
    // The drive's last command met a transport failure (no connection, no reply): over iSCSI its
    // session is lost, and nothing more goes out on it until the drive is opened again.
    bool TransportFailed() const;
    // READ POSITION. After a write that lost the position the drive may stand behind blocks
    // nobody counted: the position is found on the tape first (14000 when it cannot be), so
    // what is recorded as the end of the data is where the data end.
    UInt64_t GetPosition() override;

protected:
    void WriteRaw(const UInt8_t* a_buf, UInt32_t a_size) override;
    void ReadRaw(UInt8_t* a_buf, UInt32_t a_size) override;
    void ReadEstimSizes() override;

    static const char* const s_className;

private:
    // Runs a_cmd; a not-ready drive is waited for and asked once more.
    template <class F> void RetryNotReady(F a_cmd);
    // A set of commands sent at once from m_calcPos (not moved here).
    struct QueuedSet
    {
        unsigned good = 0;          // ended well, in front of the one that stopped the set
        UInt64_t moved = 0;         // blocks the commands up to that one alone moved the tape
        std::exception_ptr failed;  // its failure; null for a busy drive
        std::exception_ptr putBack; // a failed LOCATE back to start + moved (or ERASE there)
        bool lost = false;          // the failure left the tape anywhere: not put back
    };
    // When a command stopped the set, the drive ran those behind it as well: the tape goes back
    // where the commands up to it alone left it (WRITEs: the data ends there). A failure that
    // lost the position (scsi_TapePositionLost) is not put back: the position is unknown.
    QueuedSet RunQueued(cdb_Command* const* a_cdbs, unsigned a_n, bool a_writes);
    // What a set hands its caller, a_counted blocks counted: the failure goes to a_failure behind
    // them, or is raised when none counts; a failed put-back rides on it (the set's failure
    // keeps its code) and leaves the position unknown, as does a lost position, whose failure is
    // 14000. 0 for a busy drive that stopped the set before any block (the caller sends that
    // block alone).
    unsigned Settle(const QueuedSet& a_set, unsigned a_counted, std::exception_ptr& a_failure);
    // Before anything is written: a position not known (here, or lost by any command of the
    // drive since it was known) is found on the tape first, else 14000.
    void NeedPosition();
    // The position was taken from the drive: known from here on.
    void Positioned();
    // Finds the counted position on the tape: goes to the last object counted and checks it
    // against what was written there (a block's first bytes, a file mark), then stands behind
    // it; after a write that lost the position the data are ended there (ERASE). Raises 14000
    // when the tape does not hold it.
    void FindPosition();
    // The drive's READ POSITION, as it stands.
    UInt64_t ReadDrivePosition();
    // A write lost the position (m_writeLost).
    void WriteLost();
    // A failure of a command: the position is unknown when it may have moved the tape anywhere.
    void Failed(int a_code);
    // What stands last in front of m_calcPos, as this volume wrote or read it (a_size 0: a file
    // mark).
    void Passed(const UInt8_t* a_buf, UInt32_t a_size);
    // Sizes without the drive's capacity page: the declared size less the blocks written.
    void EstimateFromWritten();
    // Reads the block at the position; true, with its time taken, when it is a close-time record.
    bool ReadCloseTimeRec(std::vector<UInt8_t>& a_block);
    UInt32_t GetBlockSizeOrDefault();

    // Total of a volume whose size nobody knows (KB, 1 PiB): only the drive's end of medium
    // ends it.
    static constexpr UInt64_t s_unboundedKB = UInt64_t(1) << 40;

    // The capacity at the end of data (ReadEstimSizes restores the caller's position).
    void MeasureAtEOD();

    scsi_IO* m_scsiIO_p;
    bool m_posUnknown = false;
    // The position was lost by a write: what the drive ran may stand behind the counted blocks.
    bool m_writeLost = false;
    UInt64_t m_knownLosses; // the drive's position losses when the position was last known
    // The object in front of m_calcPos as this volume wrote or read it: its size (0: a file
    // mark) and first bytes; not known after a positioning.
    bool m_lastKnown = false;
    UInt32_t m_lastSize = 0;
    std::vector<UInt8_t> m_lastHead;
};
