#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Base64 by RFC 4648 with "=" padding; the one codec of the system (the key-record helpers use
// it too).
std::string base64_encode(const unsigned char* a_data, size_t a_len);
// Decodes up to the first "=" or the first character outside the alphabet. Writes at most
// a_capacity bytes and returns the number of bytes decoded (never more than a_capacity).
size_t base64_decode(const std::string& a_text, unsigned char* a_buffer, size_t a_capacity);
size_t base64_decode(const std::string& a_text, std::vector<unsigned char>& a_buffer);
template <size_t N> size_t base64_decode(const std::string& a_text, unsigned char (&a_buffer)[N])
{
    return base64_decode(a_text, a_buffer, N);
}
