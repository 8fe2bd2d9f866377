#pragma once
// The producer half of a read pass over a medium volume: reads the volume (or one file of an
// ODA cartridge) block by block into a block manager whose consumer runs on the owner's thread.
// Undetached: the constructor starts it, the owner stops it (StopReading) and joins it.

#include "bea_types.h"
#include "cmn_thread.h"
#include "df_pipe.h"

#include <atomic>
#include <memory>

class bea_Medium;
class bea_Volume;
class cmn_File;

// Reads the block at a_pos (where a_vol stands) into a_buf. An answer that ends the data or cuts
// the block short (blank, end of data or medium, a tape's file mark, a short block) counts only
// when a second read of the block gives it again: then it is raised; a different second answer
// (a whole block included) or an end answered by the positioning back to the block raises
// ie_BEA_MEDERR: not a damaged block but an unknown one, which no read pass skips.
void bea_ReadBlockConfirmed(bea_Volume& a_vol, UInt8_t* a_buf, UInt64_t a_pos);

class bea_VolumeReader : public cmn_Thread
{
public:
    // a_medium, when given (the medium that owns the volume, held by the owner): every device
    // operation runs under its use guard, so a drive closed meanwhile ends the reading with an
    // error instead of reaching the device through it.
    bea_VolumeReader(df_BlockManager& a_blkMgr, bea_Volume* a_medVol_p, bool& a_fmDetected,
                     bool& a_eomDetected, const bea_Medium* a_medium = nullptr);
    // ODA: reads the cartridge file a_mediaFile.
    bea_VolumeReader(df_BlockManager& a_blkMgr, bea_Volume* a_medVol_p, bool& a_fmDetected,
                     bool& a_eomDetected, cmn_File* a_mediaFile,
                     const bea_Medium* a_medium = nullptr);
    ~bea_VolumeReader() override;

    // The reader ends before its next read; a read in progress finishes first.
    void StopReading();
    // Joins the thread and frees the object (the owner's only way to end its life).
    static void JoinAndFree(bea_VolumeReader*& a_reader);

    static const char* const s_className;

protected:
    void* RunUndetached(void*) override;

private:
    void ReadLoop(UInt64_t& a_count);

    std::unique_ptr<df_MgrWriter> m_mgrWriter;
    bea_Volume* m_medVol_p;
    bool& m_fmDetected;
    bool& m_eomDetected;
    bool m_doRead = true;
    std::atomic<bool> m_stopAsked{false};
    bool odaMedia;
    cmn_Mutex m_doRead_x;
    cmn_File* m_mediaFile = nullptr;
    const bea_Medium* m_medium = nullptr;
};
