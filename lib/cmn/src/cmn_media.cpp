/*
 * Reads media barcodes and turns status bits and media type numbers into text. Barcode details
 * come from Parse, which splits an upper-case copy into letters, digits and suffix; the sequence
 * number and ODA queries sort out blank barcodes before calling it. Both status functions share
 * BitsToText, each with its own name table. Type numbers are mapped to a family first, and the
 * generation is worked out from that.
 */
#include "cmn_media.h"

#include <cctype>
#include <cstring>

namespace
{

std::string Upper(std::string a_s)
{
    for (char& c : a_s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return a_s;
}

bool StartsWith(const std::string& a_s, const char* a_prefix)
{
    return a_s.rfind(a_prefix, 0) == 0;
}

struct FamilyLetter
{
    char letter;
    const char* name;
};
const FamilyLetter s_suffixes[] = {{'A', "AIT"}, {'D', "DDS"}, {'L', "LTO"}, {'M', "MO"},
                                   {'U', "UDO"}, {'B', "BD"},  {'O', "ODA"}};

const char* SuffixFamily(char a_letter)
{
    for (const auto& f : s_suffixes)
        if (f.letter == a_letter)
            return f.name;
    return nullptr;
}

// Splits a barcode into its leading letters, the digits after them and the media suffix.
struct Parsed
{
    bool valid = false;
    std::string digits;
    std::string suffix; // "" or letter + generation digit
    std::string body;   // barcode without suffix
};

// "abc123L5" gives digits "123", suffix "L5" and body "abc123"; the body keeps the caller's case,
// as upper-casing does not move positions. Anything other than optional letters, at least one
// digit and an optional suffix leaves valid false.
Parsed Parse(const std::string& a_barcode)
{
    Parsed p;
    const std::string b = Upper(a_barcode);
    size_t end = b.size();
    // A final letter and digit are a suffix only if the letter has a family and a digit stands
    // before it, so "AL5" is read as letters "AL" and digits "5". The length must be tested before
    // b[end - 3] is read.
    if (end >= 2 && std::isdigit(static_cast<unsigned char>(b[end - 1])) &&
        SuffixFamily(b[end - 2]) && end >= 3 &&
        std::isdigit(static_cast<unsigned char>(b[end - 3])))
    {
        p.suffix = b.substr(end - 2);
        end -= 2;
    }
    size_t i = 0;
    while (i < end && std::isalpha(static_cast<unsigned char>(b[i])))
        ++i;
    const size_t digitsStart = i;
    while (i < end && std::isdigit(static_cast<unsigned char>(b[i])))
        ++i;
    if (i != end || i == digitsStart)
        return p;
    p.valid = true;
    p.digits = b.substr(digitsStart, end - digitsStart);
    p.body = a_barcode.substr(0, end);
    return p;
}

} // namespace

bool tlx_IsBlankBackupBarcode(std::string a_barcode)
{
    return StartsWith(Upper(a_barcode), "BLANKBCK");
}

// "BLANKBCK01" starts with "BLANK" too and is excluded here, so a barcode is never of both blank
// kinds.
bool tlx_IsBlankBarcode(std::string a_barcode)
{
    const std::string b = Upper(a_barcode);
    return StartsWith(b, "BLANK") && !StartsWith(b, "BLANKBCK");
}

uint32_t tlx_GetMediaSequenceNr(std::string a_barcode)
{
    if (tlx_IsBlankBarcode(a_barcode) || tlx_IsBlankBackupBarcode(a_barcode))
        return 0;
    const Parsed p = Parse(a_barcode);
    // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow stoull.
    // 4294967296 still passes here and is turned into 0 below, the same result as for a blank or
    // invalid barcode.
    if (!p.valid || p.digits.size() > 10)
        return 0;
    const unsigned long long v = std::stoull(p.digits);
    return v > 0xffffffffULL ? 0 : static_cast<uint32_t>(v);
}

std::string tlx_GetMediaType(std::string a_barcode)
{
    const Parsed p = Parse(a_barcode);
    if (!p.valid || p.suffix.empty())
        return "";
    // "ABC123L5" gives "LTO5". SuffixFamily cannot return null here, because Parse accepts a
    // suffix only if its letter is in the same table.
    return std::string(SuffixFamily(p.suffix[0])) + p.suffix[1];
}

// Blank barcodes give "0", while invalid ones and those of other families give an empty string, so
// callers can tell the two apart.
std::string tlx_GetMediaBarcodeODA(std::string a_barcode)
{
    if (tlx_IsBlankBarcode(a_barcode) || tlx_IsBlankBackupBarcode(a_barcode))
        return "0";
    const Parsed p = Parse(a_barcode);
    if (!p.valid || p.suffix.empty() || p.suffix[0] != 'O')
        return "";
    return p.body;
}

namespace
{
struct BitName
{
    uint32_t bit;
    const char* name;
};

std::string BitsToText(uint32_t a_bits, const BitName* a_names, size_t a_count)
{
    if (a_bits == 0)
        return "NONE";
    std::string out;
    // Runs from the lowest bit up and ends when the shift pushes the bit out and leaves zero. Bits
    // without a name appear in hex: media status 0x21 gives "IN_USE|0x20".
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
    {
        if (!(a_bits & bit))
            continue;
        const char* name = nullptr;
        for (size_t i = 0; i < a_count; ++i)
            if (a_names[i].bit == bit)
                name = a_names[i].name;
        // Declared outside the if because name may point into it until the text is appended.
        char buf[16];
        if (!name)
        {
            snprintf(buf, sizeof buf, "0x%x", bit);
            name = buf;
        }
        if (!out.empty())
            out += '|';
        out += name;
    }
    return out;
}

const BitName s_mediaBits[] = {{0x1, "IN_USE"},
                               {0x2, "OPEN"},
                               {0x4, "UNUSABLE"},
                               {0x8, "UNRELIABLE"},
                               {0x10, "CLOSED"},
                               {0x40, "NEEDS_SCAN"},
                               {0x1000, "NOT_IN_POOL_LIBRARY"},
                               {0x2000, "CANNOT_UNLOCK"},
                               {0x4000, "OFFLINE_REQUESTED"},
                               {0x8000, "BG_RECALL"},
                               {0x10000, "BG_RECALL_DONE"}};
const BitName s_driveBits[] = {{0x1, "IN_USE"},
                               {0x2, "ERROR"},
                               {0x4, "DISABLED"},
                               {0x10, "DISABLE_UNLOAD"},
                               {0x20, "SERVICE"}};
} // namespace

std::string tlx_MediaStatusToText(uint32_t a_bits)
{
    return BitsToText(a_bits, s_mediaBits, sizeof s_mediaBits / sizeof s_mediaBits[0]);
}

std::string tlx_DriveStatusToText(uint32_t a_bits)
{
    return BitsToText(a_bits, s_driveBits, sizeof s_driveBits / sizeof s_driveBits[0]);
}

std::string zyn_MediaFamilyToText(int a_family)
{
    // Indexed by the family numbers that zyn_MediaTypeToFamily returns, so both must change
    // together.
    static const char* const names[] = {"UNKNOWN", "AIT", "DDS", "LTO",   "DISK",
                                        "MO",      "UDO", "BD",  "CLOUD", "ODA"};
    if (a_family < 0 || a_family > 9)
        return "UNKNOWN";
    return names[a_family];
}

int zyn_MediaTypeToFamily(int a_type)
{
    if (a_type >= 11 && a_type <= 16)
        return 1; // AIT
    if (a_type >= 21 && a_type <= 24)
        return 2; // DDS
    if (a_type >= 31 && a_type <= 39)
        return 3; // LTO
    if (a_type == 40)
        return 4; // disk
    if (a_type >= 50 && a_type <= 59)
        return 5; // MO
    if (a_type >= 60 && a_type <= 65)
        return 6; // UDO
    if (a_type >= 70 && a_type <= 71)
        return 7; // BD
    if (a_type >= 90 && a_type <= 91)
        return 9; // ODA
    return 0;
}

// Families 1 and 5 have two types per generation: 11 and 12 give 1, 15 and 16 give 3. Families 2
// and 3 have one, so 39 gives 9. A type without a family gives 0.
int zyn_MediaTypeToGeneration(int a_type)
{
    switch (zyn_MediaTypeToFamily(a_type))
    {
    case 1:
        return (a_type - 11) / 2 + 1;
    case 2:
        return a_type - 20;
    case 3:
        return a_type - 30;
    case 5:
        return (a_type - 50) / 2 + 1;
    case 6:
        return a_type <= 62 ? 1 : 2;
    case 4:
    case 7:
    case 9:
        return 1;
    default:
        return 0;
    }
}
