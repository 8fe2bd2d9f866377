/*
 * Supplies the error, text and range-check helpers behind the big-endian readers of SCSI replies.
 * The getters of scsi_ByteView call Need before touching a byte, so a short reply ends in an
 * exception that names the reply.
 */
#include "scsi_be.h"

#include "scsi_types.h"

#include "zyn_exception.h"

void scsi_RaiseBadReply(const std::string& a_text)
{
    throw zyn_Error(ie_SCSI_HOST, "Malformed SCSI reply", a_text);
}

void scsi_RaiseInvalidArg(const std::string& a_text)
{
    throw zyn_Error(ie_INVALID_ARG, "Invalid SCSI request", a_text);
}

void scsi_ByteView::Need(std::size_t a_off, std::size_t a_len) const
{
    // Compares without adding, because a_off + a_len could wrap. The first test must stay in
    // front, or m_len - a_off would wrap too. With 8 bytes, offset 4 and length 8, 8 > 4 raises
    // "need 12".
    if (a_off > m_len || a_len > m_len - a_off)
    {
        scsi_RaiseBadReply(std::string(m_what) + ": " + std::to_string(m_len) + " bytes, need " +
                           std::to_string(a_off + a_len));
    }
}

std::string scsi_ByteView::Text(std::size_t a_off, std::size_t a_len) const
{
    Need(a_off, a_len);
    return scsi_TrimText(m_p + a_off, a_len);
}

scsi_ByteView scsi_ByteView::Sub(std::size_t a_off, std::size_t a_len) const
{
    Need(a_off, a_len);
    // The new view points into the same bytes and owns nothing, so the reply buffer has to outlive
    // it.
    return scsi_ByteView(m_p + a_off, a_len, m_what);
}

std::string scsi_TrimText(const std::uint8_t* a_p, std::size_t a_len)
{
    // Cuts at the first NUL before trimming blanks: "AB  " followed by NUL and "X" gives "AB".
    // Blanks at the front stay.
    std::size_t n = 0;
    while (n < a_len && a_p[n] != 0)
        ++n;
    while (n > 0 && a_p[n - 1] == ' ')
        --n;
    std::string s(reinterpret_cast<const char*>(a_p), n);
    for (char& c : s)
    {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    }
    return s;
}

std::string scsi_Hex8(unsigned a_v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    // Uses the low eight bits alone, so 0x11F gives "0x1f".
    s += digits[(a_v >> 4) & 0x0F];
    s += digits[a_v & 0x0F];
    return s;
}

std::string scsi_GetDeviceTypeText(int a_type)
{
    switch (a_type)
    {
    case 0x00:
        return "Direct-access";
    case 0x01:
        return "Sequential-access";
    case 0x02:
        return "Printer";
    case 0x03:
        return "Processor";
    case 0x04:
        return "Write-once";
    case 0x05:
        return "CD/DVD/BD";
    case 0x06:
        return "Scanner";
    case 0x07:
        return "Optical memory";
    case 0x08:
        return "Medium changer";
    case 0x09:
        return "Communications";
    case 0x0C:
        return "Storage array controller";
    case 0x0D:
        return "Enclosure services";
    case 0x0E:
        return "Simplified direct-access";
    case 0x0F:
        return "Optical card reader/writer";
    case 0x11:
        return "Object-based storage";
    case 0x12:
        return "Automation/drive interface";
    case 0x1E:
        return "Well-known logical unit";
    case dt_NO_LUN:
        return "No LUN";
    default:
        return "Unknown device type";
    }
}
