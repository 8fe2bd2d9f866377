#pragma once

// ECMA-167 volume structures of a direct-access side: the volume recognition sequence, the main
// volume descriptor sequence (primary, implementation-use and terminating descriptor) and the
// anchor volume descriptor pointers. Descriptor integers are little-endian, as ECMA-167 has them.

#include <cstdint>
#include <vector>

#include "cmn_util.h"

class ecma167_Util
{
public:
    ecma167_Util(uint32_t a_sectorSize, uint32_t a_maxLBA);

    static constexpr uint32_t GetVolHdrSize() { return 0x18000; }
    static constexpr uint32_t GetTLXImplUseAreaSize() { return 460; }
    static constexpr uint32_t GetTLXVFMTOffset() { return 0x14000; }
    static constexpr uint32_t GetTLXVCTOffset() { return 0x16000; }
    static constexpr uint32_t GetTLXReservedOffset() { return 0x18000; }
    static constexpr uint32_t GetTLXReservedSize() { return 0; }
    uint32_t GetAnchorPointerSize() const { return m_sectorSize; }
    uint32_t GetDataBeginPos() const { return 0x18000 / GetAnchorPointerSize(); }
    // Sorted anchor positions (sectors): 256, N-256 and N, as far as they lie in the data area.
    const std::vector<uint32_t>& GetAnchorPointers() const { return m_anchors; }

    // Fills a zeroed GetVolHdrSize() buffer with the recognition sequence and the descriptors.
    void MakeVolHeader(uint8_t* a_buf, const uint8_t* a_volUUID, uint64_t a_mediumKey,
                       const uint8_t* a_poolUUID, const uint8_t* a_partUUID,
                       uint16_t a_volNum) const;
    void MakeVolHeader(uint8_t* a_buf, const cmn_UUID_t& a_volUUID, uint64_t a_mediumKey,
                       const cmn_UUID_t& a_poolUUID, const cmn_UUID_t& a_partUUID,
                       uint16_t a_volNum) const
    {
        MakeVolHeader(a_buf, a_volUUID.GetBytes(), a_mediumKey, a_poolUUID.GetBytes(),
                      a_partUUID.GetBytes(), a_volNum);
    }
    // The 460-byte implementation-use area of the product's IUVD in a header buffer, or null.
    uint8_t* GetTLXImplUseArea(uint8_t* a_buf) const;
    const uint8_t* GetTLXImplUseArea(const uint8_t* a_buf) const;
    bool HdrHasVolRecognSeq(const uint8_t* a_buf) const;
    // True when the buffer holds the product's primary volume descriptor; a_volUUID, when not
    // null, receives the volume UUID recorded in it.
    bool HdrHasTLXPrimVolDesc(const uint8_t* a_buf, uint8_t* a_volUUID) const;

    // Anchor pointer for the sector a_pos in a zeroed buffer of one sector.
    void MakeAnchorPointer(uint8_t* a_sectorBuf, uint32_t a_pos) const;
    bool BufHasAnchorPointer(const uint8_t* a_sectorBuf, uint32_t a_pos) const;

    // True when a block of a_blockSize bytes at a_pos overlaps no anchor sector; otherwise
    // a_next is the first sector behind the overlapped anchor.
    bool IsValidPosition(uint32_t a_pos, uint32_t a_blockSize, uint32_t& a_next) const;
    // Anchors at or after a_pos.
    uint8_t CountAnchorPointsFollowingPos(uint32_t a_pos) const;

    // Where the descriptors lie (byte offsets from sector 0).
    static constexpr uint32_t s_vrsOffset = 32768;
    static constexpr uint32_t s_vdsOffset = 0xC000;
    uint32_t DescStride() const { return m_sectorSize > 512 ? m_sectorSize : 512; }

private:
    uint32_t m_sectorSize;
    uint32_t m_maxLBA;
    std::vector<uint32_t> m_anchors;
};

// CRC-ITU-T (CCITT, polynomial 0x1021, init 0) as ECMA-167 7.2.6 uses for descriptor tags.
uint16_t ecma167_Crc(const uint8_t* a_data, uint32_t a_len);
