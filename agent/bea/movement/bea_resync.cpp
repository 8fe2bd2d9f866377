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

void bea_FRIThread::ResyncFromDataVol(UInt64_t& a_maxFileID, bool a_fromData)
{
    log_FUNC_CLS_m(bea_FRIThread, ResyncFromDataVol);
    bea_Medium* med = Medium();
    bea_Volume* vol = med->GetCurrentVolume();
    if (vol == nullptr)
        throw zyn_Error(ie_NULLPTR, "Failed to get loaded medium reference!");
    const std::string barcode = med->GetBarcode();
    const bool oda = med->GetMediumFamily() == ::mf_ODA;
    // Only an ODA cartridge keeps its migrations and FRI as files of a mount directory.
    std::string mountPoint;
    std::unique_ptr<cmn_DirLst> listing;
    if (oda)
    {
        mountPoint = bea_CheckedMountPoint(med, vol);
        listing = std::make_unique<cmn_DirLst>(cmn_Path(mountPoint));
    }
    const std::string prefix =
        "Medium " + barcode + ", volume " + std::to_string(med->GetCurVolNumber()) + " : ";
    // Only selects a resync from the data; nothing on the medium is removed for it.
    if (g_cmn.envVar.TEMP_FSC_RESYNC)
        a_fromData = true;
    if (!a_fromData)
    {
        if (med->IsCWO())
            throw zyn_Error(ie_BEA_FRI, "Compliant medium volume doesn't contain FRI.");
        if (!vol->IsClosed())
            throw zyn_Error(ie_BEA_FRI, "Open volume doesn't contain FRI.");
    }
    const std::string uuid = vol->GetVolumeID().ToString();
    const UInt32_t blockSize = vol->GetBlockSize();
    std::unique_ptr<df_Writer> writer;
    std::string newFRI;                 // the rebuilt FRI until it replaces the kept one
    std::unique_ptr<cmn_File> cartFile; // ODA: the migration file or the FRI file being read
    bool cartData = false;              // ODA: some cartridge file gave blocks
    // ODA from data: the next migration file of the cartridge; false when none is left.
    const auto nextCartFile = [&]() -> bool
    {
        if (cartFile && cartFile->IsOpen())
            cartFile->CloseF();
        return bea_NextCartridgeFile(*listing, mountPoint, uuid + "-FRI", cartFile);
    };
    try
    {
        if (a_fromData && !vol->IsClosed())
        {
            try
            {
                writer = std::make_unique<df_Writer>(blk_FRI_c, bbt_DISK_FRI, blockSize);
                writer->NewFRIBuffer(uuid, true, false, true);
                newFRI = df_FRIPath(uuid, false) + ".new";
                writer->Go();
            }
            catch (const std::exception& e)
            {
                const auto* own = dynamic_cast<const zyn_BaseException*>(&e);
                log_WriteEvent(prefix + "FAILED to recreate FRI of volume " + uuid +
                                   ". Error: " + (own != nullptr ? own->GetFriendly() : e.what()),
                               "", m_bea.GetJobID(), barcode);
                writer.reset();
                if (!newFRI.empty())
                    ::unlink(newFRI.c_str());
                newFRI.clear();
            }
        }
        if (oda)
        {
            vol->SetCalcPosition(UInt64_t(vol->GetDataBeginPos()));
            if (a_fromData)
            {
                nextCartFile();
            }
            else
            {
                cartFile = std::make_unique<cmn_File>(cmn_Path(mountPoint + uuid + "-FRI"));
                try
                {
                    zyn_FileInfo_t info;
                    cartFile->StatF(info);
                }
                catch (const zyn_SysError& e)
                {
                    if (e.GetError() == ENOENT)
                        throw zyn_Error(ie_BEA_FRI, "No valid FRI found on the medium volume.");
                }
            }
        }
        else if (a_fromData)
        {
            const bea_Medium::Use use = Guard();
            vol->Rewind();
            vol->SeekFileMark(1);
        }
        else
        {
            const bea_Medium::Use use = Guard();
            if (!vol->SeekFRI())
                throw zyn_Error(ie_BEA_FRI, "No valid FRI found on the medium volume.");
        }
        bool retry = true;
        bool unimported = false; // written blocks behind the imported data
        UInt64_t passStart = vol->GetPosition();
        while (retry && !m_bea.IsAborted())
        {
            if (oda && !cartFile)
                break; // from data: no migration file (left)
            retry = false;
            bool fm = false, eom = false;
            if (oda)
            {
                vol->SetCalcPosition(UInt64_t(vol->GetDataBeginPos()));
                log_DBG_m(dbg_LOW, "File pos set:  " << vol->GetCalcPosition());
            }
            const UInt32_t start =
                a_fromData && !oda ? UInt32_t(vol->GetPosition()) : vol->GetDataBeginPos();
            auto* blkReader = a_fromData
                                  ? new df_BlockReader(blk_Data_c, bbt_TAPE_READ, blockSize,
                                                       vol->GetDataBeginPos())
                                  : new df_BlockReader(blk_FRI_c, bbt_DISK_FRI, blockSize, 0);
            auto rec = std::make_unique<df_FSCRecoverer>(
                m_fsc.in(), a_maxFileID, blkReader, med->GetMediumKey(), med->GetCurVolNumber(),
                vol->GetVolumeID(), vol->GetPoolID(), vol->GetPartitionID(), start, writer.get());
            rec->SetCatalogSink(bea_CatalogSinkOf(m_fsc.in()));
            bea_VolumeReader* reader =
                oda ? new bea_VolumeReader(blkReader->GetMgr(), vol, fm, eom, cartFile.get(), med)
                    : new bea_VolumeReader(blkReader->GetMgr(), vol, fm, eom, med);
            // The consumer goes first: a reader that waits for a free block ends only then.
            const auto endPass = [&]
            {
                if (reader != nullptr)
                    reader->StopReading();
                rec.reset();
                bea_VolumeReader::JoinAndFree(reader);
            };
            // ODA: the pass of one cartridge file ends; true when another file follows.
            const auto endOfCartFile = [&]() -> bool
            {
                reader->StopReading(); // no read runs or starts on the file from here
                cartData |= vol->GetPosition() > vol->GetDataBeginPos();
                bool more = false;
                try
                {
                    more = nextCartFile();
                    rec->ImportEOD(UInt32_t(vol->GetPosition()), true);
                }
                catch (...)
                {
                    endPass();
                    throw;
                }
                endPass();
                return more;
            };
            const auto lastGood = [&]() -> UInt32_t
            {
                if (oda)
                    return UInt32_t(vol->GetPosition());
                UInt64_t last = rec->GetLastKnownGoodBlockID();
                // Before any good block of the pass the id is 0: nothing behind the pass start.
                if (last < rec->GetBlockID())
                    last = last < passStart ? passStart : vol->GetNextBlockPosition(UInt32_t(last));
                log_DBG_m(dbg_NORM, "lastGoodPos = " << last);
                return UInt32_t(last);
            };
            try
            {
                rec->Unpack();
                if (!a_fromData && !rec->ExistsFRSt())
                    throw zyn_Error(ie_BEA_FRI, "Recovery from FRI but no FRSt record found!");
                if (oda && a_fromData)
                {
                    // One migration per file: however this file ended, the next one follows.
                    retry = endOfCartFile();
                    continue;
                }
                if (!oda && !fm && !eom)
                {
                    // A blank stretch, or the consumer ended first: a later migration may follow.
                    const UInt32_t eod = UInt32_t(vol->GetPosition());
                    log_DBG_m(dbg_NORM, "EOD pos " << eod);
                    reader->StopReading();
                    bea_VolumeReader::JoinAndFree(reader);
                    try
                    {
                        LocateGoodBlock(vol, eod, false, nullptr);
                        const UInt64_t pos = vol->GetPosition();
                        if (pos > eod && bea_PassRestartsBehind(pos, passStart))
                        {
                            log_ERR_m(log_WARNING, "Found migration at "
                                                       << pos << " after blank sector " << eod
                                                       << ". Restart recovery from here.");
                            if (SearchSkippedData())
                            {
                                log_ERR_m(log_WARNING, prefix << "Written blocks between " << eod
                                                              << " and " << pos
                                                              << " belong to no migration found.");
                                unimported = true;
                            }
                            if (a_fromData)
                                rec->ImportEOD(eod, false);
                            passStart = pos;
                            retry = true;
                        }
                        else
                        {
                            vol->SeekPosition(eod);
                        }
                    }
                    catch (const zyn_Error& e)
                    {
                        if (!bea_EndsRecordedData(e.GetError()))
                            throw;
                        // Blocks the search read but no pass imported: the data ends behind
                        // them, and the kept FRI, which may describe them, stays.
                        const UInt64_t end = std::max<UInt64_t>(eod, SearchDataEnd());
                        if (end > eod)
                        {
                            log_ERR_m(log_WARNING, prefix << "Written blocks from " << eod << " to "
                                                          << end
                                                          << " belong to no migration found.");
                            unimported = true;
                        }
                        vol->SeekPosition(UInt32_t(end));
                    }
                }
                // Only the close's file mark ends a migration whose last file goes on elsewhere.
                if (!retry && a_fromData)
                    rec->ImportEOD(UInt32_t(vol->GetPosition()), fm);
                if (!a_fromData && !oda)
                    rec->VerifyEOD(vol->GetDataBeginPos());
            }
            catch (const zyn_DFError& e)
            {
                if (!a_fromData)
                {
                    endPass();
                    throw;
                }
                if (oda)
                {
                    log_DBG_m(dbg_LOW, "zyn_DFError: " << e.GetFriendly());
                    retry = endOfCartFile();
                    continue;
                }
                const UInt64_t errBlock = rec->GetBlockID();
                log_DBG_m(dbg_NORM, "posErrBlock = " << errBlock << ", lastGoodPos = "
                                                     << rec->GetLastKnownGoodBlockID());
                rec->ResetRawStream();
                const UInt32_t last = lastGood();
                reader->StopReading();
                bea_VolumeReader::JoinAndFree(reader);
                try
                {
                    retry =
                        RecoverFromDFError(med, vol, fm, e, rec.get(),
                                           UInt32_t(rec->GetLastKnownGoodBlockID()), passStart) &&
                        bea_PassRestartsBehind(vol->GetPosition(), passStart);
                }
                catch (...)
                {
                    rec->DropPart();
                    rec->ImportEOD(last, false);
                    endPass();
                    throw;
                }
                rec->ImportEOD(vol->GetPosition() <= errBlock ? UInt32_t(vol->GetPosition()) : last,
                               false);
                if (retry)
                    passStart = vol->GetPosition();
                else if (!fm)
                    DataEndsBehind(vol, last);
            }
            catch (...)
            {
                if (a_fromData && rec)
                {
                    // A failure half-way gives the catalogue nothing of the part it cut.
                    rec->DropPart();
                    rec->ResetRawStream();
                    rec->ImportEOD(lastGood(), false);
                }
                endPass();
                throw;
            }
            endPass();
        }
        if (writer)
        {
            if (m_bea.IsAborted() || unimported)
            {
                // Only a whole volume's FRI may replace the one the migration keeps.
                writer.reset();
                ::unlink(newFRI.c_str());
            }
            else
            {
                writer->EndOfData();
                writer.reset();
                // An ODA position counts within the last file read.
                if (oda ? !cartData : vol->GetDataBeginPos() == vol->GetCalcPosition())
                {
                    ::unlink(df_FRIPath(uuid, false).c_str());
                    log_DBG_m(dbg_LOW, "Empty FRI file erased: " << df_FRIPath(uuid, false));
                }
            }
        }
    }
    catch (const std::exception& e)
    {
        const auto* own = dynamic_cast<const zyn_BaseException*>(&e);
        log_DBG_m(dbg_NORM, "Caught exception while recovering FRI/FSC: "
                                << (own != nullptr ? own->GetFriendly() : e.what()));
        writer.reset();
        if (!newFRI.empty())
        {
            log_DBG_m(dbg_NORM, "FRI must be incomplete. Erasing...");
            ::unlink(newFRI.c_str());
        }
        log_WriteEvent(evt_ERROR,
                       prefix + "FAILED to recover FSC from " + (a_fromData ? "data." : "FRI.") +
                           " Error: " + (own != nullptr ? own->GetFriendly() : e.what()),
                       "", m_bea.GetJobID(), barcode);
        // A disk that failed the rebuilt FRI (a full disk) is the disk's failure.
        if (const auto* sys = dynamic_cast<const zyn_SysError*>(&e))
            throw bea_DiskFailure(*sys, "Cannot write the FRI rebuilt by the resync of " + uuid);
        throw;
    }
    catch (...)
    {
        log_DBG_m(dbg_NORM, "Caught unknown exception while recovering FRI/FSC.");
        writer.reset();
        if (!newFRI.empty())
            ::unlink(newFRI.c_str());
        log_WriteEvent(evt_ERROR,
                       prefix + "FAILED to recover FSC from " + (a_fromData ? "data." : "FRI.") +
                           " Error: Unknown exception.",
                       "", m_bea.GetJobID(), barcode);
        throw;
    }
    if (m_bea.IsAborted())
    {
        bea_UpdateMediumAccess(med, vol->GetVolumeNumber());
        return;
    }
    try
    {
        vol->SetEOD(UInt32_t(vol->GetCalcPosition()));
        m_bea.UpdateVolumeUsed(vol->GetVolumeInfo().closeTime, 0);
    }
    catch (const zyn_Exception& e)
    {
        log_ERR_m(log_WARNING, "Failed to update volume usage:" << e);
    }
    bea_UpdateMediumAccess(med, vol->GetVolumeNumber());
}
