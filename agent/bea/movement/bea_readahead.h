#pragma once

// Reads the blocks of a volume ahead of their consumer, on a thread of its own, so that the
// device's next read runs while the consumer scans the last block and hands it on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cmn_thread.h"

class df_DataBlock;

class bea_ReadAhead : private cmn_Thread
{
public:
    // Reads one block into the buffer; returns the position after the read. Called on the
    // read-ahead thread only, one call at a time.
    using Read_f = std::function<std::uint64_t(std::uint8_t*)>;
    // Reads up to a_n blocks in order into a_bufs; returns how many were read (at least 1),
    // with the position after each in a_pos. A failure of the first is raised; one of a later
    // block goes to a_failure, behind the blocks read. Called on the read-ahead thread only.
    using ReadBatch_f =
        std::function<unsigned(std::uint8_t* const* a_bufs, unsigned a_n, std::uint64_t* a_pos,
                               std::exception_ptr& a_failure)>;

    // How often a waiting consumer looks by itself for blocks held behind a read in progress.
    static constexpr std::chrono::milliseconds s_look{50};

    // a_depth blocks are read at most before the consumer takes them, and a_need in all until
    // the consumer asks for more (Need). A waiting consumer is
    // woken by the read that fills what it asked for (Need), when the reader has nothing more
    // to read at once (too few buffers free for its next read, nothing more asked for), when half
    // the depth waits, and at a failure; between those it looks by itself every a_look. a_stop (may
    // be null) ends the reads between two blocks when it turns true.
    bea_ReadAhead(std::uint32_t a_blockSize, unsigned a_depth, Read_f a_read,
                  const std::atomic<bool>* a_stop, std::uint64_t a_need = UINT64_MAX,
                  std::chrono::milliseconds a_look = s_look);
    // The same, reading half the depth at once: a set waits until as many buffers are free
    // (or all that is still needed), so that a consumer that hands buffers back one by one does
    // not make the device read one block at a time.
    bea_ReadAhead(std::uint32_t a_blockSize, unsigned a_depth, ReadBatch_f a_read,
                  const std::atomic<bool>* a_stop, std::uint64_t a_need = UINT64_MAX,
                  std::chrono::milliseconds a_look = s_look);
    // Stops, and waits for the read in progress.
    ~bea_ReadAhead() override;
    bea_ReadAhead(const bea_ReadAhead&) = delete;
    bea_ReadAhead& operator=(const bea_ReadAhead&) = delete;

    // The next block, in read order, into the empty a_blk (its buffer is exchanged, not copied;
    // a block of the reader's block size) and its position after the read. A read's failure is
    // raised here in its place, after every block read before it; no read follows a failure.
    // false: the reads were stopped and no block is left.
    bool Next(df_DataBlock& a_blk, std::uint64_t& a_pos);
    // The consumer needs a_blocks blocks in all, counted from the first read: no read goes
    // beyond them until it asks for more (Next asks for its own block in any case).
    void Need(std::uint64_t a_blocks);
    // Reads issued so far (the one in progress included).
    std::uint64_t GetReadsIssued() const { return m_issued.load(); }
    // How often the reader looked whether it could read: a look counted after a call (Need,
    // Next) has seen what the call changed.
    std::uint64_t GetReaderLooks() const { return m_looks.load(); }

private:
    bea_ReadAhead(std::uint32_t a_blockSize, unsigned a_depth, ReadBatch_f a_read,
                  const std::atomic<bool>* a_stop, std::uint64_t a_need,
                  std::chrono::milliseconds a_look, unsigned a_readsAtOnce);
    void* RunUndetached(void*) override;
    // Blocks the reader reads now, under m_mutex: a whole set (m_readsAtOnce, or what is still
    // needed when that is less) once as many buffers are free, else none.
    std::uint64_t Readable() const
    {
        if (m_need <= m_issued)
            return 0;
        const std::uint64_t set = std::min<std::uint64_t>(m_readsAtOnce, m_need - m_issued);
        return m_free.size() >= set ? set : 0;
    }
    bool Stopped() const { return m_stopAsked || (m_stop != nullptr && m_stop->load()); }

    struct Slot
    {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint64_t pos = 0;
        std::exception_ptr failure;
    };
    const std::uint32_t m_blockSize;
    const unsigned m_batch;       // blocks announced to the consumer at once
    const unsigned m_readsAtOnce; // blocks asked of the reader at once, at most
    const ReadBatch_f m_read;
    const std::atomic<bool>* m_stop;
    const std::chrono::milliseconds m_look;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Slot> m_full;                             // read, not yet taken
    std::vector<std::unique_ptr<std::uint8_t[]>> m_free; // buffers to read into
    bool m_stopAsked = false;
    bool m_ended = false;
    std::uint64_t m_need;      // blocks asked for in all
    std::uint64_t m_taken = 0; // blocks (and a failure) taken by the consumer
    std::atomic<std::uint64_t> m_issued{0};
    std::atomic<std::uint64_t> m_looks{0};
};
