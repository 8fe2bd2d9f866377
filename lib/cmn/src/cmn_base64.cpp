/*
 * Converts bytes to padded base64 text and back. Decoding shifts six bits per character into an
 * accumulator and gives out a byte once eight bits are there; the vector overload only sizes its
 * buffer and calls the raw-buffer one.
 */
#include "cmn_base64.h"

static const char s_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const unsigned char* a_data, size_t a_len)
{
    std::string out;
    out.reserve((a_len + 2) / 3 * 4);
    for (size_t i = 0; i < a_len; i += 3)
    {
        // Missing bytes of the last group count as zero: the single byte 0x4D gives v = 0x4D0000
        // and the text "TQ==".
        const unsigned v = (a_data[i] << 16) | (i + 1 < a_len ? a_data[i + 1] << 8 : 0) |
                           (i + 2 < a_len ? a_data[i + 2] : 0);
        out += s_alphabet[(v >> 18) & 63];
        out += s_alphabet[(v >> 12) & 63];
        out += i + 1 < a_len ? s_alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < a_len ? s_alphabet[v & 63] : '=';
    }
    return out;
}

static int Value(char a_c)
{
    if (a_c >= 'A' && a_c <= 'Z')
        return a_c - 'A';
    if (a_c >= 'a' && a_c <= 'z')
        return a_c - 'a' + 26;
    if (a_c >= '0' && a_c <= '9')
        return a_c - '0' + 52;
    if (a_c == '+')
        return 62;
    if (a_c == '/')
        return 63;
    return -1;
}

size_t base64_decode(const std::string& a_text, unsigned char* a_buffer, size_t a_capacity)
{
    size_t n = 0;
    unsigned acc = 0;
    int bits = 0;
    for (char c : a_text)
    {
        const int v = Value(c);
        if (v < 0)
            break; // "=" or outside the alphabet ends the text
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            // A full buffer ends decoding without an error, so a result equal to a_capacity can
            // mean that text was left over.
            if (n >= a_capacity)
                return n;
            a_buffer[n++] = static_cast<unsigned char>((acc >> bits) & 0xff);
        }
    }
    return n;
}

size_t base64_decode(const std::string& a_text, std::vector<unsigned char>& a_buffer)
{
    // An upper bound for unpadded text too: 7 characters give 1 * 3 + 3 = 6 bytes, of which 5 are
    // used.
    a_buffer.resize(a_text.size() / 4 * 3 + 3);
    const size_t n = base64_decode(a_text, a_buffer.data(), a_buffer.size());
    a_buffer.resize(n);
    return n;
}
