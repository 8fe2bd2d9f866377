/*
 * Runs the producing side of a read pass on its own thread. RunUndetached calls ReadLoop, which
 * takes a free block from the block manager, fills it with one read from the volume and flushes it
 * to the consumer. Exceptions end the loop, and RunUndetached translates them into the owner's
 * flags or an error set on the writer. The flags are references to the owner's variables, so these
 * must outlive the thread. For a non-ODA volume, bea_ReadBlockConfirmed stands between the loop
 * and the device, so that a single odd answer is not taken for the end of the data.
 */
#include "bea_volumereader.h"

#include "bea_medium.h"
#include "bea_mediumend.h"
#include "bea_tapevolume.h"
#include "bea_volume.h"
#include "cmn.h"
#include "log.h"

#include <optional>

const char* const bea_VolumeReader::s_className = "bea_VolumeReader";

bea_VolumeReader::bea_VolumeReader(df_BlockManager& a_blkMgr, bea_Volume* a_medVol_p,
                                   bool& a_fmDetected, bool& a_eomDetected,
                                   const bea_Medium* a_medium)
    : cmn_Thread(nullptr, PRIO_NORM), m_mgrWriter(std::make_unique<df_MgrWriter>(a_blkMgr)),
      m_medVol_p(a_medVol_p), m_fmDetected(a_fmDetected), m_eomDetected(a_eomDetected),
      odaMedia(false), m_medium(a_medium)
{
    // Must stay the last step: the new thread may run at once and uses the members set in the
    // initializer list.
    StartUndetached();
}

bea_VolumeReader::bea_VolumeReader(df_BlockManager& a_blkMgr, bea_Volume* a_medVol_p,
                                   bool& a_fmDetected, bool& a_eomDetected, cmn_File* a_mediaFile,
                                   const bea_Medium* a_medium)
    : cmn_Thread(nullptr, PRIO_NORM), m_mgrWriter(std::make_unique<df_MgrWriter>(a_blkMgr)),
      m_medVol_p(a_medVol_p), m_fmDetected(a_fmDetected), m_eomDetected(a_eomDetected),
      odaMedia(true), m_mediaFile(a_mediaFile), m_medium(a_medium)
{
    // The start again follows all the initialisation. Here odaMedia is true, so ReadLoop reads
    // through m_mediaFile and divides positions by the block size.
    StartUndetached();
}

bea_VolumeReader::~bea_VolumeReader() = default;

// Once this returns, no further block read starts, because the lock is held during a read and the
// flags are tested under it. The thread itself may still be running, so a join is needed before
// the object is freed.
void bea_VolumeReader::StopReading()
{
    // Seen by the reader before its next read even when it takes the lock again first.
    m_stopAsked = true;
    cmn_MutexLock l(m_doRead_x);
    m_doRead = false;
}

// Joins before deleting because the thread works on the object's members. It does not ask for a
// stop, so without StopReading it waits until the reading ends by itself. The pointer is cleared,
// which makes a second call do nothing.
void bea_VolumeReader::JoinAndFree(bea_VolumeReader*& a_reader)
{
    if (a_reader == nullptr)
        return;
    a_reader->Join();
    delete a_reader;
    a_reader = nullptr;
}

namespace
{

bool EndsOrCutsTheRead(int a_code)
{
    return bea_ReadAgainAtEnd_c.Has(a_code) || a_code == ie_MEDIUM_ILENGTH;
}

} // namespace

void bea_ReadBlockConfirmed(bea_Volume& a_vol, UInt8_t* a_buf, UInt64_t a_pos)
{
    // The first answer is kept outside the handler because the second read is compared with its
    // code and the error message quotes its text.
    int first = 0;
    std::string firstText;
    try
    {
        a_vol.Read(a_buf);
        // A whole block at the first attempt needs no confirmation, so the usual read costs one
        // device operation.
        return;
    }
    catch (const zyn_Error& e)
    {
        // A direct-access volume's file marks are entries of its own table, not the drive's.
        if (!EndsOrCutsTheRead(e.GetError()) || (e.GetError() == ie_MEDIUM_FILEMARK &&
                                                 dynamic_cast<bea_TapeVolume*>(&a_vol) == nullptr))
            throw;
        first = e.GetError();
        firstText = e.GetFriendly();
    }
    log_FUNC_m(bea_ReadBlockConfirmed);
    log_DBG_m(dbg_LOW, "Block " << a_pos << " answered " << first << ": read once more.");
    const std::string what = "Block " + std::to_string(a_pos) + " of volume " +
                             a_vol.GetVolumeID().ToString() + " answered \"" + firstText + "\", ";
    try
    {
        // The failed read may have moved the medium past the block, as a tape does at a file mark.
        // Without this step the second read could answer for the next block.
        a_vol.SeekPosition(a_pos);
    }
    catch (const zyn_Error& e)
    {
        // An end answered by the positioning is no second read of the block.
        if (!bea_EndsRecordedData(e.GetError()))
            throw;
        // The different code matters: RunUndetached reports ie_BEA_MEDERR as an error, where the
        // original code could have passed for a normal end.
        throw zyn_Error(ie_BEA_MEDERR, "bea_ReadBlockConfirmed",
                        what + "then the positioning back to it \"" + e.GetFriendly() +
                            "\": what the medium holds there is not known");
    }
    // This text holds if the second read succeeds; otherwise the handler replaces it with the
    // second error's text.
    std::string again = "a whole block";
    try
    {
        // Blank followed by blank is thrown on as blank. A file mark followed by a whole block, or
        // by end of data, falls through to the ie_BEA_MEDERR below.
        a_vol.Read(a_buf);
    }
    catch (const zyn_Error& e)
    {
        // The same answer stands; a failure of another kind is the device's own.
        if (e.GetError() == first || !EndsOrCutsTheRead(e.GetError()))
            throw;
        again = e.GetFriendly();
    }
    throw zyn_Error(ie_BEA_MEDERR, "bea_ReadBlockConfirmed",
                    what + "then " + again +
                        " when read again: what the medium holds there is not known");
}

// Returns normally when the consumer is gone or a stop was asked; device failures and ends of data
// leave as exceptions. The count is a reference so that the caller still has it after an
// exception.
void bea_VolumeReader::ReadLoop(UInt64_t& a_count)
{
    log_FUNC_CLS_m(bea_VolumeReader, ReadLoop);
    const UInt32_t blockSize = m_medVol_p->GetBlockSize();
    for (;;)
    {
        df_DataBlock* blk = m_mgrWriter->GetFree();
        if (blk == nullptr)
        {
            log_DBG_m(dbg_NORM, "Readers went down. Finish writing.");
            return;
        }
        UInt8_t* buf = blk->GetPosition();
        // Move later advances by this whole size, not by a number of bytes read, so a short read
        // has to arrive as an exception.
        const UInt32_t free = blk->GetFreeSize();
        // The guard covers the position query and the read. It is taken after GetFree and dropped
        // before Flush, so it is not held during the exchange with the consumer.
        std::optional<bea_Medium::Use> use;
        if (m_medium != nullptr)
            use.emplace(*m_medium);
        UInt64_t id;
        if (odaMedia)
        {
            // Turns the position into a block number: with blocks of 65536, position 196608 gives
            // 3.
            id = m_medVol_p->GetPosition() / blockSize;
            log_DBG_m(dbg_LOW, "ODA media: pos: " << id);
        }
        else
        {
            id = m_medVol_p->GetPosition();
        }
        // The block ID has 32 bits, so position 0x100000005 is stored as 5. The confirmed read
        // below gets the full value.
        blk->SetBlockID(id & 0xFFFFFFFFu);
        {
            // Test and read share one lock, so a stop cannot slip in between them. Leaving here
            // gives up the block unfilled and unflushed.
            cmn_MutexLock l(m_doRead_x);
            if (!m_doRead || m_stopAsked)
                return;
            if (odaMedia)
                m_medVol_p->ReadFile(m_mediaFile, buf);
            else
                bea_ReadBlockConfirmed(*m_medVol_p, buf, id);
        }
        use.reset();
        ++a_count;
        blk->Move(free);
        m_mgrWriter->Flush();
    }
}

void* bea_VolumeReader::RunUndetached(void*)
{
    log_FUNC_CLS_m(bea_VolumeReader, RunUndetached);
    log_DBG_m(dbg_LOW, "medium reader thread started.");
    UInt64_t count = 0;
    // Used while another error is being handled, so its own failure gives 0 instead of hiding that
    // error. It takes a new guard because the one in ReadLoop was released when the exception left
    // it.
    const auto position = [this]() -> UInt64_t
    {
        try
        {
            std::optional<bea_Medium::Use> use;
            if (m_medium != nullptr)
                use.emplace(*m_medium);
            return m_medVol_p->GetPosition();
        }
        catch (...)
        {
            return 0;
        }
    };
    const auto volID = [this]() -> std::string
    {
        try
        {
            return m_medVol_p->GetVolumeID().ToString();
        }
        catch (...)
        {
            return std::string();
        }
    };
    // The outer try also catches what the handlers inside throw, for instance from SetError, so
    // that no exception leaves the thread function.
    try
    {
        try
        {
            ReadLoop(count);
            log_DBG_m(dbg_DETAIL, "End of reading the data.");
        }
        catch (const zyn_Error& e)
        {
            switch (e.GetError())
            {
            case ie_MEDIUM_FILEMARK:
                m_fmDetected = true;
                log_DBG_m(dbg_LOW, "File mark detected ==> stop reading data.");
                break;
            case ie_MEDIUM_EOM:
                m_eomDetected = true;
                log_DBG_m(dbg_LOW, "End of medium detected ==> stop reading data.");
                break;
            case ie_MEDIUM_EOD:
                m_eomDetected = true;
                log_DBG_m(dbg_LOW, "End of data detected ==> stop reading data.");
                break;
            case ie_MEDIUM_BLANK:
                log_DBG_m(dbg_LOW, "BLANK CHECK - assuming EOD ==> stop reading data.");
                break;
            case ie_MEDIUM_LBA_RANGE:
                m_eomDetected = true;
                log_DBG_m(dbg_LOW, "LBA out of range - assuming EOM ==> stop reading data.");
                log_WriteEvent(evt_WARNING,
                               "Read failed on volume " + volID() + " at position " +
                                   std::to_string(position()) +
                                   ". Assuming end of medium. Error: " + e.GetFriendly());
                break;
            default:
            {
                // Read once, so the event and the error handed to the consumer name the same
                // position.
                const UInt64_t pos = position();
                log_WriteEvent(evt_ERROR, "Read failed on volume '" + volID() + "' at position " +
                                              std::to_string(pos) + ". Error: " + e.GetFriendly());
                m_mgrWriter->SetError(zyn_Error(e.GetError(), e.GetContext(), e.GetDetailed()),
                                      pos & 0xFFFFFFFFu);
                log_DBG_m(dbg_LOW, "Problems reading from medium drive. Thread going down."
                                       << std::endl
                                       << "Error: " << e);
            }
            }
            log_DBG_m(dbg_DETAIL, "End of reading the data.");
        }
        catch (const zyn_SysError& e)
        {
            m_mgrWriter->SetError(zyn_SysError(e.GetError(), e.GetContext(), e.GetDetailed()));
            log_DBG_m(dbg_LOW,
                      "Problems reading from medium drive. Thread going down.Error: " << e);
        }
        catch (const zyn_Exception& e)
        {
            m_mgrWriter->SetError(zyn_Error(e.GetError(), e.GetContext(), e.GetDetailed()),
                                  position() & 0xFFFFFFFFu);
            log_DBG_m(dbg_LOW,
                      "Problems reading from medium drive. Thread going down.Error: " << e);
        }
    }
    catch (const std::exception& e)
    {
        log_DBG_m(dbg_LOW, "Problems reading from medium drive. Thread going down.std::exception: "
                               << e.what());
    }
    catch (...)
    {
        log_DBG_m(dbg_LOW, "Problems reading from medium drive. Thread going down.");
    }
    log_DBG_m(dbg_LOW, "Read " << count << " blocks from medium.");
    log_DBG_m(dbg_LOW, "End of data.");
    // The writer is destroyed here, after any SetError, and does not wait for the object's
    // destructor, which runs only after the join.
    m_mgrWriter.reset();
    return nullptr;
}
