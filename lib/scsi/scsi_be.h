#pragma once
// Big-endian encoders and bounds-checked decoders for command blocks, pages and sense data.

#include <cstddef>
#include <cstdint>
#include <string>

[[noreturn]] void scsi_RaiseBadReply(const std::string& a_text);
[[noreturn]] void scsi_RaiseInvalidArg(const std::string& a_text);

inline void scsi_PutBE16(std::uint8_t* a_p, std::uint16_t a_v)
{
    a_p[0] = std::uint8_t(a_v >> 8);
    a_p[1] = std::uint8_t(a_v);
}
inline void scsi_PutBE24(std::uint8_t* a_p, std::uint32_t a_v)
{
    a_p[0] = std::uint8_t(a_v >> 16);
    a_p[1] = std::uint8_t(a_v >> 8);
    a_p[2] = std::uint8_t(a_v);
}
inline void scsi_PutBE32(std::uint8_t* a_p, std::uint32_t a_v)
{
    a_p[0] = std::uint8_t(a_v >> 24);
    a_p[1] = std::uint8_t(a_v >> 16);
    a_p[2] = std::uint8_t(a_v >> 8);
    a_p[3] = std::uint8_t(a_v);
}
inline void scsi_PutBE64(std::uint8_t* a_p, std::uint64_t a_v)
{
    scsi_PutBE32(a_p, std::uint32_t(a_v >> 32));
    scsi_PutBE32(a_p + 4, std::uint32_t(a_v));
}
inline std::uint16_t scsi_GetBE16(const std::uint8_t* a_p)
{
    return std::uint16_t((a_p[0] << 8) | a_p[1]);
}
inline std::uint32_t scsi_GetBE24(const std::uint8_t* a_p)
{
    return (std::uint32_t(a_p[0]) << 16) | (std::uint32_t(a_p[1]) << 8) | a_p[2];
}
inline std::uint32_t scsi_GetBE32(const std::uint8_t* a_p)
{
    return (std::uint32_t(a_p[0]) << 24) | (std::uint32_t(a_p[1]) << 16) |
           (std::uint32_t(a_p[2]) << 8) | a_p[3];
}
inline std::uint64_t scsi_GetBE64(const std::uint8_t* a_p)
{
    return (std::uint64_t(scsi_GetBE32(a_p)) << 32) | scsi_GetBE32(a_p + 4);
}

// A read-only view of a device reply. Every getter checks its range and raises a clear
// error on a short reply instead of reading past the bytes the device sent.
class scsi_ByteView
{
public:
    scsi_ByteView(const std::uint8_t* a_p, std::size_t a_len, const char* a_what)
        : m_p(a_p), m_len(a_len), m_what(a_what)
    {
    }

    std::size_t Size() const { return m_len; }
    const std::uint8_t* Data() const { return m_p; }

    void Need(std::size_t a_off, std::size_t a_len) const;
    std::uint8_t U8(std::size_t a_off) const
    {
        Need(a_off, 1);
        return m_p[a_off];
    }
    std::uint16_t BE16(std::size_t a_off) const
    {
        Need(a_off, 2);
        return scsi_GetBE16(m_p + a_off);
    }
    std::uint32_t BE24(std::size_t a_off) const
    {
        Need(a_off, 3);
        return scsi_GetBE24(m_p + a_off);
    }
    std::uint32_t BE32(std::size_t a_off) const
    {
        Need(a_off, 4);
        return scsi_GetBE32(m_p + a_off);
    }
    std::uint64_t BE64(std::size_t a_off) const
    {
        Need(a_off, 8);
        return scsi_GetBE64(m_p + a_off);
    }
    // ASCII field with trailing blanks and NULs removed.
    std::string Text(std::size_t a_off, std::size_t a_len) const;
    // Sub-view of [a_off, a_off + a_len), checked.
    scsi_ByteView Sub(std::size_t a_off, std::size_t a_len) const;

private:
    const std::uint8_t* m_p;
    std::size_t m_len;
    const char* m_what;
};

// Trims trailing blanks and NULs and stops at the first NUL.
std::string scsi_TrimText(const std::uint8_t* a_p, std::size_t a_len);
// "0x1f" style hexadecimal text of a byte.
std::string scsi_Hex8(unsigned a_v);
