#pragma once

// The bounded block pipeline between one producer (writer side) and its consumer (reader side).
//
// Lifetime: the blocks and the hand-over state live in a shared state that every handle
// (manager, df_MgrWriter, df_MgrReader) holds. A producer thread may therefore outlive the
// manager: once the manager is gone (or the last reader has left, or the stop flag is set)
// GetFree returns null and the producer ends by itself; it never touches freed memory.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "cmn_util.h"
#include "zyn_exception.h"

class df_DataBlock
{
public:
    explicit df_DataBlock(uint32_t a_blockSize);
    df_DataBlock(const df_DataBlock&) = delete;
    df_DataBlock& operator=(const df_DataBlock&) = delete;

    // The buffer is made, zero-filled, when it is first used: a pool whose blocks a short
    // stream never reaches costs nothing for them.
    uint8_t* GetData() { return Buffer(); }
    const uint8_t* GetData() const { return Buffer(); }
    // The write position: the first byte not yet filled.
    uint8_t* GetPosition() { return Buffer() + m_used; }
    uint32_t GetFreeSize() const { return m_blockSize - m_used; }
    uint32_t GetSize() const { return m_used; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    bool IsEmpty() const { return m_used == 0; }
    // Marks a_n more bytes as filled; zyn_Error ie_INVALID_ARG beyond the block.
    void Move(uint32_t a_n);
    void SetBlockID(uint64_t a_id) { m_blockID = a_id; }
    uint64_t GetBlockID() const { return m_blockID; }
    // Stamps the volume UUID into the block header (bytes 32-47).
    void SetVolumeUUID(const cmn_UUID_t& a_uuid);
    void SetVolumeUUID(const uint8_t* a_uuid);
    void Reset()
    {
        m_used = 0;
        m_blockID = 0;
        m_checkedAt = 0;
    }
    // The block size at which the block passed df_VerifyBlock as a data block (0: not checked),
    // set by a reader that checks what it reads so its consumer need not check again.
    void SetCheckedAt(uint32_t a_blockSize) { m_checkedAt = a_blockSize; }
    uint32_t GetCheckedAt() const { return m_checkedAt; }
    // Exchanges the block's buffer with a_data, a buffer of the block size, instead of copying
    // a block read elsewhere; the block keeps its id and is then empty.
    void ExchangeData(std::unique_ptr<uint8_t[]>& a_data)
    {
        Buffer();
        m_data.swap(a_data);
        m_used = 0;
        m_checkedAt = 0;
    }

private:
    uint8_t* Buffer() const
    {
        if (!m_data)
            m_data.reset(new uint8_t[m_blockSize]());
        return m_data.get();
    }

    mutable std::unique_ptr<uint8_t[]> m_data; // made by Buffer(); one side uses a block at a time
    uint32_t m_blockSize;
    uint32_t m_used = 0;
    uint64_t m_blockID = 0;
    uint32_t m_checkedAt = 0;
};

struct df_PipeState;

class df_BlockManager
{
public:
    // a_stopFlag: the job's aborted flag, or null; when it turns true both sides stop between
    // blocks.
    df_BlockManager(uint32_t a_blockSize, uint32_t a_nBlocks, bool* a_stopFlag);
    // The same with an atomic flag (the agent's aborted flag).
    df_BlockManager(uint32_t a_blockSize, uint32_t a_nBlocks, const std::atomic<bool>& a_stopFlag);
    ~df_BlockManager();
    df_BlockManager(const df_BlockManager&) = delete;
    df_BlockManager& operator=(const df_BlockManager&) = delete;

    uint32_t GetBlockSize() const;
    uint32_t GetBlockCount() const;
    // After either, the consumer receives the error instead of further blocks (the blocks
    // flushed before it are delivered first). The two-argument form delivers a zyn_DFError
    // with that block offset.
    void SetWriterError(const zyn_BaseException& a_err);
    void SetWriterError(const zyn_BaseException& a_err, uint64_t a_blockOffset);
    // True once a writer error is stored.
    bool HasWriterError() const;

    const std::shared_ptr<df_PipeState>& GetState() const { return m_state; }

private:
    std::shared_ptr<df_PipeState> m_state;
};

class df_MgrWriter
{
public:
    explicit df_MgrWriter(df_BlockManager& a_mgr);
    explicit df_MgrWriter(std::shared_ptr<df_PipeState> a_state);
    // Destroying the writer is the end-of-stream signal.
    ~df_MgrWriter();
    df_MgrWriter(const df_MgrWriter&) = delete;
    df_MgrWriter& operator=(const df_MgrWriter&) = delete;

    // The next free block (empty), or null when no reader is left, the manager is gone or the
    // stop flag is set. A block taken and not flushed goes back with the next GetFree.
    df_DataBlock* GetFree();
    // Hands the block taken last to the reader side.
    void Flush();
    // A GetFree that finds no free block waits until a_blocks are free (at most half the pool,
    // at least 1; default 1), so a producer far ahead of its consumer is woken once per batch
    // and not once per block the consumer gives back.
    void SetRefill(uint32_t a_blocks);
    // How often GetFree found no free block and waited.
    uint64_t GetWaits() const { return m_waits; }
    void SetError(const zyn_BaseException& a_err);
    void SetError(const zyn_BaseException& a_err, uint64_t a_blockOffset);

private:
    std::shared_ptr<df_PipeState> m_state;
    df_DataBlock* m_cur = nullptr;
    uint64_t m_waits = 0;
};

class df_MgrReader
{
public:
    explicit df_MgrReader(df_BlockManager& a_mgr);
    explicit df_MgrReader(std::shared_ptr<df_PipeState> a_state);
    // A reader that leaves early makes the writer's GetFree return null.
    ~df_MgrReader();
    df_MgrReader(const df_MgrReader&) = delete;
    df_MgrReader& operator=(const df_MgrReader&) = delete;

    // Blocks until the next full block; null at the end of the stream (writer gone and every
    // flushed block taken) or when the stop flag is set. Raises the writer's error once the
    // blocks flushed before it are taken. The block taken before is released first.
    df_DataBlock* GetFull();
    // Gives the block taken last back to the pool.
    void Release();
    // Several blocks at once, for a consumer that hands them on together: Hold takes the next
    // full block and keeps those held before it, as GetFull does otherwise (end, stop, error).
    // With a_wait false it returns null at once when no block is full now; the end of the
    // stream and the writer's error then come with the next waiting call.
    df_DataBlock* Hold(bool a_wait);
    // Gives the oldest block held back to the pool.
    void ReleaseHeld();
    // True once the manager's stop flag is set.
    bool IsStopped() const;

private:
    df_DataBlock* Take(bool a_wait);
    void GiveBack(df_DataBlock* a_block);

    std::shared_ptr<df_PipeState> m_state;
    df_DataBlock* m_cur = nullptr;
    std::deque<df_DataBlock*> m_held;
};
