#pragma once
// The last known state of an RUZ-U10 library as its web API reported it: status code of the last
// exchange, library flags and one record for each of the 23 positions the client knows.

#include "DiduEnum.h"
#include "DiduHttp.h"

#include <boost/core/noncopyable.hpp>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Didu
{
struct SlotInfo
{
    std::string id;
    unsigned char volumeInfo[128] = {0};
    std::string driveId;
    bool isFilled = false;
    bool isCMValid = false;
    std::string lightType;
    unsigned char cartridgeBarcode[24] = {0};
};

std::vector<std::string>& string_split(std::vector<std::string>& a_dest, const std::string& a_src,
                                       const std::string& a_delim);
bool decode_base64(const std::string& a_src, std::vector<unsigned char>& a_dst);

class StatusCache : private boost::noncopyable
{
public:
    StatusCache();

    void Cache(const std::string& a_path, const Response& a_response);

    bool IsHttpRequestSucceed() const { return m_statusCode == 0; }
    // A status reply that could not be parsed is no status: not a success, although its code is
    // 200 (lamp and lock replies count by their code alone).
    bool IsLastOperationSucceed() const { return m_statusCode == 200 && !m_statusUnparsed; }
    std::uint32_t GetErrorCode() const { return m_statusCode; }
    bool IsLibraryConflict() const { return m_isLibraryConflict; }
    std::string GetLibraryVersionNo() const { return m_versionNo; }
    bool IsSlotFilled(const BinIndex::Enum& a_index) const;
    std::uint16_t GetEmptySlotFirstOrDefault(std::uint16_t a_startNo, std::uint16_t a_counts) const;
    const SlotInfo& GetSlotInfo(const BinIndex::Enum& a_index) const;
    void GetCartridgeId(const BinIndex::Enum& a_index, char* a_cartridgeId) const;
    void GetSlotBarcode(const BinIndex::Enum& a_index, char* a_cartridgeBarcode) const;
    void SetSlotBarcode(const BinIndex::Enum& a_index, const char* a_cartridgeBarcode);
    void SetDriveStatus(const BinIndex::Enum& a_index, bool a_status);
    void SetSlotInfo(const BinIndex::Enum& a_index, const std::string& a_bin_id,
                     const std::string& a_bin_lamp, const std::string& a_bin_info);
    void SetSlotInfoDetail(const BinIndex::Enum& a_index, const std::string& a_lighting_status);

    void CacheGetStatusResponse(std::stringstream& a_stream);
    void CacheGetStatusErrorWarningResponse(std::stringstream& a_stream);
    void CachePostStatusBinLampResponse(std::stringstream& a_stream);
    void CachePostStatusBinTrayLockResponse(std::stringstream& a_stream);

    std::uint32_t m_statusCode = 0;
    bool m_statusUnparsed = false;   // the last reply was a 200 status reply without a status
    std::uint64_t m_noResponses = 0; // exchanges that got no HTTP response, counted for good
    std::string m_versionNo;
    bool m_isLibraryReady = false;
    bool m_isLibraryConflict = false;
    bool m_isIEStaionOpen = false;
    bool m_isIEStaionLocked = false;
    bool m_hasErrorOrWarning = false;
    bool m_isCarrierHolding = false;
    bool m_isDrive1Enabled = false;
    bool m_isDrive2Enabled = false;
    std::map<BinIndex::Enum, SlotInfo> m_slotsInfo;
    std::map<std::string, BinIndex::Enum> m_indexMap;
};
} // namespace Didu
