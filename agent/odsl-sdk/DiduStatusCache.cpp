/*
 * Turns web API replies into a record of the library's state that can be queried without another
 * request. Cache keeps each response's status code, strips the XML declaration and line breaks,
 * and picks a parser by request path; the parsers set the flags and, through SetSlotInfo or
 * SetSlotInfoDetail, the slot records. Where a required element is missing the property tree calls
 * throw, and Cache passes that on to its caller. The constructor creates the records for the known
 * positions, and the lookups and setters add none.
 */
#include "DiduStatusCache.h"

#include "DiduServiceProxy.h"
#include "Log.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace Didu
{
namespace pt = boost::property_tree;

// Appends to a_dest without clearing it. Empty pieces are kept: "a,,b" split at the comma gives
// "a", "" and "b", and an empty source gives one empty piece.
std::vector<std::string>& string_split(std::vector<std::string>& a_dest, const std::string& a_src,
                                       const std::string& a_delim)
{
    size_t pos = 0;
    for (;;)
    {
        // An empty delimiter would match at pos without ever advancing it, so it counts as not
        // found and the source comes back whole.
        size_t next = a_delim.empty() ? std::string::npos : a_src.find(a_delim, pos);
        if (next == std::string::npos)
        {
            a_dest.push_back(a_src.substr(pos));
            return a_dest;
        }
        a_dest.push_back(a_src.substr(pos, next - pos));
        pos = next + a_delim.size();
    }
}

namespace
{
// The padding sign '=' also gives -1, so the decoder has to test for it before looking up the
// third and fourth characters.
int Base64Value(char a_c)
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

// The order matters: CacheGetStatusResponse maps indexes 0 to 4 to the A bins and 5 to 9 to the B
// bins.
const char* const c_trayBins[] = {"a01", "a02", "a03", "a04", "a05",
                                  "b01", "b02", "b03", "b04", "b05"};
} // namespace

// Decodes into a local vector and assigns a_dst only on success, so refused input leaves the
// caller's data as it was. An empty source succeeds with an empty result.
bool decode_base64(const std::string& a_src, std::vector<unsigned char>& a_dst)
{
    if (a_src.size() % 4 != 0)
        return false;
    std::vector<unsigned char> out;
    for (size_t i = 0; i < a_src.size(); i += 4)
    {
        int v[4];
        for (int k = 0; k < 2; ++k)
            if ((v[k] = Base64Value(a_src[i + k])) < 0)
                return false;
        // Four 6-bit values make three bytes. "TWFu" gives 19, 22, 5 and 46, hence 19*4+1 = 77,
        // 6*16+1 = 97 and 1*64+46 = 110, the text "Man".
        out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
        // Padding ends the decoding with success: two characters before it give one byte, three
        // give two, and what follows is not read.
        if (a_src[i + 2] == '=')
        {
            a_dst = out;
            return true;
        }
        if ((v[2] = Base64Value(a_src[i + 2])) < 0)
            return false;
        out.push_back(static_cast<unsigned char>(((v[1] & 0xF) << 4) | (v[2] >> 2)));
        if (a_src[i + 3] == '=')
        {
            a_dst = out;
            return true;
        }
        if ((v[3] = Base64Value(a_src[i + 3])) < 0)
            return false;
        out.push_back(static_cast<unsigned char>(((v[2] & 0x3) << 6) | v[3]));
    }
    a_dst = out;
    return true;
}

// The carrier, two drives, five A bins, five B bins and ten I/E positions make 23 records. The
// additions rely on consecutive enumerators within each group of bins.
StatusCache::StatusCache()
{
    const BinIndex::Enum bins[] = {BinIndex::CARRIER, BinIndex::DRIVE1, BinIndex::DRIVE2};
    for (BinIndex::Enum b : bins)
        m_slotsInfo[b] = SlotInfo();
    for (int i = 0; i < 5; ++i)
    {
        m_slotsInfo[static_cast<BinIndex::Enum>(BinIndex::A01 + i)] = SlotInfo();
        m_slotsInfo[static_cast<BinIndex::Enum>(BinIndex::B01 + i)] = SlotInfo();
    }
    for (int i = 0; i < 10; ++i)
        m_slotsInfo[static_cast<BinIndex::Enum>(BinIndex::IE01 + i)] = SlotInfo();
    for (const auto& kv : m_slotsInfo)
        m_indexMap[BinIndex::ToString(kv.first)] = kv.first;
    m_indexMap["drive1"] = BinIndex::DRIVE1;
    m_indexMap["drive2"] = BinIndex::DRIVE2;
}

void StatusCache::Cache(const std::string& a_path, const Response& a_response)
{
    m_statusCode = a_response.GetStatusCode();
    if (m_statusCode == 0)
        ++m_noResponses;
    // Cleared only once the status has been parsed and stored whole.
    m_statusUnparsed = m_statusCode == 200 && a_path == ServiceProxy::HTTP_PATH_GET_STATUS;
    const std::string& body = a_response.GetBody();
    if (m_statusCode == 200 && !body.empty())
    {
        // The reply's XML declaration goes; the rest is joined from trimmed lines.
        std::string text = body;
        size_t start = text.find_first_not_of(" \t\r\n\v\f");
        if (start != std::string::npos && text.compare(start, 5, "<?xml") == 0)
        {
            // A declaration without its end leaves no text, so a status reply of that form fails
            // in its parser and stays marked as unparsed.
            size_t end = text.find("?>", start);
            text = end == std::string::npos ? std::string() : text.substr(end + 2);
        }
        std::vector<std::string> lines;
        string_split(lines, text, "\n");
        std::string xml;
        for (std::string& l : lines)
        {
            boost::algorithm::trim_if(l, boost::algorithm::is_any_of(" \t\n\v\f\r"));
            xml += l;
        }
        std::stringstream stream(xml);
        if (a_path == ServiceProxy::HTTP_PATH_GET_STATUS)
        {
            CacheGetStatusResponse(stream);
            // Reached only when the parser returns normally. An exception or an empty body leaves
            // the mark set, and IsLastOperationSucceed is then false despite code 200.
            m_statusUnparsed = false;
        }
        else if (a_path == ServiceProxy::HTTP_PATH_GET_STATUS_ERROR_WORNING)
            CacheGetStatusErrorWarningResponse(stream);
        else if (a_path == ServiceProxy::HTTP_PATH_POST_STATUS_BIN_LAMP)
            CachePostStatusBinLampResponse(stream);
        else if (a_path == ServiceProxy::HTTP_PATH_POST_STATUS_BIN_TRAY_LOCK)
            CachePostStatusBinTrayLockResponse(stream);
    }
    else if (m_statusCode == 200)
    {
        LOG_OUT(LOG_LEVEL_INFO, "<CMD> Requestr path (%s)", a_path.c_str());
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Response body is zero.");
    }
    else
    {
        LOG_OUT(LOG_LEVEL_INFO, "<CMD> Request path (%s)", a_path.c_str());
        if (!body.empty())
            LOG_OUT(LOG_LEVEL_WARN, "<RTN> Wrong body (%s)", Log::Escape(body).c_str());
        else
            Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Body is empty");
    }
}

// Reads the required values into locals before the first member changes. get_child, and get
// without a default, throw when something is missing, so an incomplete reply leaves the previous
// state whole. Keep new required reads above the assignments.
void StatusCache::CacheGetStatusResponse(std::stringstream& a_stream)
{
    pt::ptree tree;
    pt::read_xml(a_stream, tree);
    const pt::ptree& js = tree.get_child("getlist.jstatus");
    const pt::ptree& s1 = js.get_child("status1.<xmlattr>");
    const pt::ptree& s2 = js.get_child("status2.<xmlattr>");
    const pt::ptree& s3 = js.get_child("status3");
    const pt::ptree& s4 = js.get_child("status4.<xmlattr>");
    std::string bintray = s1.get<std::string>("bintray"), binLock = s1.get<std::string>("bin_lock");
    std::string errorwarning = s1.get<std::string>("errorwarning"),
                carrier = s1.get<std::string>("carrier");
    std::string preparation = s1.get<std::string>("preparation");
    std::string ids[10], lamps[10], infos[10];
    for (int i = 0; i < 10; ++i)
    {
        std::string bin = std::string("bin") + c_trayBins[i];
        ids[i] = s1.get<std::string>(bin);
        lamps[i] = s2.get<std::string>(bin + "_lamp");
        infos[i] = s4.get<std::string>(bin + "_info");
    }
    // The default makes the version optional, while the status3 element itself must be present.
    m_versionNo = s3.get<std::string>("<xmlattr>.package_ver", "");
    m_isLibraryReady = preparation == "completed";
    m_isLibraryConflict = preparation == "conflict";
    m_hasErrorOrWarning = errorwarning == "existing";
    m_isCarrierHolding = carrier == "holding";
    m_isIEStaionLocked = binLock == "on";
    m_isIEStaionOpen = bintray == "open";
    // The drives' slot records are not updated from this reply; their fill state comes from
    // SetDriveStatus.
    m_isDrive1Enabled = m_isDrive2Enabled = true;
    SlotInfo& c = m_slotsInfo[BinIndex::CARRIER];
    c.id.clear();
    c.isFilled = m_isCarrierHolding;
    c.isCMValid = false;
    // For i = 7 the position is B01 + 2, which matches "b03" in c_trayBins. The next loop stores
    // the same ten values under IE01 + i, so each tray bin is held under two positions.
    for (int i = 0; i < 10; ++i)
        SetSlotInfo(static_cast<BinIndex::Enum>(i < 5 ? BinIndex::A01 + i : BinIndex::B01 + i - 5),
                    ids[i], lamps[i], infos[i]);
    for (int i = 0; i < 10; ++i)
        SetSlotInfo(static_cast<BinIndex::Enum>(BinIndex::IE01 + i), ids[i], lamps[i], infos[i]);
}

// Checks the form of the reply and stores nothing: each get throws if its attribute is missing.
// m_hasErrorOrWarning is set from the status reply instead.
void StatusCache::CacheGetStatusErrorWarningResponse(std::stringstream& a_stream)
{
    pt::ptree tree;
    pt::read_xml(a_stream, tree);
    for (const auto& entry : tree.get_child("getlist.errorwarnings"))
    {
        // The property tree holds an element's own attributes as a child of this name, which is
        // not an entry.
        if (entry.first == "<xmlattr>")
            continue;
        const pt::ptree& attr = entry.second.get_child("<xmlattr>");
        attr.get<std::string>("date");
        attr.get<std::string>("type");
        attr.get<std::string>("code_message");
    }
}

void StatusCache::CachePostStatusBinLampResponse(std::stringstream& a_stream)
{
    pt::ptree tree;
    pt::read_xml(a_stream, tree);
    for (const auto& entry : tree.get_child("entry.entries"))
    {
        if (entry.first == "<xmlattr>")
            continue;
        std::string lighting = entry.second.get<std::string>("<xmlattr>.lighting_status");
        std::string binId = entry.second.get<std::string>("<xmlattr>.bin_id");
        auto it = m_indexMap.find(binId);
        // An unknown bin ends the loop, but lamp states already applied from earlier entries stay.
        if (it == m_indexMap.end())
        {
            Log::getInstance()->OutputLog(LOG_LEVEL_WARN,
                                          "<RTN> CachePostStatusBinLampResponse parse fails");
            return;
        }
        SetSlotInfoDetail(it->second, lighting);
    }
}

void StatusCache::CachePostStatusBinTrayLockResponse(std::stringstream& a_stream)
{
    pt::ptree tree;
    pt::read_xml(a_stream, tree);
    auto set = tree.get_child_optional("entry.entries.entryset");
    // A missing element or attribute is only a warning here, not an exception, and the lock flag
    // keeps its value.
    if (!set)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> entryset is missing in response XML");
        return;
    }
    auto lock = set->get_optional<std::string>("<xmlattr>.lock_status");
    if (!lock)
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN,
                                      "<RTN> lock_status is missing in response XML");
        return;
    }
    if (*lock == "lock")
        m_isIEStaionLocked = true;
    else if (*lock == "unlock")
        m_isIEStaionLocked = false;
    else
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> unknown lock_status in responce XML");
}

bool StatusCache::IsSlotFilled(const BinIndex::Enum& a_index) const
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> IsSlotFilled");
        std::cerr << "Error: "
                  << "IsSlotFilled" << std::endl;
        return false;
    }
    return it->second.isFilled;
}

// Returns 0 when no slot is free, so 0 cannot serve as a slot number. Start 401 with count 10
// tests 401 to 410. A number whose bin has no record makes at() throw.
std::uint16_t StatusCache::GetEmptySlotFirstOrDefault(std::uint16_t a_startNo,
                                                      std::uint16_t a_counts) const
{
    for (unsigned n = a_startNo; n < unsigned(a_startNo) + a_counts; ++n)
        if (!m_slotsInfo.at(BinIndex::ToBinIndex(static_cast<std::uint16_t>(n))).isFilled)
            return static_cast<std::uint16_t>(n);
    return 0;
}

// The reference points into the map, so its content changes with later replies. With no record to
// refer to, an unknown position throws.
const SlotInfo& StatusCache::GetSlotInfo(const BinIndex::Enum& a_index) const
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        std::cout << "<ERR***> GetSlotInfo";
        Log::getInstance()->OutputLog(LOG_LEVEL_ERROR, "<ERR> GetSlotInfo");
        std::cerr << "Error: "
                  << "GetSlotInfo" << std::endl;
        throw std::out_of_range("map::at");
    }
    return it->second;
}

// The buffer must have room for 32 bytes. Shorter ids are padded with zeros, an id of 32 or more
// characters fills it without a terminator, and an unknown position leaves it untouched.
void StatusCache::GetCartridgeId(const BinIndex::Enum& a_index, char* a_cartridgeId) const
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Unknown SetSlotInfo");
        return;
    }
    std::memset(a_cartridgeId, 0, 32);
    std::memcpy(a_cartridgeId, it->second.id.data(), std::min<size_t>(32, it->second.id.size()));
}

void StatusCache::GetSlotBarcode(const BinIndex::Enum& a_index, char* a_cartridgeBarcode) const
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Unknown SetSlotInfo");
        return;
    }
    // Copies 24 raw bytes, so a barcode of full length arrives without a terminating zero.
    std::memcpy(a_cartridgeBarcode, it->second.cartridgeBarcode, 24);
}

void StatusCache::SetSlotBarcode(const BinIndex::Enum& a_index, const char* a_cartridgeBarcode)
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Unknown SetSlotInfo");
        return;
    }
    std::memset(it->second.cartridgeBarcode, 0, 24);
    // strnlen stops at 24, so the source needs a terminating zero only when the barcode is
    // shorter.
    std::memcpy(it->second.cartridgeBarcode, a_cartridgeBarcode, strnlen(a_cartridgeBarcode, 24));
}

void StatusCache::SetDriveStatus(const BinIndex::Enum& a_index, bool a_status)
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Unknown SetSlotInfo");
        return;
    }
    it->second.isFilled = a_status;
}

void StatusCache::SetSlotInfo(const BinIndex::Enum& a_index, const std::string& a_bin_id,
                              const std::string& a_bin_lamp, const std::string& a_bin_info)
{
    auto it = m_slotsInfo.find(a_index);
    if (it == m_slotsInfo.end())
    {
        Log::getInstance()->OutputLog(LOG_LEVEL_WARN, "<RTN> Unknown SetSlotInfo");
        return;
    }
    SlotInfo& s = it->second;
    s.lightType = a_bin_lamp;
    // Each payload starts from zeros, so a short one leaves nothing of the previous cartridge.
    std::memset(s.volumeInfo, 0, sizeof s.volumeInfo);
    // These three words stand in place of an id: "none" means an empty slot, the other two a
    // filled slot whose cartridge has no usable id.
    if (a_bin_id == "none" || a_bin_id == "existing" || a_bin_id == "error")
    {
        s.id.clear();
        s.isFilled = a_bin_id != "none";
        s.isCMValid = false;
        return;
    }
    s.id = a_bin_id;
    s.isFilled = true;
    s.isCMValid = true;
    std::string padded = a_bin_info;
    // Restores padding to a multiple of four, so 130 characters get "==". A remainder of 1 is
    // padded too, but the decoder refuses it; volumeInfo then stays zero while the id and fill
    // state are kept.
    switch (padded.size() % 4)
    {
    case 1:
        padded += "===";
        break;
    case 2:
        padded += "==";
        break;
    case 3:
        padded += "=";
        break;
    default:
        break;
    }
    std::vector<unsigned char> bytes;
    if (!decode_base64(padded, bytes))
        return;
    // Reverses the bytes within each group of four: 0, 1, 2, 3 go to 3, 2, 1, 0, and byte 5 goes
    // to 6. Bytes past the 128 of volumeInfo are dropped.
    for (size_t i = 0; i < bytes.size() && i < 128; ++i)
        s.volumeInfo[4 * (i / 4) + 3 - (i % 4)] = bytes[i];
}

void StatusCache::SetSlotInfoDetail(const BinIndex::Enum& a_index,
                                    const std::string& a_lighting_status)
{
    // Only these three words replace the stored lamp state; any other is logged and the old state
    // stays. SetSlotInfo, by contrast, stores the lamp text unchecked.
    if (a_lighting_status == "off" || a_lighting_status == "lighting" ||
        a_lighting_status == "blinking")
    {
        auto it = m_slotsInfo.find(a_index);
        if (it != m_slotsInfo.end())
            it->second.lightType = a_lighting_status;
        return;
    }
    LOG_OUT(LOG_LEVEL_WARN, "<RTN> Unknown I/E Slot Status (%s)",
            Log::Escape(a_lighting_status).c_str());
}
} // namespace Didu
