/*
 * Rebuilds files, migrations and FRI records from the raw contents of tapes, disc sides and
 * cartridges, and collects inconsistencies as texts while it reads on where it can. Each media
 * reader finds a volume's header, turns its data area into a list of placed blocks and hands it to
 * ReadData, then passes the FRI bytes behind the data, or the on-disk ones, to ReadFri through
 * SetFri. A Stream carries the open file from block to block and volume to volume, so volumes must
 * be given in the order they were written. Separate helpers check duplicate sets and look for
 * leftovers of a source volume.
 */
#include "sweep_media.h"

#include <algorithm>
#include <cstring>

namespace sweep
{

namespace
{

// Compared over exactly 8 bytes, so the literal's terminating zero takes no part.
const char s_blkCookie[] = "ZYNBLK01";
constexpr std::uint32_t s_recCookie = 0x5A524543; // "ZREC"
constexpr std::uint32_t s_headerSize = 48, s_recHeader = 32;

// Packs the first character into the highest byte, so a tag equals what BE32 reads from the same
// four characters: "DATA" gives 0x44415441. The array length of 5 makes the compiler reject names
// that are not four characters long.
constexpr std::uint32_t Tag(const char (&a_s)[5])
{
    return std::uint32_t(std::uint8_t(a_s[0])) << 24 | std::uint32_t(std::uint8_t(a_s[1])) << 16 |
           std::uint32_t(std::uint8_t(a_s[2])) << 8 | std::uint32_t(std::uint8_t(a_s[3]));
}

constexpr std::uint32_t t_DATA = Tag("DATA"), t_FRIB = Tag("FRIB"), t_FHDR = Tag("FHDR"),
                        t_BSST = Tag("BSST"), t_FEND = Tag("FEND"), t_VHDR = Tag("VHDR"),
                        t_FRIS = Tag("FRIS"), t_FMIS = Tag("FMIS"), t_FFIL = Tag("FFIL"),
                        t_FMIE = Tag("FMIE");

// Each shifted byte is widened to unsigned first; as a plain int, a byte of 0x80 or more shifted
// by 24 would reach the sign bit. The caller guarantees four readable bytes.
std::uint32_t BE32(const std::uint8_t* a_p)
{
    return std::uint32_t(a_p[0]) << 24 | std::uint32_t(a_p[1]) << 16 | std::uint32_t(a_p[2]) << 8 |
           a_p[3];
}

std::uint64_t BE64(const std::uint8_t* a_p)
{
    return std::uint64_t(BE32(a_p)) << 32 | BE32(a_p + 4);
}

// Gives 32 lowercase digits without dashes. UUIDs are compared as such strings throughout, and
// UUIDText adds the dashes where a name needs them.
UUID Hex(const std::uint8_t* a_p)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
    {
        s += d[a_p[i] >> 4];
        s += d[a_p[i] & 0xF];
    }
    return s;
}

// ReadFri accepts a block stamped with this value as not contradicting the volume.
const UUID s_zero(32, '0');

// A block's header, checked: cookie, type, used, CRC. The problem text, empty when good.
struct Block
{
    // used counts from the block's first byte, header included, so a block without records has
    // used 48.
    std::uint32_t type = 0, flags = 0, used = 0, seq = 0;
    UUID vol;
    std::string problem;
};

// Fills in the header fields before judging them, so they are there beside a problem text too,
// except when the block is too short or lacks the cookie.
Block ParseBlock(const Bytes& a_b, std::uint32_t a_type)
{
    Block b;
    if (a_b.size() < s_headerSize || std::memcmp(a_b.data(), s_blkCookie, 8) != 0)
    {
        b.problem = "no block cookie";
        return b;
    }
    b.type = BE32(&a_b[8]);
    b.flags = BE32(&a_b[12]);
    b.used = BE32(&a_b[16]);
    b.seq = BE32(&a_b[20]);
    b.vol = Hex(&a_b[32]);
    // The first failure wins, and the order matters: used must be known to lie between 48 and the
    // block's size before the CRC runs over used - 48 bytes. The CRC covers neither the header nor
    // the padding behind used.
    if (b.type != a_type)
        b.problem = "block of another type";
    else if (b.used < s_headerSize || b.used > a_b.size())
        b.problem = "used " + std::to_string(b.used) + " out of the block";
    else if (BE32(&a_b[24]) != Crc32c(a_b.data() + s_headerSize, b.used - s_headerSize))
        b.problem = "block CRC";
    return b;
}

// One record at a_off of a block (within used); false at the end or on a damaged record.
struct Record
{
    std::uint32_t type = 0, seq = 0, size = 0;
    // Points into the block that was parsed, without a copy, so that block must stay alive and
    // unchanged while the record is in use.
    const std::uint8_t* body = nullptr;
};

// a_off moves only on success. At a plain end a_problem stays as it was, so a caller that passes
// an empty text can tell the end from damage afterwards.
bool NextRecord(const Bytes& a_b, std::uint32_t a_used, std::uint32_t& a_off, Record& a_r,
                std::string& a_problem)
{
    // A rest shorter than a record header counts as the end of the block, not as damage.
    if (a_off + s_recHeader > a_used)
        return false;
    const std::uint8_t* p = a_b.data() + a_off;
    if (BE32(p + 4) != s_recCookie)
    {
        a_problem = "no record cookie at byte " + std::to_string(a_off);
        return false;
    }
    a_r.type = BE32(p + 8);
    a_r.seq = BE32(p + 16);
    a_r.size = BE32(p + 20);
    if (a_off + s_recHeader + a_r.size > a_used)
    {
        a_problem = "record past the block's used bytes at " + std::to_string(a_off);
        return false;
    }
    a_r.body = p + s_recHeader;
    if (BE32(p + 24) != Crc32c(a_r.body, a_r.size))
    {
        a_problem = "record CRC at byte " + std::to_string(a_off);
        return false;
    }
    // Steps just behind the body: a record at 48 with a 24-byte body leaves a_off at 104. Stream
    // bytes announced by a BSST record begin there, as they are not part of its size.
    a_off += s_recHeader + a_r.size;
    return true;
}

std::string At(int a_vol, std::uint64_t a_pos)
{
    return "volume " + std::to_string(a_vol) + " position " + std::to_string(a_pos) + ": ";
}

// The byte stream of the file being read, across blocks and volumes.
struct Stream
{
    File* file = nullptr;
    std::uint64_t left = 0; // stream bytes still to come
    // Zero means that no number is expected, so the next block is taken with whatever sequence
    // number it has.
    std::uint32_t nextSeq = 0;
    std::uint64_t mig = 0;
};

} // namespace

// Bitwise CRC-32C in its reflected form. 0u - (c & 1u) is all ones when the low bit is set and
// zero otherwise, which applies the polynomial without a branch. Empty input gives 0, and the text
// "123456789" gives 0xE3069283.
std::uint32_t Crc32c(const std::uint8_t* a_p, std::size_t a_n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < a_n; ++i)
    {
        c ^= a_p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// Joins objects up to each empty one, a file mark, into one chunk. A, B, mark, C gives the chunks
// AB and C; n marks give n + 1 chunks, so a mark at the end leaves an empty last chunk and an
// empty list still gives one empty chunk.
std::vector<Bytes> DupChunks(const std::vector<Bytes>& a_objs)
{
    std::vector<Bytes> out(1);
    for (const Bytes& o : a_objs)
    {
        if (o.empty())
            out.emplace_back();
        else
            out.back().insert(out.back().end(), o.begin(), o.end());
    }
    return out;
}

// Builds the expected completion mark while it compares the chunks, then compares the mark and
// finally counts the files. a_why is set only when the result is false.
bool CheckDupSet(const std::map<std::string, Bytes>& a_files, const std::string& a_uuid,
                 const std::vector<Bytes>& a_want, std::uint32_t a_blockSize, std::string& a_why)
{
    std::string mark = "tlx-voldup 1\nblock " + std::to_string(a_blockSize) + "\nchunks " +
                       std::to_string(a_want.size()) + "\n";
    std::size_t found = 0;
    for (std::size_t n = 0; n < a_want.size(); ++n)
    {
        // One line for each chunk size in chunk order, so for chunks of 10 and 20 bytes the mark
        // ends with "chunks 2", "10" and "20" on lines of their own.
        mark += std::to_string(a_want[n].size()) + "\n";
        const auto it = a_files.find(a_uuid + "." + std::to_string(n));
        if (it == a_files.end())
        {
            a_why = "lacks chunk " + std::to_string(n);
            return false;
        }
        if (it->second != a_want[n])
        {
            a_why = "chunk " + std::to_string(n) + " is not the volume's section (" +
                    std::to_string(it->second.size()) + " bytes, the section " +
                    std::to_string(a_want[n].size()) + ")";
            return false;
        }
        ++found;
    }
    // The mark must match byte for byte, so another block size, chunk count or chunk length shows
    // up here.
    const auto it = a_files.find(a_uuid + ".done");
    if (it == a_files.end() || std::string(it->second.begin(), it->second.end()) != mark)
    {
        a_why = it == a_files.end() ? "has no completion mark" : "has another completion mark";
        return false;
    }
    // Each wanted chunk was found above, so a higher count means a surplus file of this UUID, such
    // as a chunk 5 in a set of three. The mark and a ".reading" file are left out, and files of
    // other UUIDs are ignored.
    std::size_t files = 0;
    for (const auto& f : a_files)
        files += f.first != a_uuid + ".done" && f.first != a_uuid + ".reading" &&
                 f.first.compare(0, a_uuid.size() + 1, a_uuid + ".") == 0;
    if (files != found)
    {
        a_why = "holds " + std::to_string(files) + " files besides its mark, " +
                std::to_string(found) + " chunks";
        return false;
    }
    return true;
}

// True means that something of the source is still there, and a_why names the first such object.
// a_vol must be in the form Hex gives, without dashes.
bool HoldsOf(const std::vector<Bytes>& a_objs, const std::vector<Bytes>& a_source,
             const UUID& a_vol, std::string& a_why)
{
    for (std::size_t i = 0; i < a_objs.size(); ++i)
    {
        const Bytes& o = a_objs[i];
        // An empty source list has no header to compare, and reading its first element would be
        // out of bounds.
        if (!a_source.empty() && o == a_source[0])
        {
            a_why = "the source's volume header at " + std::to_string(i);
            return true;
        }
        // Only the cookie and the stamp count here. The CRC is not looked at, so a damaged block
        // of the source is found as well.
        if (o.size() >= s_headerSize && std::memcmp(o.data(), s_blkCookie, 8) == 0 &&
            Hex(&o[32]) == a_vol)
        {
            a_why = "a block of the source at " + std::to_string(i);
            return true;
        }
    }
    return false;
}

// Dashes go in front of digits 8, 12, 16 and 20, which gives the usual 8-4-4-4-12 grouping.
std::string UUIDText(const UUID& a_hex)
{
    std::string s;
    for (std::size_t i = 0; i < a_hex.size(); ++i)
    {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            s += '-';
        s += a_hex[i];
    }
    return s;
}

// Parses the FRI block by block. A bad block header ends the reading with what was gathered so
// far, while the other problems are noted and the reading goes on.
Fri ReadFri(const Bytes& a_stream, std::uint32_t a_blockSize, const UUID& a_vol)
{
    Fri f;
    // A block size of 0 would divide by zero below. present stays unset here, which tells a volume
    // without an FRI from one with a damaged FRI.
    if (a_blockSize == 0 || a_stream.empty())
        return f;
    f.present = true;
    if (a_stream.size() % a_blockSize != 0)
        f.problems.push_back("FRI of " + std::to_string(a_stream.size()) +
                             " bytes, not whole blocks");
    std::uint32_t recSeq = 0;
    // Points at the last element of f.migs while that migration has no end record. It is taken
    // anew right after each emplace_back, which may move the elements.
    FriMigration* open = nullptr;
    // Takes whole blocks only: 10000 bytes in blocks of 4096 give two blocks, and the last 1808
    // bytes stay unread. n starts at 1 because the blocks are numbered from 1.
    for (std::size_t off = 0, n = 1; off + a_blockSize <= a_stream.size(); off += a_blockSize, ++n)
    {
        const Bytes b(a_stream.begin() + long(off), a_stream.begin() + long(off + a_blockSize));
        const Block h = ParseBlock(b, t_FRIB);
        const std::string where = "FRI block " + std::to_string(n) + ": ";
        if (!h.problem.empty())
        {
            f.problems.push_back(where + h.problem);
            return f;
        }
        if (h.seq != n)
            f.problems.push_back(where + "sequence number " + std::to_string(h.seq));
        if (h.vol != s_zero && h.vol != a_vol)
            f.problems.push_back(where + "stamped with another volume");
        // Starts again for each block, while recSeq runs on across the blocks.
        std::uint32_t at = s_headerSize;
        Record r;
        std::string problem;
        while (NextRecord(b, h.used, at, r, problem))
        {
            // The expected number advances whether or not it matches, so one lost record is
            // reported again at the records behind it.
            if (r.seq != ++recSeq)
                f.problems.push_back(where + "record number " + std::to_string(r.seq));
            // The sizes are the least each type must have, and they cover the highest byte read
            // from the body. A known type with a shorter body therefore ends up as an unknown
            // record.
            if (r.type == t_FRIS && r.size >= 56)
            {
                f.vol = Hex(r.body);
                f.pool = Hex(r.body + 16);
                f.part = Hex(r.body + 32);
                f.startPos = BE32(r.body + 48);
            }
            else if (r.type == t_FMIS && r.size >= 28)
            {
                // The earlier migration keeps ended unset, and file records from here on go to the
                // new one.
                if (open != nullptr)
                    f.problems.push_back(where + "migration start inside a migration");
                f.migs.emplace_back();
                open = &f.migs.back();
                open->mig = BE64(r.body);
                open->volNum = BE32(r.body + 16);
                open->startPos = BE32(r.body + 20);
                open->flags = BE32(r.body + 24);
            }
            else if (r.type == t_FFIL && r.size >= 40)
            {
                FriFile ff;
                ff.id = BE64(r.body);
                ff.mig = BE64(r.body + 8);
                ff.size = BE64(r.body + 16);
                ff.startPos = BE32(r.body + 24);
                ff.startOffset = BE32(r.body + 28);
                ff.endPos = BE32(r.body + 32);
                ff.flags = BE32(r.body + 36);
                // Without an open migration the record has nowhere to go and only the problem
                // remains.
                if (open == nullptr)
                    f.problems.push_back(where + "file record outside a migration");
                else
                    open->fileRecs.push_back(ff);
            }
            else if (r.type == t_FMIE && r.size >= 24)
            {
                // An end that names another migration leaves the open one open, so its own end can
                // still follow.
                if (open == nullptr || open->mig != BE64(r.body))
                {
                    f.problems.push_back(where + "migration end without its start");
                    continue;
                }
                open->ended = true;
                open->endPos = BE32(r.body + 8);
                open->status = BE32(r.body + 12);
                open->blocks = BE32(r.body + 16);
                open->files = BE32(r.body + 20);
                open = nullptr;
            }
            else
            {
                f.problems.push_back(where + "unknown record");
            }
        }
        // A damaged record ends the reading of this block only; the next block starts afresh at
        // its first record.
        if (!problem.empty())
            f.problems.push_back(where + problem);
        // The bytes behind used lie outside the block's CRC, so they are checked here, with one
        // report for each block.
        for (std::size_t i = h.used; i < b.size(); ++i)
            if (b[i] != 0)
            {
                f.problems.push_back(where + "padding not zero");
                break;
            }
    }
    // f.vol is set by the start record alone, so an FRI with other records but no start record is
    // caught too.
    if (recSeq == 0 || f.vol.empty())
        f.problems.push_back("no FRI start record");
    return f;
}

namespace
{

// A data block and its position on the volume.
using Placed = std::vector<std::pair<std::uint64_t, const Bytes*>>;

// Positions are indexes into a_objs, file marks included, and a_end is not part of the run. The
// pointers lead into a_objs, which must outlive the result.
Placed Run(const std::vector<Bytes>& a_objs, std::uint64_t a_from, std::uint64_t a_end)
{
    Placed p;
    for (std::uint64_t pos = a_from; pos < a_end; ++pos)
        p.emplace_back(pos, &a_objs[pos]);
    return p;
}

// The data blocks of one volume in order.
// A volume without a UUID (delivered blocks) is not checked for stamps and sizes; a_firstAt: where
// the first block's records begin.
void ReadData(Media& a_m, int a_v, const Placed& a_blocks, Stream& a_s,
              std::uint32_t a_firstAt = s_headerSize)
{
    // a_s is the caller's and outlives the call: a file left open by the last block of one volume
    // is continued by the first block of the next call.
    Volume& vol = a_m.volumes[std::size_t(a_v)];
    const bool own = !vol.vol.empty();
    for (std::size_t i = 0; i < a_blocks.size(); ++i)
    {
        const std::uint64_t pos = a_blocks[i].first;
        const Bytes& b = *a_blocks[i].second;
        const Block h = ParseBlock(b, t_DATA);
        const std::string where = At(a_v, pos);
        if (!h.problem.empty())
        {
            // The lost block may have held stream bytes or a file end, so the open file is dropped
            // rather than filled with a gap. Clearing nextSeq also keeps the following block from
            // being reported for its number.
            vol.problems.push_back(where + h.problem);
            a_s = Stream();
            continue;
        }
        if (own && b.size() != vol.blockSize)
            vol.problems.push_back(where + "block of " + std::to_string(b.size()) + " bytes");
        if (own && h.vol != vol.vol)
            vol.problems.push_back(where + "stamped with another volume");
        // Flag bit 0 marks a block that takes up an open file at the start of a volume. It has
        // sequence number 0 and does not touch nextSeq, so the count goes on behind it.
        const bool continuation = (h.flags & 1) != 0;
        if (continuation)
        {
            if (h.seq != 0)
                vol.problems.push_back(where + "continuation block with a sequence number");
            if (i != 0)
                vol.problems.push_back(where + "continuation block not first");
        }
        else if (h.seq == 1)
        {
            // Sequence number 1 starts a new migration, and a file of the previous one cannot go
            // on in it.
            if (a_s.file != nullptr)
                a_m.problems.push_back(where + "migration begins inside file " +
                                       std::to_string(a_s.file->id));
            a_s = Stream();
            a_s.nextSeq = 1;
        }
        else if (a_s.nextSeq != 0 && h.seq != a_s.nextSeq)
        {
            vol.problems.push_back(where + "sequence number " + std::to_string(h.seq) +
                                   ", expected " + std::to_string(a_s.nextSeq));
        }
        // Follows the number found, not the one expected, so a gap is reported once: after 5, the
        // blocks 7 and 8 give a problem at 7 only.
        if (!continuation)
            a_s.nextSeq = h.seq + 1;
        std::uint32_t at = i == 0 ? a_firstAt : s_headerSize;
        // The rest of a stream lies in front of the block's first record. With 100000 bytes left,
        // a block with used 65536 supplies 65488, and the next begins with the last 34512. A
        // continuation block starts with records instead, and its BSST record sets left anew.
        if (a_s.left > 0 && !continuation)
        {
            const std::uint64_t n = std::min<std::uint64_t>(a_s.left, h.used - at);
            if (a_s.file != nullptr)
                a_s.file->bytes.insert(a_s.file->bytes.end(), b.begin() + at,
                                       b.begin() + at + long(n));
            a_s.left -= n;
            at += std::uint32_t(n);
        }
        Record r;
        std::string problem;
        while (NextRecord(b, h.used, at, r, problem))
        {
            if (r.type == t_FHDR && r.size >= 24)
            {
                const std::uint64_t id = BE64(r.body), mig = BE64(r.body + 8);
                // Keyed by migration and id together, so equal ids in two migrations stay apart.
                // The entry is created if it is not there yet.
                File& f = a_m.files[{mig, id}];
                if (continuation)
                {
                    // The addresses are compared, so an equal id in another migration does not
                    // pass for the open file.
                    if (a_s.file != &f)
                        vol.problems.push_back(where + "continuation of file " +
                                               std::to_string(id) + " not open before");
                }
                else
                {
                    if (a_s.file != nullptr)
                        vol.problems.push_back(where + "file " + std::to_string(id) +
                                               " begins inside file " +
                                               std::to_string(a_s.file->id));
                    // A second header for the same pair is reported, and the reset below discards
                    // the first copy, so the later one is kept.
                    if (f.headers > 0)
                        a_m.problems.push_back(where + "file " + std::to_string(id) +
                                               " of migration " + std::to_string(mig) +
                                               " written again");
                    f = File();
                    f.id = id;
                    f.mig = mig;
                    f.size = BE64(r.body + 16);
                    f.headers = 1;
                    f.headerVolume = a_v;
                    f.headerPos = std::uint32_t(pos);
                    // at is already behind the record, so its start is worked out backwards: 104 -
                    // 32 - 24 gives 48.
                    f.headerOffset = at - s_recHeader - r.size;
                    a_s.left = 0;
                }
                // Records each change of volume once. A file begun on volume 0 and continued on
                // volume 1 ends with 0 and 1, however many headers it has.
                if (f.volumes.empty() || f.volumes.back() != a_v)
                    f.volumes.push_back(a_v);
                a_s.file = &f;
                a_s.mig = mig;
            }
            else if (r.type == t_BSST && r.size >= 24)
            {
                const std::uint64_t id = BE64(r.body), size = BE64(r.body + 8),
                                    done = BE64(r.body + 16);
                if (a_s.file == nullptr || a_s.file->id != id)
                {
                    vol.problems.push_back(where + "byte stream outside its file");
                    continue;
                }
                // done is how far the stream had got when this record was written, so it must
                // equal the bytes gathered. On a difference the reading still goes on by the
                // medium's numbers.
                if (done != a_s.file->bytes.size())
                    vol.problems.push_back(where + "stream of file " + std::to_string(id) +
                                           " goes on at " + std::to_string(done) + ", read " +
                                           std::to_string(a_s.file->bytes.size()));
                // The test keeps the unsigned subtraction from wrapping when done is larger than
                // size.
                a_s.left = size > done ? size - done : 0;
                // Takes what this block holds. Any rest stays in left and is read at the front of
                // the next block; if the stream ends here, the next record follows directly behind
                // it.
                const std::uint64_t n = std::min<std::uint64_t>(a_s.left, h.used - at);
                a_s.file->bytes.insert(a_s.file->bytes.end(), b.begin() + at,
                                       b.begin() + at + long(n));
                a_s.left -= n;
                at += std::uint32_t(n);
            }
            else if (r.type == t_FEND && r.size >= 8)
            {
                // An end counts only for the open file and only when no announced bytes are
                // outstanding. A refused end leaves the file open.
                if (a_s.file == nullptr || a_s.file->id != BE64(r.body) || a_s.left != 0)
                {
                    vol.problems.push_back(where + "file end out of place");
                    continue;
                }
                a_s.file->ended = true;
                a_s.file = nullptr;
            }
            else
            {
                vol.problems.push_back(where + "unknown record in a data block");
            }
        }
        if (!problem.empty())
            vol.problems.push_back(where + problem);
    }
}

} // namespace

// The FRI read behind a volume's data, or else its on-disk FRI.
static void SetFri(Volume& a_vol, const Bytes& a_onMedium, const std::map<UUID, Bytes>& a_diskFri)
{
    // Settled before the fallback below, so an FRI taken from disk does not count as being on the
    // medium.
    a_vol.friOnTape = !a_onMedium.empty();
    const Bytes* fri = &a_onMedium;
    if (a_onMedium.empty())
    {
        // The on-disk FRIs are keyed by the dashed form of the UUID. With no entry, ReadFri gets
        // the empty bytes and returns an FRI that is not present.
        const auto it = a_diskFri.find(UUIDText(a_vol.vol));
        if (it != a_diskFri.end())
            fri = &it->second;
    }
    a_vol.fri = ReadFri(*fri, a_vol.blockSize, a_vol.vol);
}

// The header area of a tape volume: ECMA label "VOL" at 0, the volume header record at 80, the
// reserved block and a file mark.
static bool ReadHeader(const std::vector<Bytes>& a_objs, int a_v, Volume& a_vol)
{
    // The record starts at byte 80 and its body at 112. The least length of 164 covers the three
    // UUIDs and the block size, 52 bytes of body. Object 2 must be empty, which puts the data at
    // position 3.
    if (a_objs.size() < 3 || a_objs[0].size() < 80 + s_recHeader + 52 ||
        std::memcmp(a_objs[0].data(), "VOL", 3) != 0 || !a_objs[2].empty())
    {
        a_vol.problems.push_back(At(a_v, 0) + "no volume header area");
        return false;
    }
    std::uint32_t at = 80;
    Record r;
    std::string problem;
    if (!NextRecord(a_objs[0], std::uint32_t(a_objs[0].size()), at, r, problem) || r.type != t_VHDR)
    {
        a_vol.problems.push_back(At(a_v, 0) + "no volume header record " + problem);
        return false;
    }
    a_vol.header = true;
    a_vol.vol = Hex(r.body);
    a_vol.pool = Hex(r.body + 16);
    a_vol.part = Hex(r.body + 32);
    a_vol.blockSize = BE32(r.body + 48);
    return true;
}

// Reads loose data blocks as one volume without a UUID, so ReadData skips its stamp and size
// checks. An empty list is good. A bad first block gives false without a problem text, and
// problems on the media level stay in a_m.problems without changing the result.
bool ReadBlocks(const std::vector<Bytes>& a_blocks, Media& a_m)
{
    a_m = Media();
    a_m.volumes.emplace_back();
    if (a_blocks.empty())
        return true;
    // The first block may begin with the rest of another file's stream and its end: the records
    // are read from the first file record.
    const Bytes& b = a_blocks[0];
    const Block h = ParseBlock(b, t_DATA);
    if (!h.problem.empty())
        return false;
    // If no file record is found, reading starts at the end of the used bytes and takes no records
    // from the first block.
    std::uint32_t first = h.used;
    // Goes byte by byte because the foreign stream may end at any offset. The cookie sits 4 bytes
    // into a record header, and a hit must also pass the record CRC and be a file header, so a
    // cookie that merely occurs in file data is passed over.
    for (std::uint32_t off = s_headerSize; off + s_recHeader <= h.used; ++off)
    {
        // A copy, as NextRecord moves its offset and the start of the record is what is needed.
        std::uint32_t at = off;
        Record r;
        std::string problem;
        if (BE32(b.data() + off + 4) == s_recCookie && NextRecord(b, h.used, at, r, problem) &&
            r.type == t_FHDR)
        {
            first = off;
            break;
        }
    }
    Stream s;
    ReadData(a_m, 0, Run(a_blocks, 0, a_blocks.size()), s, first);
    return a_m.volumes[0].problems.empty();
}

// The index of a tape is its volume number in files and problem texts. One Stream serves all the
// tapes, so a file that runs over the end of a tape is completed from the next.
Media ReadTapes(const std::vector<std::vector<Bytes>>& a_tapes,
                const std::map<UUID, Bytes>& a_diskFri)
{
    Media m;
    Stream s;
    for (std::size_t t = 0; t < a_tapes.size(); ++t)
    {
        const std::vector<Bytes>& objs = a_tapes[t];
        m.volumes.emplace_back();
        Volume& vol = m.volumes.back();
        vol.objects = objs.size();
        const int v = int(t);
        // The volume keeps its place in the list, so later volume numbers still match the tapes.
        if (!ReadHeader(objs, v, vol))
            continue;
        // Data runs from position 3 to the next file mark. With data at 3 and 4, a mark at 5 and
        // the FRI at 6 and 7, dataEnd is 5. If the objects run out before a mark, the volume is
        // not closed.
        std::uint64_t end = 3;
        while (end < objs.size() && !objs[end].empty())
            ++end;
        vol.dataEnd = end;
        vol.closed = end < objs.size();
        // With no file open, the expected sequence number is dropped, so this tape may begin at
        // any number.
        if (t > 0 && s.file == nullptr)
            s = Stream();
        ReadData(m, v, Run(objs, 3, end), s);
        Bytes fri;
        // Does nothing when no mark was found, and SetFri then turns to the on-disk FRI.
        for (std::uint64_t p = end + 1; p < objs.size(); ++p)
        {
            if (objs[p].empty())
            {
                // The mark behind the FRI must be the last object.
                if (p + 1 < objs.size())
                    vol.problems.push_back(At(v, p) + "objects behind the FRI");
                break;
            }
            fri.insert(fri.end(), objs[p].begin(), objs[p].end());
        }
        SetFri(vol, fri, a_diskFri);
    }
    return m;
}

// Reads FRI copies that follow one another behind the header area, each ended by a file mark. The
// volume number 1 serves only the problem texts.
SysVolume ReadSysVolume(const std::vector<Bytes>& a_objs)
{
    SysVolume sv;
    if (!ReadHeader(a_objs, 1, sv.volume))
        return sv;
    const std::uint32_t bs = sv.volume.blockSize;
    // The loop has no step of its own because both paths in the body move p past the mark. With
    // objects at 3 and 4, a mark at 5, an object at 6 and a mark at 7, the copies start at 3 and
    // 6.
    for (std::uint64_t p = 3; p < a_objs.size();)
    {
        SysCopy c;
        c.from = p;
        Bytes fri;
        for (; p < a_objs.size() && !a_objs[p].empty(); ++p)
            fri.insert(fri.end(), a_objs[p].begin(), a_objs[p].end());
        if (fri.empty())
        {
            sv.volume.problems.push_back(At(1, p) + "file mark without a copy in front of it");
            ++p;
            continue;
        }
        // A last copy that runs to the end of the objects without a mark is kept, but not as
        // marked.
        c.marked = p < a_objs.size();
        ++p;
        // The copy names its data volume by the stamp of its blocks.
        if (a_objs[c.from].size() >= s_headerSize)
            c.vol = Hex(&a_objs[c.from][32]);
        // The stamp of the first block is the volume to expect, so ReadFri reports later blocks in
        // the same copy that carry another one.
        c.fri = ReadFri(fri, bs, c.vol);
        sv.copies.push_back(c);
    }
    return sv;
}

namespace
{

// a_n bytes from byte a_at of a side (blank sectors read as zeros); a_blank: one was blank.
Bytes Span(const std::vector<Bytes>& a_sectors, std::uint32_t a_size, std::uint64_t a_at,
           std::uint64_t a_n, bool* a_blank = nullptr)
{
    Bytes out;
    if (a_blank != nullptr)
        *a_blank = false;
    // Gathers whole sectors from the one that holds a_at and cuts the ends off at the return. For
    // 3000 bytes at 5000 with 2048-byte sectors, it reads sectors 2 and 3 and returns bytes 904 to
    // 3903 of them.
    for (std::uint64_t sec = a_at / a_size; out.size() < a_n + a_at % a_size; ++sec)
    {
        // A sector past the end or of another size counts as blank, so the result has a_n bytes in
        // any case.
        if (sec >= a_sectors.size() || a_sectors[sec].size() != a_size)
        {
            if (a_blank != nullptr)
                *a_blank = true;
            out.insert(out.end(), a_size, 0);
        }
        else
        {
            out.insert(out.end(), a_sectors[sec].begin(), a_sectors[sec].end());
        }
    }
    return Bytes(out.begin() + long(a_at % a_size), out.begin() + long(a_at % a_size + a_n));
}

// The record at byte 0 of a stand-alone block of a_type; false when there is none.
bool TableRecord(const Bytes& a_b, std::uint32_t a_type, Record& a_r)
{
    // The record's body points into a_b, so the caller must hold the block in a variable for as
    // long as it uses the record.
    std::uint32_t at = 0;
    std::string problem;
    return NextRecord(a_b, std::uint32_t(a_b.size()), at, a_r, problem) && a_r.type == a_type;
}

constexpr std::uint32_t t_VFMT = Tag("VFMT");

// Where a family keeps its header record, filemark table and data on a disc (byte offsets).
struct DiscLayout
{
    std::uint64_t header = 0; // the volume header record
    std::uint64_t table = 0, tableSize = 0;
    std::uint64_t data = 0;
    bool anchors = false; // sectors 256, N - 256 and N hold anchors
};

// The BD-RE end-of-data marker: a block beginning with these 8 bytes.
const char s_bdMarker[] = "<i9e^2dD";

Media ReadDiscs(const std::vector<std::vector<Bytes>>& a_sides, std::uint32_t a_sectorSize,
                const std::map<UUID, Bytes>& a_diskFri, const DiscLayout& a_layout)
{
    // Finds blocks by sector number instead of by file marks, with the filemark table standing in
    // for the marks. The layout is what sets the disc families apart.
    Media m;
    Stream s;
    const std::uint32_t S = a_sectorSize;
    for (std::size_t t = 0; t < a_sides.size(); ++t)
    {
        const std::vector<Bytes>& sec = a_sides[t];
        m.volumes.emplace_back();
        Volume& vol = m.volumes.back();
        vol.objects = sec.size();
        const int v = int(t);
        const Bytes hdr = Span(sec, S, a_layout.header, 512);
        std::uint32_t at = 0;
        Record r;
        std::string problem;
        if (!NextRecord(hdr, std::uint32_t(hdr.size()), at, r, problem) || r.type != t_VHDR ||
            r.size < 52)
        {
            vol.problems.push_back(At(v, 0) + "no volume header record " + problem);
            continue;
        }
        vol.header = true;
        vol.vol = Hex(r.body);
        vol.pool = Hex(r.body + 16);
        vol.part = Hex(r.body + 32);
        vol.blockSize = BE32(r.body + 48);
        // Blocks are counted in whole sectors below. Zero would also lead to a division by zero
        // there.
        if (vol.blockSize == 0 || vol.blockSize % S != 0)
        {
            vol.problems.push_back(At(v, 0) + "block size " + std::to_string(vol.blockSize));
            continue;
        }
        // sec has at least one sector here, as an empty side reads as zeros and fails the header
        // check, so last does not wrap.
        const std::uint64_t per = vol.blockSize / S, begin = a_layout.data / S,
                            last = sec.size() - 1;
        std::vector<std::uint64_t> marks;
        const Bytes table = Span(sec, S, a_layout.table, a_layout.tableSize);
        // The count is at the start of the body and the marks begin at byte 8, four bytes each.
        // The size test bounds the loop as well, so a count of 5 in a 16-byte body yields two
        // marks.
        if (TableRecord(table, t_VFMT, r) && r.size >= 8)
            for (std::uint32_t i = 0; i < BE32(r.body) && 8 + 4 * (i + 1) <= r.size; ++i)
                marks.push_back(BE32(r.body + 8 + 4 * i));
        else if (!a_layout.anchors &&
                 std::all_of(table.begin(), table.end(), [](std::uint8_t a_b) { return a_b == 0; }))
            marks.push_back(begin); // a write-once disc writes its table at the close only
        // The next block at or behind a_pos that overlaps no anchor.
        const auto place = [&](std::uint64_t a_pos)
        {
            if (!a_layout.anchors)
                return a_pos;
            // The anchors are tried in ascending order, so a block pushed behind one is still
            // tested against the next. With 32 sectors to a block, position 240 would cover sector
            // 256 and moves to 257.
            for (std::uint64_t a : {std::uint64_t(256), last - 256, last})
                if (a >= begin && a >= a_pos && a < a_pos + per)
                    a_pos = a + 1;
            return a_pos;
        };
        // Blocks of a type from a_pos up to a blank sector, an end marker or another block.
        const auto blocks = [&](std::uint64_t& a_pos, std::uint32_t a_type, Placed& a_out,
                                std::vector<Bytes>& a_keep)
        {
            // a_out keeps pointers to the elements of a_keep, so that vector must not reallocate.
            // No more blocks than this can fit on the side.
            a_keep.reserve(sec.size() / per + 1);
            for (a_pos = place(a_pos); a_pos + per <= sec.size(); a_pos = place(a_pos + per))
            {
                bool blank = false;
                Bytes b = Span(sec, S, a_pos * S, vol.blockSize, &blank);
                // Only the cookie and the type decide here. A block with a bad CRC is still passed
                // on, so that the reader behind reports it.
                if (blank || b.size() < s_headerSize ||
                    std::memcmp(b.data(), s_blkCookie, 8) != 0 || BE32(&b[8]) != a_type)
                    return;
                a_keep.push_back(std::move(b));
                a_out.emplace_back(a_pos, &a_keep.back());
            }
        };
        std::uint64_t end = begin;
        Placed data;
        std::vector<Bytes> dataBlocks;
        blocks(end, t_DATA, data, dataBlocks);
        // Taken from the last block, not from end, which may already have been moved past an
        // anchor: a last block of 32 sectors at 224 gives 256, while end is 257.
        vol.dataEnd = data.empty() ? begin : data.back().first + per;
        // A closed side: the table's second mark where the data end, the FRI behind it.
        vol.closed = marks.size() >= 2;
        if (marks.empty() || marks[0] != begin)
            vol.problems.push_back(At(v, begin) + "the filemark table has no mark at the data");
        if (vol.closed && marks.back() != vol.dataEnd)
            vol.problems.push_back(At(v, marks.back()) +
                                   "the last mark of the table, the data end at " +
                                   std::to_string(vol.dataEnd));
        // s is not reset between sides as ReadTapes does between tapes, so sequence numbers are
        // also followed from one side to the next.
        ReadData(m, v, data, s);
        Bytes fri;
        if (vol.closed)
        {
            std::uint64_t p = marks.back();
            Placed placed;
            std::vector<Bytes> kept;
            blocks(p, t_FRIB, placed, kept);
            // Joins the blocks without the gaps left for anchors, as ReadFri expects one unbroken
            // run. If none is found, SetFri falls back to the on-disk FRI.
            for (const auto& b : placed)
                fri.insert(fri.end(), b.second->begin(), b.second->end());
        }
        SetFri(vol, fri, a_diskFri);
    }
    return m;
}

} // namespace

Media ReadSides(const std::vector<std::vector<Bytes>>& a_sides, std::uint32_t a_sectorSize,
                const std::map<UUID, Bytes>& a_diskFri)
{
    // The volume header record in the implementation-use area of the second descriptor.
    DiscLayout l;
    // With 2048-byte sectors this is byte 51252, which is 52 bytes into sector 25.
    l.header = 0xC000 + std::max<std::uint32_t>(512, a_sectorSize) + 52;
    l.table = 0x14000;
    l.tableSize = 8192;
    l.data = 0x18000;
    l.anchors = true;
    return ReadDiscs(a_sides, a_sectorSize, a_diskFri, l);
}

// Without anchors the blocks lie end to end, and an all-zero filemark table is read as a single
// mark at the data, which leaves the disc not closed.
Media ReadBluRay(const std::vector<std::vector<Bytes>>& a_discs, std::uint32_t a_sectorSize,
                 const std::map<UUID, Bytes>& a_diskFri)
{
    DiscLayout l;
    l.header = 8192;
    l.table = 0x20000;
    l.tableSize = 0x10000;
    l.data = 0x40000;
    return ReadDiscs(a_discs, a_sectorSize, a_diskFri, l);
}

// The size test comes first, so a blank sector, which has no bytes, is simply not a marker.
bool IsBluRayMarker(const Bytes& a_sector)
{
    return a_sector.size() >= 8 && std::memcmp(a_sector.data(), s_bdMarker, 8) == 0;
}

namespace
{

// For the block size in a cartridge's header file, which is little-endian, unlike the numbers in
// blocks and records.
std::uint32_t LE32(const std::uint8_t* a_p)
{
    return std::uint32_t(a_p[0]) | std::uint32_t(a_p[1]) << 8 | std::uint32_t(a_p[2]) << 16 |
           std::uint32_t(a_p[3]) << 24;
}

// A migration's data file name: its id in decimal, nothing else.
bool MigrationName(const std::string& a_name, std::uint64_t& a_mig)
{
    // Nineteen digits fit into 64 bits, so stoull cannot go out of range, and the checks for empty
    // and foreign characters keep it from throwing or stopping early.
    if (a_name.empty() || a_name.size() > 19 ||
        a_name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    a_mig = std::stoull(a_name);
    return a_mig != 0;
}

} // namespace

// Here each migration has a data file of its own, so positions are block numbers within that file
// and each migration keeps its own Stream across the cartridges.
Media ReadCartridges(const std::vector<Cartridge>& a_carts, const std::map<UUID, Bytes>& a_diskFri)
{
    Media m;
    std::map<std::uint64_t, Stream> streams; // a migration's stream goes on on the next cartridge
    for (std::size_t t = 0; t < a_carts.size(); ++t)
    {
        const Cartridge& c = a_carts[t];
        m.volumes.emplace_back();
        Volume& vol = m.volumes.back();
        const int v = int(t);
        const auto hdr = c.find(".header");
        // The exact length also covers the fixed offsets read below, the last of which ends at
        // byte 89.
        if (hdr == c.end() || hdr->second.size() != 180)
        {
            vol.problems.push_back(
                At(v, 0) + (hdr == c.end() ? "no header file"
                                           : "header file of " +
                                                 std::to_string(hdr->second.size()) + " bytes"));
            continue;
        }
        const std::uint8_t* h = hdr->second.data();
        vol.header = true;
        vol.vol = Hex(h + 21);
        vol.pool = Hex(h + 37);
        vol.part = Hex(h + 53);
        vol.blockSize = LE32(h + 85);
        // Keeps zero out of the divisions below and leaves room for a block header.
        if (vol.blockSize < s_headerSize)
        {
            vol.problems.push_back(At(v, 0) + "block size " + std::to_string(vol.blockSize));
            continue;
        }
        const std::string friName = UUIDText(vol.vol) + "-FRI";
        Bytes fri;
        for (const auto& f : c)
        {
            std::uint64_t mig = 0;
            if (f.first == ".header")
                continue;
            if (f.first == friName)
            {
                // Only a whole one makes the volume closed.
                if (!f.second.empty() && f.second.size() % vol.blockSize == 0)
                {
                    vol.closed = true;
                    fri = f.second;
                }
                else
                {
                    vol.problems.push_back(At(v, 0) + "FRI file of " +
                                           std::to_string(f.second.size()) + " bytes");
                }
                continue;
            }
            // Only the presence of the partial file is noted; its contents are not read and do not
            // close the volume.
            if (f.first == friName + ".part")
            {
                vol.friPart = true;
                continue;
            }
            if (!MigrationName(f.first, mig))
            {
                vol.problems.push_back(At(v, 0) + "file \"" + f.first + "\" of no layout");
                continue;
            }
            // Rounds down: 10000 bytes in blocks of 4096 give two whole blocks, and the rest is
            // reported as a partial block at 2.
            const std::uint64_t whole = f.second.size() / vol.blockSize;
            vol.migBlocks[mig] = whole;
            if (f.second.size() % vol.blockSize != 0)
                vol.problems.push_back(At(v, whole) + "partial block at " + std::to_string(whole) +
                                       " of migration file " + f.first);
            std::vector<Bytes> blocks;
            // Reserved up front and filled completely before the addresses are taken below, so the
            // pointers in placed stay valid.
            blocks.reserve(whole);
            Placed placed;
            for (std::uint64_t b = 0; b < whole; ++b)
                blocks.emplace_back(f.second.begin() + long(b * vol.blockSize),
                                    f.second.begin() + long((b + 1) * vol.blockSize));
            for (std::uint64_t b = 0; b < whole; ++b)
                placed.emplace_back(b, &blocks[b]);
            // With a file still open from an earlier cartridge the state is kept; otherwise this
            // file may begin at any sequence number.
            Stream& s = streams[mig];
            if (s.file == nullptr)
                s = Stream();
            // What the file's blocks show is named by the file.
            const std::size_t was = vol.problems.size(), wasMedia = m.problems.size();
            ReadData(m, v, placed, s);
            // Both lists grow over many calls, so only the entries added by this one get the name
            // in front.
            for (std::size_t i = was; i < vol.problems.size(); ++i)
                vol.problems[i] = "migration file " + f.first + ": " + vol.problems[i];
            for (std::size_t i = wasMedia; i < m.problems.size(); ++i)
                m.problems[i] = "migration file " + f.first + ": " + m.problems[i];
            // The sum of whole blocks over the cartridge's migration files, not a position as on
            // tape or disc.
            vol.dataEnd += whole;
        }
        vol.friOnTape = vol.closed;
        // Done after the loop, when the FRI file has been met if there is one.
        SetFri(vol, fri, a_diskFri);
    }
    return m;
}

} // namespace sweep
