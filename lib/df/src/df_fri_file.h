#pragma once

// Internal: an FRI stream kept in a file (shared by the keeper and df_Writer).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmn.h"
#include "cmn_ownfile.h"
#include "df_pack.h"
#include "log.h"

namespace df_detail
{
inline const char* const s_fileCtx = "libtlxdf";

[[noreturn]] inline void SysFail(const std::string& a_what, const std::string& a_path)
{
    int e = errno;
    throw zyn_SysError(e, s_fileCtx, a_what + " " + a_path + ": " + std::strerror(e));
}

inline void PWriteFull(int a_fd, const uint8_t* a_buf, size_t a_len, off_t a_off,
                       const std::string& a_path)
{
    size_t done = 0;
    while (done < a_len)
    {
        ssize_t n = ::pwrite(a_fd, a_buf + done, a_len - done, a_off + off_t(done));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            SysFail("Cannot write", a_path);
        }
        done += size_t(n);
    }
}

// Writes all bytes at the file position.
inline void WriteFull(int a_fd, const uint8_t* a_buf, size_t a_len, const std::string& a_path)
{
    size_t done = 0;
    while (done < a_len)
    {
        ssize_t n = ::write(a_fd, a_buf + done, a_len - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            SysFail("Cannot write", a_path);
        }
        done += size_t(n);
    }
}

inline void MakeDirs(const std::string& a_dir)
{
    cmn_CreatePath(cmn_Path(a_dir), 0700);
}

// Seqnum of the last record in a verified block (0 when it holds none).
inline uint32_t LastRecordSeq(const uint8_t* a_block)
{
    df_RecParser p;
    p.SetBlock(a_block, 0);
    uint32_t seq = 0;
    for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
    {
        if (it.kind == df_BlockItem_t::ik_RECORD)
            seq = df_Ntoh32(it.rec->seqNum);
    }
    return seq;
}
} // namespace df_detail

// One FRI stream in a file: whole blocks, the last one possibly partly filled. Finished blocks
// wait in memory until Commit writes them; Commit with the partial block rewrites the tail.
class df_FRIFile
{
public:
    df_FRIFile(uint32_t a_blockSize) : m_blockSize(a_blockSize) {}
    ~df_FRIFile() { Close(); }

    // a_create: start empty; otherwise continue the stream in the file (a damaged tail is
    // left as it is and the stream goes on behind it; the verifier will reject it).
    void Open(const std::string& a_path, bool a_create)
    {
        Close();
        m_path = a_path;
        m_fd = cmn_OpenOwnFile(a_path, O_RDWR | O_CREAT | (a_create ? O_TRUNC : 0));
        if (m_fd < 0)
            df_detail::SysFail("Cannot open FRI file", a_path);
        struct stat st
        {
        };
        if (::fstat(m_fd, &st) != 0)
            df_detail::SysFail("Cannot stat FRI file", a_path);
        uint64_t blocks = uint64_t(st.st_size) / m_blockSize;
        m_packer.reset(new df_BlockPacker(blk_FRI_c, m_blockSize,
                                          [this](uint8_t* b, uint32_t n)
                                          { m_pending.emplace_back(b, b + n); }));
        m_fileBlocks = uint32_t(blocks);
        m_empty = blocks == 0;
        if (blocks == 0)
            return;
        std::vector<uint8_t> last(m_blockSize);
        if (::pread(m_fd, last.data(), m_blockSize, off_t((blocks - 1) * m_blockSize)) !=
            ssize_t(m_blockSize))
        {
            df_detail::SysFail("Cannot read FRI file", a_path);
        }
        try
        {
            df_VerifyBlock(last.data(), blk_FRI_c, m_blockSize, blocks - 1);
            m_packer.reset(new df_BlockPacker(blk_FRI_c, m_blockSize,
                                              [this](uint8_t* b, uint32_t n)
                                              { m_pending.emplace_back(b, b + n); }));
            m_packer->Resume(last.data(), df_Get32(last.data() + 16), df_Get32(last.data() + 20),
                             df_detail::LastRecordSeq(last.data()));
            m_fileBlocks = uint32_t(blocks - 1);
        }
        catch (const zyn_DFError& e)
        {
            log_FUNC_m(df_FRIFile::Open);
            log_ERR_m(log_WARNING, "FRI file " << a_path
                                               << " ends in a damaged block; appending behind it: "
                                               << e.GetFriendly());
            m_packer.reset(new df_BlockPacker(
                blk_FRI_c, m_blockSize,
                [this](uint8_t* b, uint32_t n) { m_pending.emplace_back(b, b + n); },
                uint32_t(blocks + 1)));
        }
    }
    bool IsEmpty() const { return m_empty; }
    // Returns true when the record completed a block.
    bool Add(uint32_t a_type, const uint8_t* a_body, uint32_t a_size)
    {
        size_t before = m_pending.size();
        m_packer->AddRecord(a_type, a_body, a_size);
        m_empty = false;
        return m_pending.size() > before;
    }
    bool HasPending() const { return !m_pending.empty(); }
    // Whole blocks waiting for the next commit.
    size_t PendingBlocks() const { return m_pending.size(); }
    uint32_t RecordCount() const { return m_packer ? m_packer->GetRecordCount() : 0; }
    // What one commit writes: the finished blocks from a_first on and, for a whole commit, the
    // partial block's image behind them.
    struct Batch
    {
        std::vector<std::vector<uint8_t>> blocks;
        uint32_t first = 0;
        bool whole = false;
        std::vector<uint8_t> tail;
    };
    // Takes what waits for the next commit; the stream goes on in memory behind it.
    Batch TakeBatch(bool a_withPartial)
    {
        Batch b;
        b.blocks.swap(m_pending);
        b.first = m_fileBlocks;
        m_fileBlocks += uint32_t(b.blocks.size());
        b.whole = a_withPartial;
        if (a_withPartial && !m_packer->Snapshot(b.tail))
            b.tail.clear();
        return b;
    }
    // Writes a taken batch; touches only the open file, so it may run beside Add (not beside
    // Open, Close or another write).
    void WriteBatch(const Batch& a_b) const
    {
        if (m_fd < 0)
            return;
        uint64_t end = uint64_t(a_b.first) * m_blockSize;
        for (const auto& blk : a_b.blocks)
        {
            df_detail::PWriteFull(m_fd, blk.data(), blk.size(), off_t(end), m_path);
            end += m_blockSize;
        }
        if (!a_b.whole)
            return;
        if (!a_b.tail.empty())
        {
            df_detail::PWriteFull(m_fd, a_b.tail.data(), a_b.tail.size(), off_t(end), m_path);
            end += m_blockSize;
        }
        if (::ftruncate(m_fd, off_t(end)) != 0)
            df_detail::SysFail("Cannot truncate FRI file", m_path);
        if (::fdatasync(m_fd) != 0)
            df_detail::SysFail("Cannot flush FRI file", m_path);
    }
    void Commit(bool a_withPartial)
    {
        if (m_fd < 0)
            return;
        WriteBatch(TakeBatch(a_withPartial));
    }
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    const std::string& Path() const { return m_path; }

private:
    uint32_t m_blockSize;
    std::string m_path;
    int m_fd = -1;
    bool m_empty = true;
    uint32_t m_fileBlocks = 0;
    std::vector<std::vector<uint8_t>> m_pending;
    std::unique_ptr<df_BlockPacker> m_packer;
};
