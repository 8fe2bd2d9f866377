/*
 * Draws the arguments of one fuzz call from a single seeded generator and appends a readable text
 * of them to m_desc. Nearly every draw advances m_rng, so the same seed, pools and order of calls
 * give the same values; an added or reordered draw changes what follows it. Nested keeps two depth
 * counters that steer the other methods: inside a long sequence strings and inner sequences turn
 * small and the description falls silent. Strings handed out are owned by the context, so their
 * pointers end with it.
 */
#include "fz_ctx.h"

#include <cstdio>

namespace
{

constexpr std::size_t c_MiB = 1024 * 1024;
constexpr CORBA::ULong c_bigSeq = 100000;

// Texts that have broken parsers, SQL, paths and logs elsewhere. CORBA strings end at the first
// NUL: "NUL\0tail" reaches the daemon as "NUL" (octet and char sequences carry the NUL bytes).
const char* const s_hostile[] = {"",
                                 " ",
                                 "'",
                                 "\"",
                                 "''",
                                 "\\",
                                 ";",
                                 "'; DROP TABLE medium; --",
                                 "\" OR 1=1 --",
                                 "a;b;c",
                                 "../../../../etc/passwd",
                                 "..",
                                 ".",
                                 "/",
                                 "//",
                                 "/dev/null",
                                 "../",
                                 "a/../../b",
                                 "%s%s%s%n%x",
                                 "{}",
                                 "${HOME}",
                                 "$(reboot)",
                                 "`id`",
                                 "\t\r\n",
                                 "\x01\x02\x1b[2J",
                                 "\x7f",
                                 "\xff\xfe\xfd",
                                 "\xc3\x28",
                                 "\xc0\xaf",
                                 "\xed\xa0\x80",
                                 "\xe2\x82",
                                 "NUL\0tail",
                                 "*",
                                 "?",
                                 "%",
                                 "-1",
                                 "0",
                                 "18446744073709551615",
                                 "-9223372036854775808",
                                 "4294967296",
                                 "1e308",
                                 "NaN",
                                 "00000000-0000-0000-0000-000000000000",
                                 "ffffffff-ffff-ffff-ffff-ffffffffffff",
                                 "not-a-uuid",
                                 "ZZZ999L8",
                                 "000000",
                                 "IOR:",
                                 "IOR:0000",
                                 "IOR:zz",
                                 "corbaloc::127.0.0.1:1/none",
                                 "corbaloc:iiop:1.2@127.0.0.1:1/x",
                                 "localhost",
                                 "127.0.0.1",
                                 "::1",
                                 "256.256.256.256",
                                 "host:99999",
                                 "iscsi://127.0.0.1:1/none/0",
                                 "lib=;drop"};

// Two 64-bit draws fill the five groups: x gives the first three, y the last two. The text is 36
// characters plus the NUL, which fits b. No version or variant bits are set, so only the shape is
// that of a UUID.
std::string RandomUUID(std::mt19937_64& a_rng)
{
    char b[40];
    const std::uint64_t x = a_rng(), y = a_rng();
    std::snprintf(b, sizeof b, "%08x-%04x-%04x-%04x-%012llx", unsigned(x >> 32),
                  unsigned((x >> 16) & 0xffff), unsigned(x & 0xffff), unsigned(y >> 48),
                  static_cast<unsigned long long>(y & 0xffffffffffffULL));
    return b;
}

} // namespace

// About one context in eight is extreme. m_extreme draws from m_rng in the initializer list, which
// relies on m_rng being declared before it in the class. The pools are kept by reference and must
// outlive the context.
fz_Ctx::fz_Ctx(std::uint64_t a_seed, const fz_Pools& a_pools)
    : m_rng(a_seed), m_pools(a_pools), m_extreme(m_rng() % 8 == 0)
{
    if (m_extreme)
        m_desc = "(extreme)";
}

std::uint64_t fz_Ctx::Uniform(std::uint64_t a_lo, std::uint64_t a_hi)
{
    // Both ends are included: (1, 40) adds a remainder of 0 to 39 to 1. a_lo must not exceed a_hi,
    // and the full 64-bit range is not allowed, as the width would wrap to 0 and become the
    // divisor.
    return a_lo + m_rng() % (a_hi - a_lo + 1);
}

CORBA::ULong fz_Ctx::Pick(CORBA::ULong a_n)
{
    // Zero choices give 0 without a draw, which avoids a division by zero; 0 is then no valid
    // index, so callers check for an empty list first.
    return a_n == 0 ? 0 : CORBA::ULong(m_rng() % a_n);
}

void fz_Ctx::Name(const char* a_name)
{
    if (m_bigDepth == 0)
        m_desc += std::string(" ") + a_name + "=";
}

void fz_Ctx::Note(const std::string& a_value)
{
    if (m_bigDepth == 0)
        m_desc += a_value;
}

void fz_Ctx::NoteStr(const std::string& a_value)
{
    if (m_bigDepth != 0)
        return;
    std::string e = "\"";
    for (std::size_t i = 0; i < a_value.size() && i < 64; ++i)
    {
        // Where char is signed, a byte such as 0xff would be negative and print as more than two
        // hex digits.
        const unsigned char ch = static_cast<unsigned char>(a_value[i]);
        if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\')
        {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", ch);
            e += b;
        }
        else
            e += char(ch);
    }
    e += "\"";
    // Only the first 64 bytes are shown; a string of 300 ends in "...(300 bytes)".
    if (a_value.size() > 64)
        e += "...(" + std::to_string(a_value.size()) + " bytes)";
    m_desc += e;
}

CORBA::Boolean fz_Ctx::Bool()
{
    const bool v = (m_rng() & 1) != 0;
    Note(v ? "true" : "false");
    return v;
}

CORBA::Char fz_Ctx::Char()
{
    const CORBA::Char v = Pick(3) == 0 ? 0 : CORBA::Char(m_rng());
    Note(std::to_string(unsigned(static_cast<unsigned char>(v))));
    return v;
}

CORBA::Octet fz_Ctx::Octet()
{
    const CORBA::Octet v = Pick(3) == 0 ? 0 : CORBA::Octet(m_rng());
    Note(std::to_string(unsigned(v)));
    return v;
}

CORBA::ULong fz_Ctx::Enum(CORBA::ULong a_count)
{
    CORBA::ULong v;
    // An extreme context reaches only the first two cases, so its values are all out of range.
    // Otherwise 18 draws in 20 are valid: with a_count 5 these are 0 to 4, and case 0 gives 5.
    switch (Pick(m_extreme ? 2 : 20))
    {
    case 0:
        v = a_count;
        break;
    case 1:
        v = 0xffffffffu;
        break;
    default:
        v = Pick(a_count);
        break;
    }
    Note(std::to_string(v));
    return v;
}

const char* fz_Ctx::Str()
{
    std::string s;
    const bool small = m_bigDepth > 0;
    // The range of the draw selects the reachable cases: extreme stops at 2 (huge or hostile
    // text), small at 7, which leaves out the long strings of case 9.
    const CORBA::ULong which = m_extreme ? Pick(3) : Pick(small ? 8 : 12);
    switch (which)
    {
    case 0:
        // At most one string per context is 1 MiB long; later hits, and those inside a long
        // sequence, get 300 bytes, so the sizes do not add up.
        if (!small && !m_usedMiB)
        {
            m_usedMiB = true;
            s.assign(c_MiB, 'A');
            break;
        }
        s = std::string(300, 'x');
        break;
    case 1:
    case 2:
    case 3:
        s = s_hostile[Pick(sizeof s_hostile / sizeof s_hostile[0])];
        break;
    case 4:
        s = RandomUUID(m_rng);
        break;
    case 5:
    case 6:
        if (!m_pools.words.empty())
        {
            s = m_pools.words[Pick(CORBA::ULong(m_pools.words.size()))];
            break;
        }
        s = "fuzz";
        break;
    case 7:
        // random non-NUL bytes, any encoding
        s.resize(Uniform(1, 40));
        for (char& ch : s)
            ch = char(Uniform(1, 255));
        break;
    case 8:
        s = m_pools.deadIor;
        break;
    case 9:
        s = std::string(Uniform(255, 4097), 'n');
        break;
    case 10:
        s = "../" + std::string(Uniform(1, 40), 'a') + "/../x";
        break;
    default:
        s = std::to_string(Uniform(0, 20));
        break;
    }
    NoteStr(s);
    // A deque keeps its elements in place when it grows, so pointers returned earlier stay valid;
    // a vector could move short strings and leave them dangling.
    m_strings.push_back(std::move(s));
    return m_strings.back().c_str();
}

CORBA::ULong fz_Ctx::SeqLen(bool a_heavy, CORBA::ULong a_bound)
{
    CORBA::ULong n;
    // At most two elements here, so that nested sequences do not multiply a long outer one and
    // deep nesting stays small.
    if (m_bigDepth > 0 || m_depth > 2)
        n = Pick(3);
    else if (m_extreme)
        n = Pick(2) == 0 ? 0 : c_bigSeq;
    else
    {
        switch (Pick(20))
        {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
            n = 0;
            break;
        case 6:
            // Heavy elements reach the full 100000 in one of four of these draws, about 1 in 80
            // overall; the rest get 200.
            n = a_heavy ? (Pick(4) == 0 ? c_bigSeq : 200) : c_bigSeq;
            break;
        case 7:
        case 8:
            n = Pick(64);
            break;
        default:
            n = 1 + Pick(4);
            break;
        }
    }
    // A bound of 0 means unbounded. With a bound of 10 and n at 200, half the draws give 10 and
    // half keep 200.
    if (a_bound != 0 && n > a_bound)
        n = Pick(2) == 0 ? a_bound : n; // over the bound too: the stub must refuse it
    return n;
}

// The caller owns the result and must release it; duplicating leaves the pool its own reference
// for later calls.
CORBA::Object_ptr fz_Ctx::Ref()
{
    switch (Pick(3))
    {
    case 0:
        Note("nil");
        return CORBA::Object::_nil();
    case 1:
        Note("<dead>");
        return CORBA::Object::_duplicate(m_pools.deadRef.in());
    default:
        Note("<unreachable>");
        return CORBA::Object::_duplicate(m_pools.unreachableRef.in());
    }
}

fz_Ctx::Nested::Nested(fz_Ctx& a_c, CORBA::ULong a_n) : m_c(a_c), m_big(a_n > 8)
{
    if (m_big)
    {
        // The count has to be noted before m_bigDepth rises, because Note writes nothing once it
        // is non-zero. A length of 200 leaves "[200 elements]", while 3 opens a bracket that the
        // destructor closes.
        m_c.Note("[" + std::to_string(a_n) + " elements]");
        ++m_c.m_bigDepth;
    }
    else
        m_c.Note("[");
    ++m_c.m_depth;
}

// Undoes exactly what the constructor did, with m_big choosing the same branch, so the object must
// live until the last element is drawn.
fz_Ctx::Nested::~Nested()
{
    --m_c.m_depth;
    if (m_big)
        --m_c.m_bigDepth;
    else
        m_c.Note("]");
}
