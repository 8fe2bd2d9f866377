#pragma once
// The files a disk-buffer migration file holds, read back through the data-format library's
// record parser: shared by the replication-copy tests in the process and on real processes.

#include "df_pack.h"
#include "df_records.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace bea_test
{

struct Copied
{
    std::map<uint64_t, std::vector<uint8_t>> complete; // file id -> its bytes, files with an end
    size_t started = 0;                                // file records met
};

inline Copied Unpacked(const std::string& a_path, uint32_t a_blockSize)
{
    Copied out;
    std::ifstream in(a_path, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    df_RecParser p;
    uint64_t cur = 0;
    std::vector<uint8_t> data;
    for (size_t off = 0; off + a_blockSize <= all.size(); off += a_blockSize)
    {
        const uint8_t* b = all.data() + off;
        df_VerifyBlock(b, blk_Data_c, a_blockSize, off / a_blockSize);
        p.SetBlock(b, off / a_blockSize);
        for (df_BlockItem_t it = p.Next(); it.kind != df_BlockItem_t::ik_END; it = p.Next())
        {
            if (it.kind == df_BlockItem_t::ik_STREAM)
                data.insert(data.end(), it.body, it.body + it.size);
            else if (it.type == rec_FileHdr_c)
            {
                cur = df_DecodeFile(it.body, it.size).idFile;
                data.clear();
                ++out.started;
            }
            else if (it.type == rec_FileEnd_c)
                out.complete[cur] = data;
        }
    }
    return out;
}

} // namespace bea_test
