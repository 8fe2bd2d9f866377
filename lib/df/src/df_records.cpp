#include "df_records.h"

const char* const df_appName_c = "tlx-media";
const char* const df_verMaj_c = "02";
const char* const df_verMin_c = "00";
const uint8_t df_blkCookie_c[df_BLKCOOKIE_SIZE_c] = {'Z', 'Y', 'N', 'B', 'L', 'K', '0', '1'};
const char df_BDBLANKSECTOR_c[9] = "<i9e^2dD";
const uint8_t df_tcmCookie_c[8] = {'Z', 'Y', 'N', 'T', 'C', 'M', '0', '1'};

namespace
{
// CRC-32C (Castagnoli, reflected 0x82F63B78): the SSE4.2 instruction where the CPU has it,
// else slicing by eight.
struct CrcTable
{
    uint32_t t[8][256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
const CrcTable s_crc;

uint32_t CrcSoft(const uint8_t* p, size_t a_len, uint32_t c)
{
    while (a_len >= 8)
    {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = s_crc.t[7][lo & 0xFF] ^ s_crc.t[6][(lo >> 8) & 0xFF] ^ s_crc.t[5][(lo >> 16) & 0xFF] ^
            s_crc.t[4][lo >> 24] ^ s_crc.t[3][hi & 0xFF] ^ s_crc.t[2][(hi >> 8) & 0xFF] ^
            s_crc.t[1][(hi >> 16) & 0xFF] ^ s_crc.t[0][hi >> 24];
        p += 8;
        a_len -= 8;
    }
    while (a_len--)
        c = s_crc.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t CrcHard1(const uint8_t* p, size_t a_len, uint32_t c)
{
    uint64_t c64 = c;
    while (a_len >= 8)
    {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
        p += 8;
        a_len -= 8;
    }
    uint32_t c32 = uint32_t(c64);
    while (a_len--)
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

// One crc32 instruction waits for the one before it (3 cycles), so long buffers go as three
// lanes at once, joined by moving the earlier lanes' registers over the bytes after them.
constexpr size_t s_lane = 8192;

// Moves a CRC register over a fixed number of zero bytes (linear in the register): by byte.
struct CrcShift
{
    uint32_t t[4][256];
    explicit CrcShift(size_t a_bytes)
    {
        static const uint8_t zeros[s_lane] = {};
        uint32_t bit[32];
        for (int i = 0; i < 32; ++i)
        {
            uint32_t c = 1u << i;
            for (size_t left = a_bytes; left > 0;)
            {
                const size_t n = left < s_lane ? left : s_lane;
                c = CrcHard1(zeros, n, c);
                left -= n;
            }
            bit[i] = c;
        }
        for (int k = 0; k < 4; ++k)
        {
            for (uint32_t b = 0; b < 256; ++b)
            {
                uint32_t v = 0;
                for (int j = 0; j < 8; ++j)
                    v ^= (b >> j & 1) ? bit[8 * k + j] : 0;
                t[k][b] = v;
            }
        }
    }
    uint32_t operator()(uint32_t c) const
    {
        return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
    }
};

__attribute__((target("sse4.2"))) uint32_t CrcHard(const uint8_t* p, size_t a_len, uint32_t c)
{
    if (a_len >= 3 * s_lane)
    {
        static const CrcShift over1(s_lane);
        static const CrcShift over2(2 * s_lane);
        while (a_len >= 3 * s_lane)
        {
            uint64_t a = c, b = 0, d = 0;
            for (size_t i = 0; i < s_lane; i += 8)
            {
                uint64_t va, vb, vd;
                std::memcpy(&va, p + i, 8);
                std::memcpy(&vb, p + s_lane + i, 8);
                std::memcpy(&vd, p + 2 * s_lane + i, 8);
                a = __builtin_ia32_crc32di(a, va);
                b = __builtin_ia32_crc32di(b, vb);
                d = __builtin_ia32_crc32di(d, vd);
            }
            c = over2(uint32_t(a)) ^ over1(uint32_t(b)) ^ uint32_t(d);
            p += 3 * s_lane;
            a_len -= 3 * s_lane;
        }
    }
    return CrcHard1(p, a_len, c);
}
const bool s_hard = __builtin_cpu_supports("sse4.2");
#endif
} // namespace

uint32_t df_Crc32(const void* a_data, size_t a_len, uint32_t a_crc)
{
    const uint8_t* p = static_cast<const uint8_t*>(a_data);
#if defined(__x86_64__)
    if (s_hard)
        return ~CrcHard(p, a_len, ~a_crc);
#endif
    return ~CrcSoft(p, a_len, ~a_crc);
}

uint32_t df_Crc32Soft(const void* a_data, size_t a_len, uint32_t a_crc)
{
    return ~CrcSoft(static_cast<const uint8_t*>(a_data), a_len, ~a_crc);
}

std::string df_TypeText(uint32_t a_type)
{
    std::string s;
    for (int i = 3; i >= 0; --i)
    {
        char c = char((a_type >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

df_TCMMedium_t::df_TCMMedium_t()
{
    std::memset(this, 0, sizeof(*this));
    std::memcpy(magicCookie, df_tcmCookie_c, sizeof(magicCookie));
    verMajor = df_tcmVerMajor_c;
    verMinor = df_tcmVerMinor_c;
    mediumNoteSize = sizeof(df_TCMMedium_t);
    medVolNoteSize = sizeof(df_TCMMediaVolume_t);
}

void df_TCMMedium_t::HostToNet()
{
    verMajor = df_Hton16(verMajor);
    verMinor = df_Hton16(verMinor);
    mediumNoteSize = df_Hton16(mediumNoteSize);
    medVolNoteSize = df_Hton16(medVolNoteSize);
    loadCount = df_Hton32(loadCount);
}

void df_TCMMedium_t::NetToHost()
{
    HostToNet();
}

bool df_TCMMedium_t::CheckCookie() const
{
    return std::memcmp(magicCookie, df_tcmCookie_c, sizeof(magicCookie)) == 0;
}

df_TCMMediaVolume_t::df_TCMMediaVolume_t()
{
    std::memset(this, 0, sizeof(*this));
}

void df_TCMMediaVolume_t::HostToNet()
{
    flags = df_Hton32(flags);
    blockSize = df_Hton32(blockSize);
    numAccesses = df_Hton32(numAccesses);
    numAppends = df_Hton32(numAppends);
    numOverwrites = df_Hton32(numOverwrites);
    reserved2 = df_Hton32(reserved2);
    initTime = df_Hton64(initTime);
    timeWrite = df_Hton64(timeWrite);
    timeAccess = df_Hton64(timeAccess);
    timeOverwrite = df_Hton64(timeOverwrite);
}

void df_TCMMediaVolume_t::NetToHost()
{
    HostToNet();
}
