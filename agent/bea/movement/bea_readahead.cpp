#include "bea_readahead.h"

#include "df_pipe.h"
#include "zyn_exception.h"

#include <algorithm>
#include <string>

namespace
{
// The stop flag is looked at this often while the reader waits for a buffer or a need.
constexpr std::chrono::milliseconds s_stopPoll(50);
} // namespace

bea_ReadAhead::bea_ReadAhead(std::uint32_t a_blockSize, unsigned a_depth, Read_f a_read,
                             const std::atomic<bool>* a_stop, std::uint64_t a_need,
                             std::chrono::milliseconds a_look)
    : bea_ReadAhead(a_blockSize, a_depth,
                    ReadBatch_f(
                        [read = std::move(a_read)](std::uint8_t* const* a_bufs, unsigned,
                                                   std::uint64_t* a_pos, std::exception_ptr&)
                        {
                            a_pos[0] = read(a_bufs[0]);
                            return 1u;
                        }),
                    a_stop, a_need, a_look, 1)
{
}

bea_ReadAhead::bea_ReadAhead(std::uint32_t a_blockSize, unsigned a_depth, ReadBatch_f a_read,
                             const std::atomic<bool>* a_stop, std::uint64_t a_need,
                             std::chrono::milliseconds a_look)
    : bea_ReadAhead(a_blockSize, a_depth, std::move(a_read), a_stop, a_need, a_look,
                    std::max(1u, a_depth / 2))
{
}

bea_ReadAhead::bea_ReadAhead(std::uint32_t a_blockSize, unsigned a_depth, ReadBatch_f a_read,
                             const std::atomic<bool>* a_stop, std::uint64_t a_need,
                             std::chrono::milliseconds a_look, unsigned a_readsAtOnce)
    : m_blockSize(a_blockSize), m_batch(std::max(1u, a_depth / 2)), m_readsAtOnce(a_readsAtOnce),
      m_read(std::move(a_read)), m_stop(a_stop), m_look(a_look), m_need(a_need)
{
    if (a_blockSize == 0 || a_depth == 0)
        throw zyn_Error(ie_INVALID_ARG, "bea_ReadAhead",
                        "Block size " + std::to_string(a_blockSize) + " or depth " +
                            std::to_string(a_depth) + " is 0.");
    for (unsigned i = 0; i < a_depth; ++i)
        m_free.emplace_back(new std::uint8_t[a_blockSize]);
    StartUndetached();
}

bea_ReadAhead::~bea_ReadAhead()
{
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_stopAsked = true;
    }
    m_cond.notify_all();
    Join();
}

void* bea_ReadAhead::RunUndetached(void*)
{
    std::vector<Slot> batch;
    std::vector<std::uint8_t*> bufs;
    std::vector<std::uint64_t> pos;
    for (;;)
    {
        batch.clear();
        {
            std::unique_lock<std::mutex> lk(m_mutex);
            for (;;)
            {
                ++m_looks;
                if (Readable() != 0 || Stopped())
                    break;
                m_cond.wait_for(lk, s_stopPoll);
            }
            if (Stopped())
                break;
            // The buffers given back last first: still in the cache.
            const size_t n = size_t(Readable());
            for (size_t i = 0; i < n; ++i)
            {
                batch.emplace_back();
                batch.back().data = std::move(m_free.back());
                m_free.pop_back();
            }
            m_issued += n;
        }
        const unsigned n = unsigned(batch.size());
        bufs.resize(n);
        pos.assign(n, 0);
        for (unsigned i = 0; i < n; ++i)
            bufs[i] = batch[i].data.get();
        std::exception_ptr failure;
        unsigned got = 0;
        try
        {
            got = std::min(m_read(bufs.data(), n, pos.data(), failure), n);
        }
        catch (...)
        {
            failure = std::current_exception();
            got = 0;
        }
        if (got == n)
            failure = nullptr; // every buffer holds a block: nothing failed among them
        // The failure goes to the consumer whole: this thread keeps no share of it.
        const bool failed = failure != nullptr;
        // Waking a waiting consumer costs the next read more than the wake itself, so the
        // blocks of a long run are announced in batches (half the depth waiting). A block is
        // never held back when the consumer needs nothing beyond it, when nothing more can be
        // read at once (a small file's blocks: the read that fills the need), or at a failure.
        // A consumer also looks between its waits (m_look), for the blocks of a batch held
        // behind a slow read.
        bool announce;
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            // The buffers not read into are not counted as reads.
            m_issued -= n - got - (failed ? 1 : 0);
            for (unsigned i = 0; i < got; ++i)
            {
                batch[i].pos = pos[i];
                m_full.push_back(std::move(batch[i]));
            }
            for (unsigned i = got; i < n; ++i)
            {
                if (failed && i == got)
                {
                    batch[i].failure = std::move(failure);
                    m_full.push_back(std::move(batch[i]));
                }
                else
                {
                    m_free.push_back(std::move(batch[i].data));
                }
            }
            announce = failed || m_full.size() >= m_batch || Readable() == 0;
        }
        if (announce)
            m_cond.notify_all();
        if (failed)
            break;
    }
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_ended = true;
    }
    m_cond.notify_all();
    return nullptr;
}

bool bea_ReadAhead::Next(df_DataBlock& a_blk, std::uint64_t& a_pos)
{
    if (a_blk.GetBlockSize() != m_blockSize || !a_blk.IsEmpty())
        throw zyn_Error(ie_INVALID_ARG, "bea_ReadAhead",
                        "Block of " + std::to_string(a_blk.GetBlockSize()) + " bytes (" +
                            std::to_string(a_blk.GetSize()) + " used) for reads of " +
                            std::to_string(m_blockSize) + ".");
    Slot s;
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        // This block is asked for even beyond the need.
        if (m_need <= m_taken)
        {
            m_need = m_taken + 1;
            m_cond.notify_all();
        }
        while (m_full.empty() && !m_ended)
            m_cond.wait_for(lk, m_look);
        if (m_full.empty())
            return false;
        s = std::move(m_full.front());
        m_full.pop_front();
        ++m_taken;
    }
    if (s.failure)
        std::rethrow_exception(s.failure);
    a_blk.ExchangeData(s.data);
    a_pos = s.pos;
    bool wake;
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_free.push_back(std::move(s.data));
        // The reader is woken when its next set can begin, not by every buffer.
        wake = Readable() != 0;
    }
    if (wake)
        m_cond.notify_all();
    return true;
}

void bea_ReadAhead::Need(std::uint64_t a_blocks)
{
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_need = a_blocks;
    }
    m_cond.notify_all();
}
