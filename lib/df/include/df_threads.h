#pragma once

// Feeder threads of the block pipeline. Each is a cmn_Thread: Start() runs it detached (the
// object deletes itself at the end), StartUndetached() lets the owner Join() it. Stop() asks it
// to end between blocks. A producer never outlives its usefulness: when the manager is gone,
// the reader has left or the stop flag is set, it ends by itself (see df_pipe.h).

#include <atomic>
#include <memory>
#include <string>

#include "cmn_posix_ipc.h"
#include "cmn_thread.h"
#include "cmn_util.h"
#include "df_pipe.h"

class blk_Thread : public cmn_Thread
{
public:
    void Stop() { m_stop.store(true); }

protected:
    blk_Thread() = default;
    void Run(void*) override { Body(); }
    void* RunUndetached(void*) override
    {
        Body();
        return nullptr;
    }
    virtual void Body() = 0;
    bool StopAsked() const { return m_stop.load(); }

private:
    std::atomic<bool> m_stop{false};
};

// Reads a disk-buffer file (name below the diskbuf directory, or an absolute path) block by
// block into the manager. Block ids are the block numbers in the file, from 0. A short last
// block is accepted when its header says that every used byte was read; otherwise the reader
// gets zyn_DFError ie_DF_DIRTY_BLK with its offset. File errors reach the reader as zyn_SysError.
// Once the pool is full the reader waits for a quarter of it to be free (df_MgrWriter::SetRefill),
// so its consumer does not wake it for every block it gives back.
class blk_DiskBufferReader : public blk_Thread
{
public:
    blk_DiskBufferReader(df_BlockManager& a_mgr, const std::string& a_diskBufferName);
    ~blk_DiskBufferReader() override;
    const std::string& GetPath() const { return m_path; }
    // Before Start: each block read is checked as a data block on the reader's thread and
    // marked (df_DataBlock::GetCheckedAt) when it passes; a block that fails goes on unmarked.
    void CheckDataBlocks() { m_checkBlocks = true; }

protected:
    void Body() override;
    // Shared by the FRI reader: streams the open file m_fd.
    void StreamFile(bool a_acceptShortTail);

    blk_DiskBufferReader(df_BlockManager& a_mgr, const std::string& a_path, int a_fd);
    std::unique_ptr<df_MgrWriter> m_writer;
    std::string m_path;
    uint32_t m_blockSize;
    int m_fd = -1;
    bool m_checkBlocks = false;
};

// Streams an on-disk FRI file into the manager. The file must hold whole blocks; the
// constructor raises zyn_SysError (2 when the file does not exist).
class blk_DiskFRIReader : public blk_DiskBufferReader
{
public:
    // The volume's FRI: <fri>/<volUUID text>; with a_fromTmpArea <tmp>/fri/<volUUID text>.
    // The last two flags are reserved and must be false.
    blk_DiskFRIReader(df_BlockManager& a_mgr, const std::string& a_volUUIDText, bool a_fromTmpArea,
                      bool a_reserved1, bool a_reserved2);
    // A cloud FRI: <cloudFri>/<cloud volume UUID>/<label>.
    blk_DiskFRIReader(df_BlockManager& a_mgr, const std::string& a_friLabel,
                      const cmn_UUID_t& a_cloudVolUUID);

protected:
    void Body() override;
};

// A writer's hold on a disk-buffer file it writes, kept while a_fd is open: an exclusive flock, so
// that the agents' start-up clean-up never removes a file a live job writes. zyn_SysError
// (EWOULDBLOCK) when another holds it.
void df_HoldWrittenFile(int a_fd, const std::string& a_path);
// True when a_path still names the file open as a_fd (it was neither removed nor replaced).
bool df_NamesOpenFile(const std::string& a_path, int a_fd);

// The disk-buffer file <diskbuf>/<bufIdText> written on the caller's thread, held
// (df_HoldWrittenFile) from Open until the object goes. a_append false creates or truncates the
// file, true appends to it. Finished windows of the file are handed to the disk as it grows
// (write-behind), Sync makes it durable. Every failure is raised (zyn_SysError); a file that lost
// its name meanwhile (removed or replaced) fails Sync.
class df_DiskBufferFile
{
public:
    df_DiskBufferFile(const std::string& a_bufIdText, bool a_append);
    ~df_DiskBufferFile();
    df_DiskBufferFile(const df_DiskBufferFile&) = delete;
    df_DiskBufferFile& operator=(const df_DiskBufferFile&) = delete;

    void Open();
    void Write(const uint8_t* a_data, uint32_t a_size);
    void Sync();
    // Gives the file (and the hold) up; the destructor does it too.
    void Close();
    const std::string& GetPath() const { return m_path; }
    uint64_t GetBytesWritten() const { return m_bytes; }

private:
    std::string m_path;
    bool m_append;
    int m_fd = -1;
    uint64_t m_bytes = 0;
    int64_t m_start = 0, m_windowEnd = 0, m_written = 0;
};

// Writes every flushed block of the manager to the disk-buffer file <diskbuf>/<bufIdText> through
// a df_DiskBufferFile. A write failure is logged and the thread leaves the manager, so that the
// producer's GetFree returns null. A file that lost its name meanwhile (removed or replaced) does
// not count as synced.
class blk_DiskBufferWriter : public blk_Thread
{
public:
    blk_DiskBufferWriter(df_BlockManager& a_mgr, const std::string& a_bufIdText, bool a_append);
    ~blk_DiskBufferWriter() override;
    const std::string& GetPath() const { return m_file.GetPath(); }
    uint64_t GetBytesWritten() const { return m_bytes.load(); }
    // True once every block taken was written and the file synced.
    bool IsSynced() const { return m_synced.load(); }

protected:
    void Body() override;

private:
    std::unique_ptr<df_MgrReader> m_reader;
    df_DiskBufferFile m_file;
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<bool> m_synced{false};
};

// Shared-memory delivery to the job (see README), on the caller's thread: POSIX shared memory
// "/tlx_<root tag>shm_<bufIdText>" (named under the directories' root like the agent's
// semaphore), created exclusively, with a ring of a_slots slots, and the agent's recall semaphore
// (cmn_SemaphorePSX of the agent's unique id) posted once per block and once at the end. A
// segment not ended whole (End(true)) ends failed when the object goes.
class df_ShMemSegment
{
public:
    df_ShMemSegment(const std::string& a_bufIdText, const std::string& a_agentUniqueId,
                    uint32_t a_blockSize, uint32_t a_slots);
    ~df_ShMemSegment();
    df_ShMemSegment(const df_ShMemSegment&) = delete;
    df_ShMemSegment& operator=(const df_ShMemSegment&) = delete;

    // Raises zyn_Error ie_IPC_SHMEM when the segment or the semaphore cannot be had.
    void Create();
    // Puts a block into the next slot, waiting while the job has freed none; false (nothing put)
    // when a_stopped answers true meanwhile.
    template <class Stopped_f> bool Put(const uint8_t* a_data, uint32_t a_size, Stopped_f a_stopped)
    {
        while (!HasRoom())
        {
            if (a_stopped())
                return false;
            cmn_Thread::Sleep(0, 1000000);
        }
        PutNow(a_data, a_size);
        return true;
    }
    // Ends the stream: whole when a_whole and the name still leads to this segment, else failed.
    // True when it ended whole.
    bool End(bool a_whole);
    uint64_t GetBlocksDelivered() const { return m_delivered; }

private:
    bool HasRoom() const;
    void PutNow(const uint8_t* a_data, uint32_t a_size);
    std::string m_shmName;
    std::string m_agentId;
    uint32_t m_blockSize;
    uint32_t m_slots;
    int m_fd = -1;
    uint8_t* m_map = nullptr;
    size_t m_size = 0;
    std::unique_ptr<cmn_SemaphorePSX> m_sem;
    uint64_t m_delivered = 0;
    bool m_ended = false;
};

// The same through a thread that takes the manager's flushed blocks.
class blk_ShMemWriter : public blk_Thread
{
public:
    blk_ShMemWriter(df_BlockManager& a_mgr, const std::string& a_bufIdText,
                    const std::string& a_agentUniqueId);
    ~blk_ShMemWriter() override;

    // The segment's name under the root of g_cmn.dirs (or a_root).
    static std::string ShmName(const std::string& a_bufIdText);
    static std::string ShmName(const std::string& a_bufIdText, const std::string& a_root);
    // Blocks put into the shared memory, and whether the stream ended normally.
    uint64_t GetBlocksDelivered() const { return m_delivered.load(); }
    bool IsEnded() const { return m_ended.load(); }

protected:
    void Body() override;

private:
    std::unique_ptr<df_MgrReader> m_reader;
    df_ShMemSegment m_segment;
    std::atomic<uint64_t> m_delivered{0};
    std::atomic<bool> m_ended{false};
};

// The job's side of the shared-memory delivery (used by the stand-in job and the tests).
class blk_ShMemReader
{
public:
    blk_ShMemReader(const std::string& a_bufIdText, const std::string& a_agentUniqueId);
    ~blk_ShMemReader();
    // Waits for the next block and copies it out; false at the end of the stream. Raises
    // zyn_Error ie_IPC_SHMEM when the writer failed or the wait timed out (a_timeoutSec).
    bool Next(std::string& a_block, unsigned a_timeoutSec = 60);

private:
    void Map();
    std::string m_shmName;
    std::unique_ptr<cmn_SemaphorePSX> m_sem;
    uint8_t* m_map = nullptr;
    size_t m_mapSize = 0;
};
