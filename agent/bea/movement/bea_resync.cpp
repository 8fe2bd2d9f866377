// The catalogue resync of the FRI thread: rebuilds a partition's file-system catalogue from the
// loaded volume's FRI or from its data blocks, and an open volume's on-disk FRI on the way.

#include "bea_frithread.h"

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_recall.h"
#include "bea_volume.h"
#include "bea_volumereader.h"
#include "i_bea_impl.h"

#include "cmn.h"
#include "cmn_file.h"
#include "df_recover.h"
#include "ipc.h"
#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

df_CatalogSink* bea_CatalogSinkOf(tlx::i_FSC_ptr a_fsc)
{
    if (CORBA::is_nil(a_fsc) || !ipc_Corba::IsInitialised())
        return nullptr;
    try
    {
        PortableServer::POA_ptr poa = ipc_Corba::Singleton().RootPOA(); // not ours to release
        PortableServer::Servant s = poa->reference_to_servant(a_fsc);
        df_CatalogSink* sink = dynamic_cast<df_CatalogSink*>(s);
        s->_remove_ref();
        return sink;
    }
    catch (...)
    {
        return nullptr;
    }
}

bool bea_PassRestartsBehind(UInt64_t a_newStart, UInt64_t a_passStart)
{
    return a_newStart > a_passStart;
}

namespace
{

// What the medium answered about its data (a block the data-format library rejects, a short,
// unreadable or blank block, the end of the data): the pass goes on behind it. A failure of the
// drive or the transport (the reader hands it on as a data-format error too) says nothing of
// the data there: the resync ends with it rather than skip what it could not read.
bool MediumAnswer(int a_code)
{
    return a_code / 1000 == ie_DF_DIRTY_BLK / 1000 || a_code == ie_MEDIUM_ILENGTH ||
           a_code == ie_MEDIUM_MEDERR || bea_EndsRecordedData(a_code);
}

} // namespace

// One resync of the loaded volume: the state its passes share. Its traces name the thread's
// ResyncFromDataVol (a_fnID).
class bea_ResyncRun
{
public:
    // Checks that the volume can be resynced as asked; a_fromData may be forced by the setting.
    bea_ResyncRun(bea_FRIThread& a_thread, const log_FunctionID& a_fnID, UInt64_t& a_maxFileID,
                  bool a_fromData);
    // Feeds the catalogue, rebuilding an open volume's FRI on the way; a failure is logged and
    // passed on.
    void Recover();
    // The volume's end and usage behind the recovery, and the medium's access time.
    void Finish();

private:
    friend class bea_ResyncPass;

    // The rebuilt FRI of an open volume, read from the data; a failure only loses the rebuild.
    void OpenNewFRI();
    // The volume at the start of what the first pass reads (data or FRI).
    void Position();
    void RunPasses();
    // Keeps the rebuilt FRI of a whole volume, erases any other.
    void CloseNewFRI();
    void LogFailure(const std::string& a_error);
    // Throws when a release took the medium from the job: that, not what the closed drive
    // answered, ends the resync.
    void CheckHeld() { m_thread.Medium(); }
    // ODA from data: the next migration file of the cartridge; false when none is left.
    bool NextCartFile();

    bea_FRIThread& m_thread;
    i_BackEndAgent_i& m_bea;
    tlx::i_FSC_ptr m_fsc; // the thread's
    const log_FunctionID& s_fnID_;
    UInt64_t& m_maxFileID;
    bool m_fromData;
    bea_Medium* m_med;
    bea_Volume* m_vol;
    std::string m_barcode;
    bool m_oda = false;
    // Only an ODA cartridge keeps its migrations and FRI as files of a mount directory.
    std::string m_mountPoint;
    std::unique_ptr<cmn_DirLst> m_listing;
    std::string m_prefix;
    std::string m_uuid;
    UInt32_t m_blockSize = 0;
    std::unique_ptr<df_Writer> m_writer;
    std::string m_newFRI;                 // the rebuilt FRI until it replaces the kept one
    std::unique_ptr<cmn_File> m_cartFile; // ODA: the migration file or the FRI file being read
    bool m_cartData = false;              // ODA: some cartridge file gave blocks
    bool m_unimported = false;            // written blocks the catalogue got nothing of
    UInt64_t m_passStart = 0;
};

// One pass of a resync: reads the volume (or one cartridge file) from the current position
// into the catalogue until the data, a blank stretch or a data-format error end it.
class bea_ResyncPass
{
public:
    explicit bea_ResyncPass(bea_ResyncRun& a_run);
    // True when another pass follows.
    bool Run();

private:
    // The consumer goes first: a reader that waits for a free block ends only then.
    void End();
    // ODA: the pass of one cartridge file ends; true when another file follows.
    bool EndOfCartFile();
    UInt32_t LastGood();
    // A blank stretch, or the consumer ended first: a later migration may follow.
    bool PastBlankStretch();
    bool RestartBehind(UInt32_t a_eod, UInt64_t a_pos);
    void EndAtSearchEnd(UInt32_t a_eod);
    // From data on tape: the search behind the error block; true when a pass restarts there.
    bool AfterDFError(const zyn_DFError& a_err);
    // A failure half-way gives the catalogue nothing of the part it cut.
    void DropFailedPart();
    // Written blocks the search passed over to a migration start or the end (the rest of a
    // migration a blank stretch or an error cut) give the catalogue nothing: the medium counts
    // as dirty, and an open volume keeps its FRI.
    void PassedOver(const std::string& a_where);

    bea_ResyncRun& m_run;
    const log_FunctionID& s_fnID_;
    bea_Volume* m_vol;
    bool m_fm = false;
    bool m_eom = false;
    std::unique_ptr<df_FSCRecoverer> m_rec;
    bea_VolumeReader* m_reader = nullptr;
};

bea_ResyncRun::bea_ResyncRun(bea_FRIThread& a_thread, const log_FunctionID& a_fnID,
                             UInt64_t& a_maxFileID, bool a_fromData)
    : m_thread(a_thread), m_bea(a_thread.m_bea), m_fsc(a_thread.m_fsc.in()), s_fnID_(a_fnID),
      m_maxFileID(a_maxFileID), m_fromData(a_fromData), m_med(a_thread.Medium()),
      m_vol(m_med->GetCurrentVolume())
{
    if (m_vol == nullptr)
        throw zyn_Error(ie_NULLPTR, "Failed to get loaded medium reference!");
    m_barcode = m_med->GetBarcode();
    m_oda = m_med->GetMediumFamily() == ::mf_ODA;
    if (m_oda)
    {
        m_mountPoint = bea_CheckedMountPoint(m_med, m_vol);
        m_listing = std::make_unique<cmn_DirLst>(cmn_Path(m_mountPoint));
    }
    m_prefix =
        "Medium " + m_barcode + ", volume " + std::to_string(m_med->GetCurVolNumber()) + " : ";
    // Only selects a resync from the data; nothing on the medium is removed for it.
    if (g_cmn.envVar.TEMP_FSC_RESYNC)
        m_fromData = true;
    if (!m_fromData)
    {
        if (m_med->IsCWO())
            throw zyn_Error(ie_BEA_FRI, "Compliant medium volume doesn't contain FRI.");
        if (!m_vol->IsClosed())
            throw zyn_Error(ie_BEA_FRI, "Open volume doesn't contain FRI.");
    }
    m_uuid = m_vol->GetVolumeID().ToString();
    m_blockSize = m_vol->GetBlockSize();
}

void bea_ResyncRun::Recover()
{
    try
    {
        if (m_fromData && !m_vol->IsClosed())
            OpenNewFRI();
        Position();
        RunPasses();
        CloseNewFRI();
    }
    catch (const std::exception& e)
    {
        const auto* own = dynamic_cast<const zyn_BaseException*>(&e);
        log_DBG_m(dbg_NORM, "Caught exception while recovering FRI/FSC: "
                                << (own != nullptr ? own->GetFriendly() : e.what()));
        m_writer.reset();
        if (!m_newFRI.empty())
        {
            log_DBG_m(dbg_NORM, "FRI must be incomplete. Erasing...");
            ::unlink(m_newFRI.c_str());
        }
        LogFailure(own != nullptr ? own->GetFriendly() : e.what());
        // A disk that failed the rebuilt FRI (a full disk) is the disk's failure.
        if (const auto* sys = dynamic_cast<const zyn_SysError*>(&e))
            throw bea_DiskFailure(*sys, "Cannot write the FRI rebuilt by the resync of " + m_uuid);
        throw;
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Caught unknown exception while recovering FRI/FSC.");
        m_writer.reset();
        if (!m_newFRI.empty())
            ::unlink(m_newFRI.c_str());
        LogFailure("Unknown exception.");
        throw;
    }
}

void bea_ResyncRun::LogFailure(const std::string& a_error)
{
    log_WriteEvent(evt_ERROR,
                   m_prefix + "FAILED to recover FSC from " + (m_fromData ? "data." : "FRI.") +
                       " Error: " + a_error,
                   "", m_bea.GetJobID(), m_barcode);
}

void bea_ResyncRun::OpenNewFRI()
{
    try
    {
        m_writer = std::make_unique<df_Writer>(blk_FRI_c, bbt_DISK_FRI, m_blockSize);
        m_writer->NewFRIBuffer(m_uuid, true, false, true);
        m_newFRI = df_FRIPath(m_uuid, false) + ".new";
        m_writer->Go();
    }
    catch (const std::exception& e)
    {
        const auto* own = dynamic_cast<const zyn_BaseException*>(&e);
        log_WriteEvent(m_prefix + "FAILED to recreate FRI of volume " + m_uuid +
                           ". Error: " + (own != nullptr ? own->GetFriendly() : e.what()),
                       "", m_bea.GetJobID(), m_barcode);
        m_writer.reset();
        if (!m_newFRI.empty())
            ::unlink(m_newFRI.c_str());
        m_newFRI.clear();
    }
}

void bea_ResyncRun::Position()
{
    if (m_oda)
    {
        m_vol->SetCalcPosition(UInt64_t(m_vol->GetDataBeginPos()));
        if (m_fromData)
        {
            NextCartFile();
            return;
        }
        m_cartFile = std::make_unique<cmn_File>(cmn_Path(m_mountPoint + m_uuid + "-FRI"));
        try
        {
            zyn_FileInfo_t info;
            m_cartFile->StatF(info);
        }
        catch (const zyn_SysError& e)
        {
            if (e.GetError() == ENOENT)
                throw zyn_Error(ie_BEA_FRI, "No valid FRI found on the medium volume.");
        }
    }
    else if (m_fromData)
    {
        const bea_Medium::Use use = m_thread.Guard();
        m_vol->Rewind();
        m_vol->SeekFileMark(1);
    }
    else
    {
        const bea_Medium::Use use = m_thread.Guard();
        if (!m_vol->SeekFRI())
            throw zyn_Error(ie_BEA_FRI, "No valid FRI found on the medium volume.");
    }
}

bool bea_ResyncRun::NextCartFile()
{
    if (m_cartFile && m_cartFile->IsOpen())
        m_cartFile->CloseF();
    return bea_NextCartridgeFile(*m_listing, m_mountPoint, m_uuid + "-FRI", m_cartFile);
}

void bea_ResyncRun::RunPasses()
{
    bool retry = true;
    m_passStart = m_vol->GetPosition();
    while (retry && !m_bea.IsAborted())
    {
        if (m_oda && !m_cartFile)
            break; // from data: no migration file (left)
        retry = bea_ResyncPass(*this).Run();
    }
}

void bea_ResyncRun::CloseNewFRI()
{
    if (!m_writer)
        return;
    if (m_bea.IsAborted() || m_unimported)
    {
        // Only a whole volume's FRI may replace the one the migration keeps.
        m_writer.reset();
        ::unlink(m_newFRI.c_str());
        return;
    }
    m_writer->EndOfData();
    m_writer.reset();
    // An ODA position counts within the last file read.
    if (m_oda ? !m_cartData : m_vol->GetDataBeginPos() == m_vol->GetCalcPosition())
    {
        ::unlink(df_FRIPath(m_uuid, false).c_str());
        log_DBG_m(dbg_LOW, "Empty FRI file erased: " << df_FRIPath(m_uuid, false));
    }
}

void bea_ResyncRun::Finish()
{
    if (m_bea.IsAborted())
    {
        bea_UpdateMediumAccess(m_med, m_vol->GetVolumeNumber());
        return;
    }
    try
    {
        m_vol->SetEOD(UInt32_t(m_vol->GetCalcPosition()));
        m_bea.UpdateVolumeUsed(m_vol->GetVolumeInfo().closeTime, 0);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_ID_m(s_fnID_, log_WARNING, "Failed to update volume usage:" << e);
    }
    bea_UpdateMediumAccess(m_med, m_vol->GetVolumeNumber());
}

bea_ResyncPass::bea_ResyncPass(bea_ResyncRun& a_run)
    : m_run(a_run), s_fnID_(a_run.s_fnID_), m_vol(a_run.m_vol)
{
    const bool fromData = m_run.m_fromData;
    const bool oda = m_run.m_oda;
    bea_Medium* med = m_run.m_med;
    if (oda)
    {
        m_vol->SetCalcPosition(UInt64_t(m_vol->GetDataBeginPos()));
        log_DBG_m(dbg_LOW, "File pos set:  " << m_vol->GetCalcPosition());
    }
    const UInt32_t start =
        fromData && !oda ? UInt32_t(m_vol->GetPosition()) : m_vol->GetDataBeginPos();
    auto* blkReader = fromData ? new df_BlockReader(blk_Data_c, bbt_TAPE_READ, m_run.m_blockSize,
                                                    m_vol->GetDataBeginPos())
                               : new df_BlockReader(blk_FRI_c, bbt_DISK_FRI, m_run.m_blockSize, 0);
    m_rec = std::make_unique<df_FSCRecoverer>(m_run.m_fsc, m_run.m_maxFileID, blkReader,
                                              med->GetMediumKey(), med->GetCurVolNumber(),
                                              m_vol->GetVolumeID(), m_vol->GetPoolID(),
                                              m_vol->GetPartitionID(), start, m_run.m_writer.get());
    m_rec->SetCatalogSink(bea_CatalogSinkOf(m_run.m_fsc));
    m_reader = oda ? new bea_VolumeReader(blkReader->GetMgr(), m_vol, m_fm, m_eom,
                                          m_run.m_cartFile.get(), med)
                   : new bea_VolumeReader(blkReader->GetMgr(), m_vol, m_fm, m_eom, med);
}

bool bea_ResyncPass::Run()
{
    const bool fromData = m_run.m_fromData;
    const bool oda = m_run.m_oda;
    bool retry = false;
    try
    {
        m_rec->Unpack();
        if (!fromData && !m_rec->ExistsFRSt())
            throw zyn_Error(ie_BEA_FRI, "Recovery from FRI but no FRSt record found!");
        // One migration per file: however this file ended, the next one follows.
        if (oda && fromData)
            return EndOfCartFile();
        if (!oda && !m_fm && !m_eom)
            retry = PastBlankStretch();
        // Only the close's file mark ends a migration whose last file goes on elsewhere.
        if (!retry && fromData)
            m_rec->ImportEOD(UInt32_t(m_vol->GetPosition()), m_fm);
        if (!fromData && !oda)
            m_rec->VerifyEOD(m_vol->GetDataBeginPos());
    }
    catch (const zyn_DFError& e)
    {
        if (!fromData)
        {
            End();
            throw;
        }
        if (!MediumAnswer(e.GetError()))
        {
            DropFailedPart();
            End();
            m_run.CheckHeld();
            throw zyn_Error(e.GetError(), e.GetContext(),
                            "Reading the volume failed at block " +
                                std::to_string(e.GetBlockOffset()) + ": " + e.GetDetailed());
        }
        if (oda)
        {
            log_DBG_m(dbg_LOW, "zyn_DFError: " << e.GetFriendly());
            return EndOfCartFile();
        }
        // A block the drive cannot read is damaged data: the medium counts as dirty, also
        // where no block follows it, and the FRI rebuilt without it is not the volume's whole.
        if (e.GetError() == ie_MEDIUM_MEDERR)
        {
            m_run.m_thread.SetMediumDirty();
            m_run.m_unimported = true;
            retry = AfterDFError(
                zyn_DFError(ie_DF_DIRTY_BLK, e.GetContext(), e.GetDetailed(), e.GetBlockOffset()));
        }
        else
        {
            retry = AfterDFError(e);
        }
    }
    catch (...)
    {
        DropFailedPart();
        End();
        throw;
    }
    End();
    return retry;
}

void bea_ResyncPass::End()
{
    if (m_reader != nullptr)
        m_reader->StopReading();
    m_rec.reset();
    bea_VolumeReader::JoinAndFree(m_reader);
}

bool bea_ResyncPass::EndOfCartFile()
{
    m_reader->StopReading(); // no read runs or starts on the file from here
    m_run.m_cartData |= m_vol->GetPosition() > m_vol->GetDataBeginPos();
    bool more = false;
    try
    {
        more = m_run.NextCartFile();
        m_rec->ImportEOD(UInt32_t(m_vol->GetPosition()), true);
    }
    catch (...)
    {
        End();
        throw;
    }
    End();
    return more;
}

UInt32_t bea_ResyncPass::LastGood()
{
    if (m_run.m_oda)
        return UInt32_t(m_vol->GetPosition());
    UInt64_t last = m_rec->GetLastKnownGoodBlockID();
    // Before any good block of the pass the id is 0: nothing behind the pass start.
    if (last < m_rec->GetBlockID())
        last = last < m_run.m_passStart ? m_run.m_passStart
                                        : m_vol->GetNextBlockPosition(UInt32_t(last));
    log_DBG_m(dbg_NORM, "lastGoodPos = " << last);
    return UInt32_t(last);
}

bool bea_ResyncPass::PastBlankStretch()
{
    const UInt32_t eod = UInt32_t(m_vol->GetPosition());
    log_DBG_m(dbg_NORM, "EOD pos " << eod);
    m_reader->StopReading();
    bea_VolumeReader::JoinAndFree(m_reader);
    try
    {
        m_run.m_thread.LocateGoodBlock(m_vol, eod, false, nullptr);
        const UInt64_t pos = m_vol->GetPosition();
        if (pos > eod && bea_PassRestartsBehind(pos, m_run.m_passStart))
            return RestartBehind(eod, pos);
        m_vol->SeekPosition(eod);
    }
    catch (const zyn_Error& e)
    {
        if (!bea_EndsRecordedData(e.GetError()))
            throw;
        EndAtSearchEnd(eod);
    }
    return false;
}

void bea_ResyncPass::PassedOver(const std::string& a_where)
{
    log_ERR_ID_m(s_fnID_, log_WARNING,
                 m_run.m_prefix << "Written blocks " << a_where
                                << " belong to no migration found.");
    m_run.m_thread.SetMediumDirty();
    m_run.m_unimported = true;
}

bool bea_ResyncPass::RestartBehind(UInt32_t a_eod, UInt64_t a_pos)
{
    log_ERR_ID_m(s_fnID_, log_WARNING,
                 "Found migration at " << a_pos << " after blank sector " << a_eod
                                       << ". Restart recovery from here.");
    if (m_run.m_thread.SearchSkippedData())
        PassedOver("between " + std::to_string(a_eod) + " and " + std::to_string(a_pos));
    if (m_run.m_fromData)
        m_rec->ImportEOD(a_eod, false);
    m_run.m_passStart = a_pos;
    return true;
}

void bea_ResyncPass::EndAtSearchEnd(UInt32_t a_eod)
{
    // Blocks the search read but no pass imported: the data ends behind them, and the kept FRI,
    // which may describe them, stays.
    const UInt64_t end = std::max<UInt64_t>(a_eod, m_run.m_thread.SearchDataEnd());
    if (end > a_eod)
        PassedOver("from " + std::to_string(a_eod) + " to " + std::to_string(end));
    m_vol->SeekPosition(UInt32_t(end));
}

bool bea_ResyncPass::AfterDFError(const zyn_DFError& a_err)
{
    const UInt64_t errBlock = m_rec->GetBlockID();
    log_DBG_m(dbg_NORM, "posErrBlock = " << errBlock
                                         << ", lastGoodPos = " << m_rec->GetLastKnownGoodBlockID());
    m_rec->ResetRawStream();
    const UInt32_t last = LastGood();
    m_reader->StopReading();
    bea_VolumeReader::JoinAndFree(m_reader);
    bool retry = false;
    try
    {
        retry = m_run.m_thread.RecoverFromDFError(m_run.m_med, m_vol, m_fm, a_err, m_rec.get(),
                                                  UInt32_t(m_rec->GetLastKnownGoodBlockID()),
                                                  m_run.m_passStart) &&
                bea_PassRestartsBehind(m_vol->GetPosition(), m_run.m_passStart);
    }
    catch (...)
    {
        m_rec->DropPart();
        m_rec->ImportEOD(last, false);
        End();
        throw;
    }
    m_rec->ImportEOD(m_vol->GetPosition() <= errBlock ? UInt32_t(m_vol->GetPosition()) : last,
                     false);
    if (m_run.m_thread.SearchSkippedData())
        PassedOver("behind block " + std::to_string(errBlock));
    if (retry)
        m_run.m_passStart = m_vol->GetPosition();
    else if (!m_fm)
        m_run.m_thread.DataEndsBehind(m_vol, last);
    return retry;
}

void bea_ResyncPass::DropFailedPart()
{
    if (m_run.m_fromData && m_rec)
    {
        m_rec->DropPart();
        m_rec->ResetRawStream();
        m_rec->ImportEOD(LastGood(), false);
    }
}

void bea_FRIThread::ResyncFromDataVol(UInt64_t& a_maxFileID, bool a_fromData)
{
    log_FUNC_CLS_m(bea_FRIThread, ResyncFromDataVol);
    bea_ResyncRun run(*this, s_fnID_, a_maxFileID, a_fromData);
    run.Recover();
    run.Finish();
}
