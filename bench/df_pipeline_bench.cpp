// Throughput of the block pipeline: disk-buffer file -> pipeline (with the FRI keeper) -> null
// volume, and null volume -> pipeline -> disk-buffer file, against a plain memcpy of the same
// bytes and a plain read of the file. Prints MB/s and the ratios.
//
//   tlx_bench_df_pipeline [--mb N] [--block KiB] [--dir DIR]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmn.h"
#include "df_fri.h"
#include "df_pack.h"
#include "df_threads.h"
#include "tlx_test_tmp.h"

namespace
{
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a_t0)
{
    return std::chrono::duration<double>(Clock::now() - a_t0).count();
}

struct Figures
{
    const char* name;
    double sec;
};

// Keeps the optimiser from dropping a copy.
volatile uint8_t s_sink;
} // namespace

int main(int argc, char** argv)
{
    uint64_t mb = 256;
    uint32_t blockKiB = 256;
    std::string dir = tlx_TestTempBase();
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string a = argv[i];
        if (a == "--mb")
            mb = std::strtoull(argv[i + 1], nullptr, 10);
        if (a == "--block")
            blockKiB = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        if (a == "--dir")
            dir = argv[i + 1];
    }
    const uint32_t bs = blockKiB * 1024;
    std::string root = dir + "/tlx_df_bench_XXXXXX";
    if (mkdtemp(&root[0]) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    g_cmn.dirs.SetRoot(root);
    std::string mk = "mkdir -p '" + g_cmn.dirs.diskbuf.Str() + "' '" + g_cmn.dirs.fri.Str() + "'";
    if (std::system(mk.c_str()) != 0)
        return 1;

    // The disk buffer: files of 1 MiB in one migration.
    const std::string buffer = (g_cmn.dirs.diskbuf + "1").Str();
    {
        int fd = ::open(buffer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        df_MigrationPacker p(1, bs,
                             [&](uint8_t* b, uint32_t n)
                             {
                                 if (::write(fd, b, n) != ssize_t(n))
                                     std::perror("write");
                             });
        std::vector<uint8_t> file(1 << 20);
        for (size_t i = 0; i < file.size(); ++i)
            file[i] = uint8_t(i * 31 + (i >> 13));
        for (uint64_t f = 1; f <= mb; ++f)
            p.AddFile(f, file.data(), file.size());
        p.Finish();
        ::fsync(fd);
        ::close(fd);
    }
    std::vector<uint8_t> whole;
    {
        int fd = ::open(buffer.c_str(), O_RDONLY);
        whole.resize(size_t(::lseek(fd, 0, SEEK_END)));
        if (::pread(fd, whole.data(), whole.size(), 0) != ssize_t(whole.size()))
            std::perror("pread");
        ::close(fd);
    }
    const double bytes = double(whole.size());
    const uint64_t blocks = whole.size() / bs;
    std::vector<Figures> fig;

    { // memcpy of the same bytes, block by block
        std::vector<uint8_t> blk(bs);
        auto t0 = Clock::now();
        for (uint64_t i = 0; i < blocks; ++i)
            std::memcpy(blk.data(), whole.data() + i * bs, bs);
        s_sink = blk[7];
        fig.push_back({"memcpy", Seconds(t0)});
    }
    { // plain read of the file (page cache warm)
        std::vector<uint8_t> blk(bs);
        int fd = ::open(buffer.c_str(), O_RDONLY);
        auto t0 = Clock::now();
        while (::read(fd, blk.data(), bs) > 0)
        {
        }
        fig.push_back({"read", Seconds(t0)});
        ::close(fd);
    }
    { // disk buffer -> pipeline -> null volume, the pipeline alone
        auto t0 = Clock::now();
        {
            df_BlockManager mgr(bs, df_DISKBUF_BLOCKS_c, nullptr);
            df_MgrReader r(mgr);
            (new blk_DiskBufferReader(mgr, "1"))->Start();
            while (df_DataBlock* b = r.GetFull())
                s_sink = b->GetData()[100];
        }
        fig.push_back({"disk buffer -> pipeline -> null volume", Seconds(t0)});
    }
    { // disk buffer -> pipeline -> null volume, as a migration does it (FRI keeper included)
        cmn_UUID_t vol = cmn_UUID_t::New(), pool = cmn_UUID_t::New(), part = cmn_UUID_t::New();
        df_FRI fri(part, pool, bs, false, vol);
        delete[] fri.MediumVolumeStart(vol, 3, 1, 1, 1, 1, nullptr, nullptr, true);
        auto t0 = Clock::now();
        {
            df_BlockManager mgr(bs, df_DISKBUF_BLOCKS_c, nullptr);
            df_MgrReader r(mgr);
            (new blk_DiskBufferReader(mgr, "1"))->Start();
            uint32_t pos = 3;
            while (df_DataBlock* b = r.GetFull())
            {
                df_BlockHeader_t* h = fri.BlockScan(b->GetData());
                if (h)
                    std::memcpy(h->volUUID, vol.GetBytes(), 16);
                s_sink = b->GetData()[100]; // the null volume
                bool flush = false;
                fri.BlockWritten(pos++, flush);
                if (flush)
                    fri.DataFlushed();
            }
            fri.MediumVolumeEnd(0, pos);
            fri.DataFlushed();
        }
        fig.push_back({"disk buffer -> pipeline+FRI -> null volume", Seconds(t0)});
    }
    { // null volume -> pipeline -> disk-buffer file, as a recall does it
        auto t0 = Clock::now();
        {
            df_BlockManager mgr(bs, df_DISKBUF_BLOCKS_c, nullptr);
            blk_DiskBufferWriter* wt = new blk_DiskBufferWriter(mgr, "2", false);
            wt->StartUndetached();
            {
                df_MgrWriter w(mgr);
                for (uint64_t i = 0; i < blocks; ++i)
                {
                    df_DataBlock* b = w.GetFree();
                    if (b == nullptr)
                        break;
                    std::memcpy(b->GetPosition(), whole.data() + i * bs,
                                bs); // the null volume's read
                    b->Move(bs);
                    w.Flush();
                }
            }
            wt->Join();
            delete wt;
        }
        fig.push_back({"null volume -> pipeline -> disk buffer (fsync)", Seconds(t0)});
    }

    std::printf("data: %.1f MB in %llu blocks of %u KiB\n", bytes / 1e6, (unsigned long long)blocks,
                blockKiB);
    const double memcpySec = fig[0].sec, readSec = fig[1].sec;
    for (const Figures& f : fig)
    {
        std::printf("%-48s %10.1f MB/s   vs memcpy %6.2f   vs read %6.2f\n", f.name,
                    bytes / 1e6 / f.sec, memcpySec / f.sec, readSec / f.sec);
    }
    std::system(("rm -rf '" + root + "'").c_str());
    return 0;
}
