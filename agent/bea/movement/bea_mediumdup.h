#pragma once
// Volume duplication through chunk files in the disk-buffer directory: the reader dumps the
// volume of the agent's resource into "<volume UUID>.<n>" (chunk 0: the 64 KiB header and the
// blocks up to the first file mark; chunk n: one file-mark section), the writer writes them to
// the volume of its own resource, a file mark behind every chunk but the last, deleting each
// chunk once written, and can append a volume behind it.

#include "bea_types.h"
#include "i_bea_impl.h"
#include "cmn_thread.h"
#include "i_types.h"

#include <memory>
#include <string>
#include <vector>

class i_BackEndAgent_i;
class bea_Drive;
class cmn_UUID_t;

class bea_DupReadThread : public cmn_Thread
{
public:
    bea_DupReadThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p);
    ~bea_DupReadThread() override;

    void ReadMedVolume();
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }

    static const char* const s_className;

protected:
    void Run(void*) override;

private:
    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef; // the job the completion goes to
    bea_Drive* m_drive_p;
    std::shared_ptr<bea_Drive> m_driveHold;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};

class bea_DupWriteThread : public cmn_Thread
{
public:
    bea_DupWriteThread(i_BackEndAgent_i& a_bea, bea_Drive* a_drive_p, UInt32_t a_volSize,
                       bool a_appendVol);
    ~bea_DupWriteThread() override;

    void WriteMedVolume();
    void AppendVolume();
    tlx::i_CompletionStatus_e GetStatus() const { return m_status; }
    UInt32_t GetVolChunks() const { return m_volChunks; }

    // The size to append behind a written volume of a_size (both in the unit of the medium's
    // volume sizes), of which the drive estimates a_total and a_remaining (kB): the source size
    // a_volSize less the written volume's used share.
    // zyn_Error ie_BEA_FORMAT when the share cannot be computed (a total of 0, more remaining
    // than the total) or is above the source size.
    static UInt32_t AppendSize(UInt32_t a_volSize, UInt32_t a_size, UInt64_t a_total,
                               UInt64_t a_remaining);

    static const char* const s_className;

protected:
    void Run(void*) override;

private:
    // First member, released last: the agent counts this thread until it is wholly gone.
    cmn_ThreadCountHold m_counted;
    i_BackEndAgent_i& m_bea;
    bea_JobRef m_jobRef; // the job the completion goes to
    bea_Drive* m_drive_p;
    std::shared_ptr<bea_Drive> m_driveHold;
    UInt32_t m_volSize;
    bool m_appendVol;
    UInt32_t m_volChunks = 0;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};

// The volume UUID that names the chunks: the resource's medium volume ID, which must be a UUID
// (zyn_Error ie_INVALID_ARG otherwise); its canonical text.
std::string bea_DupChunkUUID(const std::string& a_medVolID);
// "<diskbuf><uuid>.<n>".
std::string bea_DupChunkPath(const std::string& a_uuid, UInt32_t a_n);
// The numbers of the chunk files of a_uuid in the disk-buffer directory, ascending; only names
// "<uuid>.<n>" with n decimal without leading zeros count.
std::vector<UInt32_t> bea_DupListChunks(const std::string& a_uuid);
