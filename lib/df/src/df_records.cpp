#include "df_records.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const char* const df_appName_c = "tlx-media";
const char* const df_verMaj_c = "02";
const char* const df_verMin_c = "00";
const uint8_t df_blkCookie_c[df_BLKCOOKIE_SIZE_c] = {'Z', 'Y', 'N', 'B', 'L', 'K', '0', '1'};
const char df_BDBLANKSECTOR_c[9] = "<i9e^2dD";
const uint8_t df_tcmCookie_c[8] = {'Z', 'Y', 'N', 'T', 'C', 'M', '0', '1'};

namespace
{
// CRC-32C (Castagnoli, reflected 0x82F63B78): carry-less folding (PCLMULQDQ) for long buffers
// and the SSE4.2 instruction for the rest where the CPU has them, else slicing by eight.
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
__attribute__((target("sse4.2"))) uint32_t CrcHard(const uint8_t* p, size_t a_len, uint32_t c)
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

const bool s_hard = __builtin_cpu_supports("sse4.2");

// One crc32 instruction waits for the one before it, and on some CPUs takes three cycles even
// in a row, so long buffers are folded with carry-less multiplication: four 16-byte lanes, each
// moved 64 bytes on per step (v' = lo(v) * (x^575 mod P) + hi(v) * (x^511 mod P) + next 16 bytes,
// which keeps the remainder mod P), then joined into one, whose 16 bytes the crc32 instruction
// finishes. The register enters as the first four bytes of the data. Constants in the reflected
// form.
uint32_t XPowModP(unsigned a_n)
{
    uint32_t v = 0x80000000u; // x^0
    while (a_n-- > 0)
        v = (v & 1) ? (v >> 1) ^ 0x82F63B78u : v >> 1;
    return v;
}

// Folding a 16-byte value over a_bits more bits: the constants for its low and high halves
// (the carry-less product carries one factor x of its own, hence the -1).
__attribute__((target("sse4.2,pclmul"))) __m128i FoldConstants(unsigned a_bits)
{
    return _mm_set_epi64x(static_cast<long long>(uint64_t(XPowModP(a_bits - 1)) << 32),
                          static_cast<long long>(uint64_t(XPowModP(a_bits + 63)) << 32));
}

__attribute__((target("sse4.2,pclmul"))) inline __m128i Fold(__m128i a_v, __m128i a_k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a_v, a_k, 0x00),
                         _mm_clmulepi64_si128(a_v, a_k, 0x11));
}

constexpr size_t s_foldMin = 256; // shorter buffers: the crc32 instruction alone

__attribute__((target("sse4.2,pclmul"))) uint32_t CrcFold(const uint8_t* p, size_t a_len,
                                                          uint32_t c)
{
    static const __m128i k512 = FoldConstants(512);
    static const __m128i k128 = FoldConstants(128);
    const auto load = [](const uint8_t* a_at)
    { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(a_at)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(c)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    a_len -= 64;
    while (a_len >= 64)
    {
        x0 = _mm_xor_si128(Fold(x0, k512), load(p));
        x1 = _mm_xor_si128(Fold(x1, k512), load(p + 16));
        x2 = _mm_xor_si128(Fold(x2, k512), load(p + 32));
        x3 = _mm_xor_si128(Fold(x3, k512), load(p + 48));
        p += 64;
        a_len -= 64;
    }
    __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
    while (a_len >= 16)
    {
        x = _mm_xor_si128(Fold(x, k128), load(p));
        p += 16;
        a_len -= 16;
    }
    uint64_t r = __builtin_ia32_crc32di(0, uint64_t(_mm_cvtsi128_si64(x)));
    r = __builtin_ia32_crc32di(r, uint64_t(_mm_extract_epi64(x, 1)));
    return CrcHard(p, a_len, uint32_t(r));
}
const bool s_fold = s_hard && __builtin_cpu_supports("pclmul");
#endif
} // namespace

uint32_t df_Crc32(const void* a_data, size_t a_len, uint32_t a_crc)
{
    const uint8_t* p = static_cast<const uint8_t*>(a_data);
#if defined(__x86_64__)
    if (s_fold && a_len >= s_foldMin)
        return ~CrcFold(p, a_len, ~a_crc);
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
