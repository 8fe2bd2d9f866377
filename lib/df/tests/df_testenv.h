/*
 * Gives each test its own directory tree and points the global g_cmn at it, then removes the tree
 * and resets the root afterwards. Because g_cmn is shared by the whole process, tests on this
 * fixture cannot run side by side in threads. The static helpers make repeatable file contents and
 * packed migrations, which tests feed to the code under test and compare with what it wrote.
 */
#pragma once

// A temporary system root for the tests: every directory of g_cmn lies below it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "tlx_test_tmp.h"

class DfTempRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = tlx_TestTempDir("tlx_df_test_");
        // Stops before g_cmn is given an empty root, which would put the directories below outside
        // the temporary tree.
        ASSERT_FALSE(m_root.empty());
        g_cmn.dirs.SetRoot(m_root);
        for (const cmn_Path& p :
             {g_cmn.dirs.diskbuf, g_cmn.dirs.fri, g_cmn.dirs.tmp + "fri", g_cmn.dirs.cloudFri})
        {
            ASSERT_EQ(0, std::system(("mkdir -p '" + p.Str() + "'").c_str()));
        }
    }
    void TearDown() override
    {
        std::system(("rm -rf '" + m_root + "'").c_str());
        g_cmn.dirs.SetRoot("");
    }
    static std::vector<uint8_t> ReadFile(const std::string& a_path)
    {
        std::ifstream f(a_path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    }
    static void WriteFile(const std::string& a_path, const std::vector<uint8_t>& a_data)
    {
        std::ofstream f(a_path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(a_data.data()), std::streamsize(a_data.size()));
    }
    static std::vector<uint8_t> Pattern(size_t a_n, uint8_t a_seed)
    {
        std::vector<uint8_t> b(a_n);
        // i * 13 alone repeats every 256 bytes; i >> 11 adds one per 2048 bytes, so data moved by
        // 2048 bytes does not compare equal.
        for (size_t i = 0; i < a_n; ++i)
            b[i] = uint8_t(a_seed + i * 13 + (i >> 11));
        return b;
    }
    // A disk-buffer file of one migration with a_files files of growing size.
    static std::vector<uint8_t> Migration(uint64_t a_migId, uint32_t a_blockSize, int a_files,
                                          uint64_t a_firstFile = 1)
    {
        std::vector<uint8_t> out;
        df_MigrationPacker p(a_migId, a_blockSize,
                             [&](uint8_t* b, uint32_t n) { out.insert(out.end(), b, b + n); });
        for (int i = 0; i < a_files; ++i)
        {
            // Sizes run 17, 3018, 6019 and so on, so with 4096-byte blocks files both share blocks
            // and cross their borders.
            std::vector<uint8_t> d = Pattern(size_t(i) * 3001 + 17, uint8_t(i));
            p.AddFile(a_firstFile + uint64_t(i), d.data(), d.size());
        }
        p.Finish();
        return out;
    }
    std::string m_root;
};

// The cloud migration's FRI pass: every block scanned and reported by its sequence number.
inline void df_test_CloudScan(df_FRI& a_fri, std::vector<std::vector<uint8_t>>& a_blocks)
{
    for (auto& b : a_blocks)
    {
        const df_BlockHeader_t* h = a_fri.BlockScan(b.data());
        bool flush = false;
        // A block without a header is reported as 0. The flush request is dropped, so committing
        // the FRI is left to the caller.
        a_fri.BlockWritten(h ? df_Ntoh32(h->seqNum) : 0, flush);
    }
    a_fri.MediumVolumeEnd(0, 0);
}
