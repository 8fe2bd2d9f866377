#pragma once
// The migration thread: carries one migration of a job from its disk-buffer file to the volumes
// of removable media (tape, optical disk, ODA cartridge), keeping the volumes' fast recovery
// information, changing the medium when a volume is full, and reporting the end to the resource
// manager and the job.

#include <deque>
#include <memory>
#include <string>

#include "bea_types.h"
#include "cmn_thread.h"
#include "i_bea_impl.h"
#include "i_fsc.h"
#include "i_job.h"
#include "i_rm.h"

class i_BackEndAgent_i;
class bea_Drive;
class bea_Medium;
class bea_Volume;
class cmn_File;
class cmn_MicroTime;
class df_DataBlock;
class df_FRI;
class df_MgrReader;
class zyn_Error;

class bea_MigrationThread : public cmn_Thread
{
public:
    // a_drive: the agent's drive object when the migration is started; the thread keeps it.
    bea_MigrationThread(i_BackEndAgent_i& a_bea, std::shared_ptr<bea_Drive> a_drive);
    ~bea_MigrationThread() override;

    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }

    static const char* const s_className;
    // Blocks sent to a queuing drive at once.
    static constexpr unsigned s_writeQueue = 8;

    // Names the thread builds.
    static std::string ODAMountDir(const std::string& a_serial);
    // The data file of migration a_migID on an ODA cartridge, inside its mount directory.
    static std::string ODAMigrationFile(const std::string& a_serial, UInt64_t a_migID);
    static std::string DiskBufferName(tlx::i_JobType_e a_type, UInt64_t a_migID,
                                      UInt64_t a_bufferID);
    // Split rule: true when the migration may not go on on another medium.
    static bool SplitRefused(bool a_noSplit, bool a_noSetSplit, bool a_oda, Int32_t a_setSize,
                             Int32_t a_limit);

protected:
    void Run(void* a_arg) override;

private:
    void Migrate();
    // a_checkedAt: see df_FRI::BlockScan. True at the end of the medium.
    bool WriteBlock(df_FRI& a_fri, unsigned char* a_block, UInt32_t a_checkedAt = 0);
    // Up to a_n blocks at once where the volume queues them: how many are on the medium, each
    // counted in the FRI; a_eom at the end of the medium, the blocks not counted then belong on
    // the next volume. A refused write is raised behind the blocks written before it.
    unsigned WriteBlocks(df_FRI& a_fri, df_DataBlock* const* a_blocks, unsigned a_n, bool& a_eom);
    // Steps of a block's write: the check (and with a_scan the FRI's scan) and the volume's stamp;
    // the position it goes to; a failed write (raised unless an end of medium); the FRI's record
    // once it is on the medium, true when a flush met the end of the medium.
    void StampBlock(df_FRI& a_fri, unsigned char* a_block, UInt32_t a_checkedAt, bool a_scan);
    UInt32_t WritePosition();
    void WriteFailed(const zyn_Error& a_e);
    void EndOfMedium(const zyn_Error& a_e, const char* a_what);
    bool BlockDone(df_FRI& a_fri, UInt32_t a_pos);
    unsigned char* FRIVolumeStart(df_FRI& a_fri);
    void FRIVolumeEnd(df_FRI& a_fri, UInt32_t a_status);
    bool CheckResources();
    void ODAChecks();
    void ExchangeResources();
    bool AbortOnSplit();
    void ValidateWrite(cmn_File* a_file);

    // The write loop's state across the volumes of one migration.
    struct WriteRun
    {
        df_FRI& fri;
        cmn_MicroTime& start;
        // No block of this migration on the current volume yet.
        bool newVolume = true;
        // Blocks until the next capacity check; 0: check before the next block.
        UInt32_t blocksToCheck = 0;
    };

    // Steps of Migrate.
    // An abort that stops the writing (see AbortStops).
    bool StopRequested() const;
    // Takes the drive the agent now holds, if any, as this thread's drive.
    void AdoptDrive(const std::shared_ptr<bea_Drive>& a_drive);
    // The medium family of the first medium; false: aborted before any was handed over.
    bool TakeFirstMedium();
    // Until the next capacity check: changes the volume while the volume asks for its FRI.
    void CheckCapacity(WriteRun& a_run);
    // The first write on a volume: its continuation block, when the FRI has one.
    void StartVolume(WriteRun& a_run);
    // The number of full blocks at the front of a_held written together (1 when not queued).
    unsigned GatherSet(df_MgrReader& a_reader, std::deque<df_DataBlock*>& a_held,
                       UInt32_t a_blocksToCheck);
    // Writes the first a_n blocks of a_held; closes the volume after a refused block.
    unsigned PutSet(df_FRI& a_fri, const std::deque<df_DataBlock*>& a_held, unsigned a_n,
                    bool& a_eom);
    // Writes one set and changes the volume at its end of medium; the blocks written.
    unsigned WriteSet(WriteRun& a_run, const std::deque<df_DataBlock*>& a_held, unsigned a_n);
    void NextVolumeAtEOM(WriteRun& a_run);
    // All blocks of the disk buffer, until its end or an abort that stops the writing.
    void WriteAll(WriteRun& a_run, df_MgrReader& a_reader);
    // After the last block: FRI volume end, flush, end of data.
    void EndLastVolume(df_FRI& a_fri);
    // zyn_InternalError(ie_DATA_CORRUPTION) when the medium's position is not the counted one.
    void CheckCountedPosition();
    void CheckFRIBeforeWriting();
    // A migration that fails behind written blocks (a_newVolume: none on the current volume):
    // its FRI part ends at the last block the medium counted, its cut last file left out, and
    // reaches the disk once the medium flushed them; so the on-disk FRI describes what the volume
    // holds. When the medium cannot flush (on tape after a lost session: on a new one neither),
    // the medium is marked unreliable.
    void EndFRIAfterFailure(df_FRI& a_fri, bool a_newVolume);
    // A failure that left the tape's position unknown (a set of WRITEs that lost it, the drive
    // going on behind the failed one): the position is found on the tape and the data ended
    // behind the counted blocks. Where the drive's session is lost (a transport failure, on
    // which no command goes out), that is done on a new session (the drive opened again). When
    // the position cannot be found, nothing is written and it stays unknown. Never raises.
    void EndDataAfterFailure();
    // Marks the medium unreliable in the catalogue (error event a_text), so that no migration
    // builds on what the agent cannot vouch for; a failed mark is told in the event. Never raises.
    void MarkUnreliable(const std::string& a_text);
    // The last volume's flush; one that fails (low spares excepted: the close handles them)
    // marks the medium unreliable before it raises.
    void FlushOrMark();
    void RecreateFRI(const std::string& a_text);
    bool OnDiskFRIMatches();
    // Volume change after a full volume; a_capacity: after a capacity check (not an end of
    // medium).
    void ChangeVolume(df_FRI& a_fri, bool a_newVolume, bool a_capacity, cmn_MicroTime& a_start);
    // The split refusal: closes the volume and ends the migration with i_FORCED_ABORT.
    // After a block the medium refused (overflow, LBA out of range): FRI volume end, volume
    // close, forced abort when the split is refused; the refusal is the caller's to raise.
    void CloseAfterRefusedWrite(df_FRI& a_fri, const zyn_Error& a_refusal);
    [[noreturn]] void RefuseSplit(df_FRI& a_fri, bool a_endFRI, bool a_stats,
                                  const cmn_MicroTime& a_start);
    bool AbortStops() const;
    void CloseMigFile();
    void SetMigFilePath();
    bool IsODAInDrive() const;

    // m_medium from the thread's drive; zyn_InternalError when it holds none.
    void TakeMedium();

    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    std::shared_ptr<bea_Drive> m_drive;
    bea_Drive* m_drive_p;
    // The medium written: kept while m_vol_p points into it (a release may close the drive).
    std::shared_ptr<bea_Medium> m_medium;
    bea_JobRef m_jobRef;
    tlx::i_FSC_var m_fsc;
    std::unique_ptr<cmn_File> migFile;
    tlx::i_ResourceManager_var m_rm;
    bea_Volume* m_vol_p = nullptr;
    bool m_abortOnSplit = false;
    bool m_abortOnSetSplit = false;
    UInt8_t m_mediaFamily = 0;
    UInt64_t m_dataAmount = 0;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};
