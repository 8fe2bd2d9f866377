/*
 * Passes fixed-size blocks between producer and consumer threads through a free and a full list
 * under one mutex and one condition variable. A writer takes a block with GetFree, fills it and
 * queues it with Flush; a reader takes it with GetFull or Hold and later returns it to the free
 * list. Writers and readers share ownership of the state, so the blocks outlive the manager while
 * one of them remains. A stop flag, an error or the departure of the other side ends the waiting.
 */
#include "df_pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace
{
const char* const s_ctx = "df_BlockManager";
// The stop flag is set by another thread without a signal; waiters look at it this often.
const auto s_stopPoll = std::chrono::milliseconds(20);
} // namespace

// The lists, counters and error are guarded by the mutex. blocks owns the memory, and the lists
// hold plain pointers: a block is either in one list or with one writer or reader.
struct df_PipeState
{
    df_PipeState(uint32_t a_blockSize, uint32_t a_n, bool* a_stop,
                 const std::atomic<bool>* a_atomicStop = nullptr)
        : blockSize(a_blockSize), stopFlag(a_stop), atomicStop(a_atomicStop)
    {
        for (uint32_t i = 0; i < a_n; ++i)
        {
            blocks.emplace_back(new df_DataBlock(a_blockSize));
            freeList.push_back(blocks.back().get());
        }
    }
    // Touches no field guarded by the mutex, so it may be called without the lock.
    bool Stopped() const
    {
        return (stopFlag != nullptr && __atomic_load_n(stopFlag, __ATOMIC_ACQUIRE)) ||
               (atomicStop != nullptr && atomicStop->load());
    }
    // The caller holds the lock, and the predicate runs under it. Without a stop flag only a
    // notification wakes the thread, so any change that can satisfy a predicate must notify.
    template <class Pred> void Wait(std::unique_lock<std::mutex>& a_lk, Pred a_pred)
    {
        while (!a_pred())
        {
            if (stopFlag != nullptr || atomicStop != nullptr)
            {
                cond.wait_for(a_lk, s_stopPoll);
            }
            else
            {
                cond.wait(a_lk);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable cond;
    const uint32_t blockSize;
    bool* const stopFlag;
    const std::atomic<bool>* const atomicStop;
    std::vector<std::unique_ptr<df_DataBlock>> blocks;
    std::deque<df_DataBlock*> freeList;
    std::deque<df_DataBlock*> fullList;
    uint32_t writers = 0;
    uint32_t readers = 0;
    // Free blocks a waiting producer is woken for (see df_MgrWriter::SetRefill), and the
    // producers waiting for them.
    uint32_t refill = 1;
    uint32_t writersWaiting = 0;
    // These tell a side that has not started yet from one that has left, since the count is 0 in
    // both cases.
    bool writerSeen = false;
    bool readerSeen = false;
    bool closed = false; // the manager is gone
    std::unique_ptr<zyn_BaseException> error;
};

// ---- df_DataBlock -------------------------------------------------------------------------
df_DataBlock::df_DataBlock(uint32_t a_blockSize) : m_blockSize(a_blockSize) {}

void df_DataBlock::Move(uint32_t a_n)
{
    // Compared with the free space, so a large a_n cannot wrap the sum. With 100 bytes and 90
    // used, 10 is accepted and 11 throws.
    if (a_n > m_blockSize - m_used)
    {
        throw zyn_Error(ie_INVALID_ARG, "df_DataBlock",
                        "Move by " + std::to_string(a_n) + " passes the block end (" +
                            std::to_string(GetFreeSize()) + " bytes free).");
    }
    m_used += a_n;
}

void df_DataBlock::SetVolumeUUID(const uint8_t* a_uuid)
{
    if (a_uuid == nullptr)
        throw zyn_Error(ie_NULLPTR, "df_DataBlock", "Volume UUID missing.");
    // Writes bytes 32 to 47; a smaller block is left unchanged without an error.
    if (m_blockSize >= 48)
        std::memcpy(Buffer() + 32, a_uuid, 16);
}

void df_DataBlock::SetVolumeUUID(const cmn_UUID_t& a_uuid)
{
    SetVolumeUUID(a_uuid.GetBytes());
}

// ---- df_BlockManager ----------------------------------------------------------------------
df_BlockManager::df_BlockManager(uint32_t a_blockSize, uint32_t a_nBlocks, bool* a_stopFlag)
{
    if (a_blockSize == 0 || a_nBlocks == 0)
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx, "Block size and block count must not be 0.");
    }
    m_state = std::make_shared<df_PipeState>(a_blockSize, a_nBlocks, a_stopFlag);
}

// Only the address of the flag is kept, so the flag must outlive the manager and its writers and
// readers.
df_BlockManager::df_BlockManager(uint32_t a_blockSize, uint32_t a_nBlocks,
                                 const std::atomic<bool>& a_stopFlag)
{
    if (a_blockSize == 0 || a_nBlocks == 0)
    {
        throw zyn_Error(ie_INVALID_ARG, s_ctx, "Block size and block count must not be 0.");
    }
    m_state = std::make_shared<df_PipeState>(a_blockSize, a_nBlocks, nullptr, &a_stopFlag);
}

// Does not wait for writers or readers. Producers get null from now on, while readers can still
// drain the queued blocks.
df_BlockManager::~df_BlockManager()
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    m_state->closed = true;
    m_state->cond.notify_all();
}

uint32_t df_BlockManager::GetBlockSize() const
{
    return m_state->blockSize;
}
uint32_t df_BlockManager::GetBlockCount() const
{
    return uint32_t(m_state->blocks.size());
}

void df_BlockManager::SetWriterError(const zyn_BaseException& a_err)
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    // The first error is kept, as later ones are often just its consequences.
    if (!m_state->error)
        m_state->error.reset(a_err.Clone());
    m_state->cond.notify_all();
}

void df_BlockManager::SetWriterError(const zyn_BaseException& a_err, uint64_t a_blockOffset)
{
    zyn_DFError e(a_err.GetError(), a_err.GetContext(), a_err.GetDetailed(),
                  uint32_t(a_blockOffset));
    SetWriterError(static_cast<const zyn_BaseException&>(e));
}

bool df_BlockManager::HasWriterError() const
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->error != nullptr;
}

// ---- df_MgrWriter -------------------------------------------------------------------------
df_MgrWriter::df_MgrWriter(df_BlockManager& a_mgr) : df_MgrWriter(a_mgr.GetState()) {}

// A writer count that falls back to 0 means end of data to the readers, so with several writers,
// create them all before the first one is destroyed.
df_MgrWriter::df_MgrWriter(std::shared_ptr<df_PipeState> a_state) : m_state(std::move(a_state))
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    ++m_state->writers;
    m_state->writerSeen = true;
}

// A block that was not flushed goes back unread, so its contents are lost.
df_MgrWriter::~df_MgrWriter()
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    if (m_cur != nullptr)
        m_state->freeList.push_front(m_cur);
    --m_state->writers;
    m_state->cond.notify_all();
}

// Calling this again without Flush discards the current block. Null tells the producer to give up:
// the manager or the readers are gone, or there was a stop or an error.
df_DataBlock* df_MgrWriter::GetFree()
{
    df_PipeState& s = *m_state;
    std::unique_lock<std::mutex> lk(s.mutex);
    if (m_cur != nullptr)
    {
        s.freeList.push_front(m_cur);
        m_cur = nullptr;
    }
    auto gone = [&]
    { return s.closed || (s.readerSeen && s.readers == 0) || s.Stopped() || s.error != nullptr; };
    // The refill threshold matters only once the list has run empty. With a refill of 4, a single
    // free block is handed out at once, but a producer that found none sleeps until 4 are free.
    if (s.freeList.empty() && !gone())
    {
        ++m_waits;
        ++s.writersWaiting;
        s.Wait(lk, [&] { return gone() || s.freeList.size() >= s.refill; });
        --s.writersWaiting;
    }
    if (gone())
        return nullptr;
    m_cur = s.freeList.front();
    s.freeList.pop_front();
    m_cur->Reset();
    return m_cur;
}

// Hands the block over to the readers, so the producer must not touch it afterwards. Without a
// current block nothing happens.
void df_MgrWriter::Flush()
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    if (m_cur == nullptr)
        return;
    m_state->fullList.push_back(m_cur);
    m_cur = nullptr;
    m_state->cond.notify_all();
}

void df_MgrWriter::SetRefill(uint32_t a_blocks)
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    // Capped at half the blocks, because a higher threshold might not be reached while readers
    // hold some. With 10 blocks a request for 8 becomes 5; with a single block the cap is 1.
    const uint32_t half = std::max<uint32_t>(1, uint32_t(m_state->blocks.size() / 2));
    m_state->refill = std::min(std::max<uint32_t>(1, a_blocks), half);
}

void df_MgrWriter::SetError(const zyn_BaseException& a_err)
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    if (!m_state->error)
        m_state->error.reset(a_err.Clone());
    m_state->cond.notify_all();
}

void df_MgrWriter::SetError(const zyn_BaseException& a_err, uint64_t a_blockOffset)
{
    SetError(zyn_DFError(a_err.GetError(), a_err.GetContext(), a_err.GetDetailed(),
                         uint32_t(a_blockOffset)));
}

// ---- df_MgrReader -------------------------------------------------------------------------
df_MgrReader::df_MgrReader(df_BlockManager& a_mgr) : df_MgrReader(a_mgr.GetState()) {}

df_MgrReader::df_MgrReader(std::shared_ptr<df_PipeState> a_state) : m_state(std::move(a_state))
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    ++m_state->readers;
    m_state->readerSeen = true;
}

// Returns the current and all held blocks. When the last reader leaves, waiting producers wake up
// and get null.
df_MgrReader::~df_MgrReader()
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    if (m_cur != nullptr)
        m_state->freeList.push_back(m_cur);
    for (df_DataBlock* b : m_held)
        m_state->freeList.push_back(b);
    --m_state->readers;
    m_state->cond.notify_all();
}

void df_MgrReader::Release()
{
    if (m_cur == nullptr)
        return;
    GiveBack(m_cur);
    m_cur = nullptr;
}

void df_MgrReader::GiveBack(df_DataBlock* a_block)
{
    std::lock_guard<std::mutex> lk(m_state->mutex);
    // Put in front, so the block used last is the next one GetFree hands out.
    m_state->freeList.push_front(a_block);
    // A free block concerns only a producer that waits for free blocks.
    if (m_state->writersWaiting > 0 && m_state->freeList.size() >= m_state->refill)
        m_state->cond.notify_all();
}

bool df_MgrReader::IsStopped() const
{
    return m_state->Stopped();
}

// The block from the previous call is given back first and must not be used any more. In a pipe
// with one block, waiting while keeping it would stall the producer.
df_DataBlock* df_MgrReader::GetFull()
{
    Release();
    m_cur = Take(true);
    return m_cur;
}

// Lets a reader keep several blocks at once, apart from the one of GetFull. ReleaseHeld returns
// them oldest first; holding all of them leaves the producer without a free block.
df_DataBlock* df_MgrReader::Hold(bool a_wait)
{
    df_DataBlock* b = Take(a_wait);
    if (b != nullptr)
        m_held.push_back(b);
    return b;
}

void df_MgrReader::ReleaseHeld()
{
    if (m_held.empty())
        return;
    df_DataBlock* b = m_held.front();
    m_held.pop_front();
    GiveBack(b);
}

// A stop wins over queued data, and queued data wins over an error, so blocks flushed before a
// failure are still delivered.
df_DataBlock* df_MgrReader::Take(bool a_wait)
{
    df_PipeState& s = *m_state;
    std::unique_lock<std::mutex> lk(s.mutex);
    // A closed manager counts like a writer that has left, or a reader would wait forever for one
    // that never came.
    auto ended = [&] { return (s.writerSeen || s.closed) && s.writers == 0; };
    if (a_wait)
        s.Wait(lk,
               [&] { return !s.fullList.empty() || s.error != nullptr || ended() || s.Stopped(); });
    if (s.Stopped())
        return nullptr;
    if (!s.fullList.empty())
    {
        df_DataBlock* b = s.fullList.front();
        s.fullList.pop_front();
        return b;
    }
    // Without waiting, null can just mean that nothing is queued yet, and a stored error is not
    // reported.
    if (!a_wait)
        return nullptr;
    if (s.error)
    {
        // Cloned under the lock and thrown after unlocking. The original stays stored, so every
        // reader gets to see it.
        std::unique_ptr<zyn_BaseException> e(s.error->Clone());
        lk.unlock();
        e->Rethrow();
    }
    return nullptr;
}
