#pragma once
// An independent reader of what scripted tapes, direct-access sides and Blu-ray discs hold: its
// own code from the documented on-media layouts (tape volume, direct-access side, Blu-ray disc,
// data and FRI blocks, records), not the agent's or lib/df's.
// It lists the volume, the migrations' files with their bytes, and the FRI behind the data (or
// in a file on disk for an open volume), and says what does not follow the layout.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sweep
{

using Bytes = std::vector<std::uint8_t>;
using UUID = std::string; // 16 bytes as 32 hex digits

std::uint32_t Crc32c(const std::uint8_t* a_p, std::size_t a_n);

// A file's record in an FRI.
struct FriFile
{
    std::uint64_t id = 0, mig = 0, size = 0;
    std::uint32_t startPos = 0, startOffset = 0, endPos = 0, flags = 0;
};

struct FriMigration
{
    std::uint64_t mig = 0;
    std::uint32_t volNum = 0, startPos = 0, flags = 0;
    bool ended = false;
    std::uint32_t endPos = 0, status = 0, blocks = 0, files = 0;
    std::vector<FriFile> fileRecs;
};

struct Fri
{
    bool present = false;
    std::vector<std::string> problems;
    UUID vol, pool, part;
    std::uint32_t startPos = 0;
    std::vector<FriMigration> migs;
};

// A file found in the data, where it starts and whether it is whole.
struct File
{
    std::uint64_t id = 0, mig = 0, size = 0;
    Bytes bytes;
    bool ended = false; // its file end record was read
    int headerVolume = -1;
    std::uint32_t headerPos = 0, headerOffset = 0;
    std::vector<int> volumes; // every volume holding a part of it
    int headers = 0;          // file records outside continuation blocks
    bool Whole() const { return ended && bytes.size() == size; }
};

struct Volume
{
    bool header = false;
    UUID vol, pool, part;
    std::uint32_t blockSize = 0;
    std::uint64_t objects = 0;
    std::uint64_t dataEnd = 0; // position behind the last data block
    bool closed = false;       // a file mark follows the data
    bool friOnTape = false;    // the FRI was read behind the close's mark
    Fri fri;                   // behind the close's mark, or from a file for an open volume
    std::vector<std::string> problems;
    // An ODA cartridge: the blocks of each migration's file, and whether the close's temporary
    // FRI file is there.
    std::map<std::uint64_t, std::uint64_t> migBlocks;
    bool friPart = false;
};

struct Media
{
    std::vector<Volume> volumes;
    std::map<std::pair<std::uint64_t, std::uint64_t>, File> files; // (migration, file id)
    std::vector<std::string> problems;
};

// Reads tapes in order (objects of partition 0 each: an empty object is a file mark); a file
// continued on the next tape is followed there. a_diskFri: the on-disk FRI bytes of a volume
// (by its UUID text as the agent names the file) used where the tape holds none.
Media ReadTapes(const std::vector<std::vector<Bytes>>& a_tapes,
                const std::map<UUID, Bytes>& a_diskFri);

// A copy of a data volume's FRI on a system volume, and whether a file mark ends it.
struct SysCopy
{
    UUID vol; // the stamp of its blocks
    std::uint64_t from = 0;
    bool marked = false;
    Fri fri;
};

// A system volume (a tape partition of its own): the header area, then the copies.
struct SysVolume
{
    Volume volume; // header and problems
    std::vector<SysCopy> copies;
};

SysVolume ReadSysVolume(const std::vector<Bytes>& a_objs);

// Reads direct-access sides (the sectors of each, a blank one empty) of a_sectorSize bytes: the
// header area, the filemark table, the data blocks between the anchors and the FRI behind the
// table's last mark of a closed side (or from a_diskFri); positions are sector numbers.
Media ReadSides(const std::vector<std::vector<Bytes>>& a_sides, std::uint32_t a_sectorSize,
                const std::map<UUID, Bytes>& a_diskFri);

// Reads Blu-ray discs (the sectors of each, a blank one empty): the volume header record at byte
// 8192, the filemark table block at 0x20000 (all zeros on a write-once disc before its close: one
// mark at the data), the data blocks from byte 0x40000 up to a blank sector, the end marker of a
// rewritable disc or another block, and the FRI behind the table's last mark of a closed disc (or
// from a_diskFri).
Media ReadBluRay(const std::vector<std::vector<Bytes>>& a_discs, std::uint32_t a_sectorSize,
                 const std::map<UUID, Bytes>& a_diskFri);
// Whether a sector begins a rewritable Blu-ray disc's end marker block.
bool IsBluRayMarker(const Bytes& a_sector);

// Reads a run of data blocks as a recall delivers them (no volume around them, the first block
// perhaps beginning inside another file's stream); false when a block is damaged.
bool ReadBlocks(const std::vector<Bytes>& a_blocks, Media& a_m);

// Parses an FRI stream (whole blocks of a_blockSize); a_vol: the UUID its blocks may carry.
Fri ReadFri(const Bytes& a_stream, std::uint32_t a_blockSize, const UUID& a_vol);

// The chunk set a duplication read makes of a tape volume (its objects): the header area up to
// the first file mark, then each section between marks, the last behind the last mark (empty
// where the volume ends in a mark); the marks themselves are not stored.
std::vector<Bytes> DupChunks(const std::vector<Bytes>& a_objs);

// Whether a_files (disk-buffer name → bytes) holds the complete set of volume a_uuid (text):
// "<uuid>.<n>" for each chunk of a_want and the completion mark "<uuid>.done" that lists the
// block size and each chunk's size; a_why says what is wrong.
bool CheckDupSet(const std::map<std::string, Bytes>& a_files, const std::string& a_uuid,
                 const std::vector<Bytes>& a_want, std::uint32_t a_blockSize, std::string& a_why);

// Whether tape a_objs holds anything of volume a_vol of a_source: its header block or a block
// stamped with its UUID; a_why names the first.
bool HoldsOf(const std::vector<Bytes>& a_objs, const std::vector<Bytes>& a_source,
             const UUID& a_vol, std::string& a_why);

// An ODA cartridge as its mount directory holds it: file name → bytes.
using Cartridge = std::map<std::string, Bytes>;

// Reads ODA cartridges in order: the header file, each migration's data file (its blocks back to
// back; positions are block numbers within that file) and the FRI file that makes the volume
// closed (else its on-disk FRI from a_diskFri). A file continued on the next cartridge is followed
// in its migration's file there. A data file that is not whole blocks is the problem "partial
// block at <block>".
Media ReadCartridges(const std::vector<Cartridge>& a_carts, const std::map<UUID, Bytes>& a_diskFri);

// 8-4-4-4-12 text of a UUID as the agent's file names carry it (lower-case hex).
std::string UUIDText(const UUID& a_hex);

} // namespace sweep
