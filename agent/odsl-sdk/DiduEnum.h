/*
 * Turns library slot numbers into bin values and enum values into their names, through static
 * functions that keep no changeable state. The slot conversions in BinIndex build on one another:
 * the ones for movable and lamp bins map a station slot to its storage slot and hand it to the
 * storage conversion, while the status cache conversion keeps station slots as bins of their own.
 * A slot or value that nothing matches comes back as _INVALID_ rather than as an error, so a
 * caller has to test for it. The smaller classes follow the same pattern of an enum with a name
 * lookup.
 */
#pragma once
// Positions of an RUZ-U10 library: the bin enumeration of the web API with its names, the
// conversions from the library's slot numbers to bins, and the lamp, tray-lock and command states.
// Storage slot 3000 + k and station slot 400 + k are the same tray bin: k 1-5 is A01-A05, k 6-10
// is B01-B05; the station bins IE01-IE10 are the station's view of them.

#include <cstdint>
#include <string>

namespace Didu
{
// Wraps the enumeration in a class so that its short names, and _INVALID_ and _MAX_, which the
// other classes here define too, do not collide within the namespace.
class BinIndex
{
public:
    enum Enum : std::int32_t
    {
        // The values run on without gaps: CARRIER is 1, DRIVE1 2, IE01 20, A01 30, B01 46 and
        // _MAX_ 165. The conversions add offsets to the first bin of a group, and ToString indexes
        // its table by value, so inserting or reordering a bin changes both, as well as the
        // numbers of the bins after it.
        _INVALID_ = 0,
        CARRIER,
        DRIVE1,
        DRIVE2,
        DRIVE3,
        DRIVE4,
        DRIVE5,
        DRIVE6,
        DRIVE7,
        DRIVE8,
        DRIVE9,
        DRIVE10,
        DRIVE11,
        DRIVE12,
        DRIVE13,
        DRIVE14,
        DRIVE15,
        DRIVE16,
        DRIVE17,
        DRIVE18,
        IE01,
        IE02,
        IE03,
        IE04,
        IE05,
        IE06,
        IE07,
        IE08,
        IE09,
        IE10,
        A01,
        A02,
        A03,
        A04,
        A05,
        A06,
        A07,
        A08,
        A09,
        A10,
        A11,
        A12,
        A13,
        A14,
        A15,
        A16,
        B01,
        B02,
        B03,
        B04,
        B05,
        B06,
        B07,
        B08,
        B09,
        B10,
        B11,
        C01,
        C02,
        C03,
        C04,
        C05,
        C06,
        C07,
        C08,
        C09,
        C10,
        C11,
        C12,
        C13,
        C14,
        C15,
        C16,
        D01,
        D02,
        D03,
        D04,
        D05,
        D06,
        D07,
        D08,
        D09,
        D10,
        D11,
        E01,
        E02,
        E03,
        E04,
        E05,
        E06,
        E07,
        E08,
        E09,
        E10,
        E11,
        E12,
        E13,
        E14,
        E15,
        E16,
        F01,
        F02,
        F03,
        F04,
        F05,
        F06,
        F07,
        F08,
        F09,
        F10,
        F11,
        G01,
        G02,
        G03,
        G04,
        G05,
        G06,
        G07,
        G08,
        G09,
        G10,
        G11,
        G12,
        G13,
        G14,
        G15,
        G16,
        H01,
        H02,
        H03,
        H04,
        H05,
        H06,
        H07,
        H08,
        H09,
        H10,
        H11,
        I01,
        I02,
        I03,
        I04,
        I05,
        I06,
        I07,
        I08,
        I09,
        I10,
        I11,
        I12,
        I13,
        I14,
        I15,
        I16,
        J01,
        J02,
        J03,
        J04,
        J05,
        J06,
        J07,
        J08,
        J09,
        J10,
        J11,
        _MAX_,
    };

    // Gives the enumerator's own spelling, taken from a table by position.
    static std::string ToString(Enum a_value)
    {
        // Holds 166 entries, one for each value from 0 to _MAX_, in the order of the enum. A new
        // bin needs its name at the same position here, or the names after it shift by one.
        static const char* const s_names[] = {
            "_INVALID_", "CARRIER", "DRIVE1",  "DRIVE2",  "DRIVE3",  "DRIVE4",  "DRIVE5",
            "DRIVE6",    "DRIVE7",  "DRIVE8",  "DRIVE9",  "DRIVE10", "DRIVE11", "DRIVE12",
            "DRIVE13",   "DRIVE14", "DRIVE15", "DRIVE16", "DRIVE17", "DRIVE18", "IE01",
            "IE02",      "IE03",    "IE04",    "IE05",    "IE06",    "IE07",    "IE08",
            "IE09",      "IE10",    "A01",     "A02",     "A03",     "A04",     "A05",
            "A06",       "A07",     "A08",     "A09",     "A10",     "A11",     "A12",
            "A13",       "A14",     "A15",     "A16",     "B01",     "B02",     "B03",
            "B04",       "B05",     "B06",     "B07",     "B08",     "B09",     "B10",
            "B11",       "C01",     "C02",     "C03",     "C04",     "C05",     "C06",
            "C07",       "C08",     "C09",     "C10",     "C11",     "C12",     "C13",
            "C14",       "C15",     "C16",     "D01",     "D02",     "D03",     "D04",
            "D05",       "D06",     "D07",     "D08",     "D09",     "D10",     "D11",
            "E01",       "E02",     "E03",     "E04",     "E05",     "E06",     "E07",
            "E08",       "E09",     "E10",     "E11",     "E12",     "E13",     "E14",
            "E15",       "E16",     "F01",     "F02",     "F03",     "F04",     "F05",
            "F06",       "F07",     "F08",     "F09",     "F10",     "F11",     "G01",
            "G02",       "G03",     "G04",     "G05",     "G06",     "G07",     "G08",
            "G09",       "G10",     "G11",     "G12",     "G13",     "G14",     "G15",
            "G16",       "H01",     "H02",     "H03",     "H04",     "H05",     "H06",
            "H07",       "H08",     "H09",     "H10",     "H11",     "I01",     "I02",
            "I03",       "I04",     "I05",     "I06",     "I07",     "I08",     "I09",
            "I10",       "I11",     "I12",     "I13",     "I14",     "I15",     "I16",
            "J01",       "J02",     "J03",     "J04",     "J05",     "J06",     "J07",
            "J08",       "J09",     "J10",     "J11",     "_MAX_",
        };
        // The range is tested first because a value made by a cast may lie outside the table.
        if (a_value < _INVALID_ || a_value > _MAX_)
            return "_INVALID_";
        return s_names[a_value];
    }

    // The bin of a slot number as the status cache keys it: station slots give IE01-IE10.
    static Enum ToBinIndex(std::uint16_t a_slot)
    {
        // Slot 1 is the carrier in the library's numbering, which happens to equal the value of
        // CARRIER.
        if (a_slot == 1)
            return CARRIER;
        // Slot 1001 gives DRIVE1 and 1002 gives DRIVE2. Slots from 1003 on fall through to the
        // storage lookup and end as _INVALID_.
        if (a_slot == 1001 || a_slot == 1002)
            return static_cast<Enum>(DRIVE1 + (a_slot - 1001));
        // Slot 407 gives IE01 + 6, which is IE07. ToMovableSlotIndex gives B02 for the same slot,
        // so the results of the two functions must not be compared for station slots.
        if (a_slot >= 401 && a_slot <= 410)
            return static_cast<Enum>(IE01 + (a_slot - 401));
        return ToStorageSlotIndex(a_slot);
    }
    // Accepts the carrier slot alone, for a caller that wants other kinds of slot turned away as
    // _INVALID_.
    static Enum ToCarrierSlotIndex(std::uint16_t a_slot)
    {
        return a_slot == 1 ? CARRIER : _INVALID_;
    }
    // Accepts station slots alone and answers with the station's view, so 401 is IE01 and 410 is
    // IE10.
    static Enum ToIEStationSlotIndex(std::uint16_t a_slot)
    {
        return a_slot >= 401 && a_slot <= 410 ? static_cast<Enum>(IE01 + (a_slot - 401))
                                              : _INVALID_;
    }
    // Maps the ten storage slots onto two rows of five. The other conversions to tray bins end
    // here, so this is the place where the layout of the trays is fixed.
    static Enum ToStorageSlotIndex(std::uint16_t a_slot)
    {
        // Row A: 3004 gives A01 + 3, which is A04.
        if (a_slot >= 3001 && a_slot <= 3005)
            return static_cast<Enum>(A01 + (a_slot - 3001));
        // Row B needs a range of its own because the enum has A06 to A16 between A05 and B01. One
        // offset from A01 would turn slot 3006 into A06 instead of B01.
        if (a_slot >= 3006 && a_slot <= 3010)
            return static_cast<Enum>(B01 + (a_slot - 3006));
        return _INVALID_;
    }
    // The tray bin of a station or storage slot (the bin whose lamp is set).
    static Enum ToIEStationOrStorageSlotIndex(std::uint16_t a_slot)
    {
        // Shifts a station slot to its storage slot before the lookup: 408 becomes 3008 and so
        // B03. The sum is an int, hence the cast back to the parameter type.
        if (a_slot >= 401 && a_slot <= 410)
            return ToStorageSlotIndex(static_cast<std::uint16_t>(a_slot - 400 + 3000));
        return ToStorageSlotIndex(a_slot);
    }
    // The bin a move names: a station slot and its storage slot give the same tray bin.
    static Enum ToMovableSlotIndex(std::uint16_t a_slot)
    {
        // Carrier and drives are settled here, because the tray lookup below would answer
        // _INVALID_ for them.
        if (a_slot == 1)
            return CARRIER;
        if (a_slot == 1001 || a_slot == 1002)
            return static_cast<Enum>(DRIVE1 + (a_slot - 1001));
        return ToIEStationOrStorageSlotIndex(a_slot);
    }
    // Covers the two drives that the slot conversions above can yield. DRIVE3 to DRIVE18 exist in
    // the enum but give false.
    static bool IsDrive(Enum a_bin) { return a_bin == DRIVE1 || a_bin == DRIVE2; }
};

// Lamp state of a bin. The enum's numbers differ from the codes in a slot status word, where off
// is 0 and not 3, so a code must go through ToBinLampStatus and not through a cast.
class BinLampStatus
{
public:
    enum Enum : std::int32_t
    {
        _INVALID_ = 0,
        LIGHTING = 1,
        BLINKING = 2,
        OFF = 3,
        _MAX_ = 4
    };
    static std::string ToString(Enum a_value)
    {
        static const char* const s_names[] = {"_INVALID_", "LIGHTING", "BLINKING", "OFF", "_MAX_"};
        // Both ends are checked before the table is indexed, so an unknown number reads as
        // _INVALID_.
        return a_value >= _INVALID_ && a_value <= _MAX_ ? s_names[a_value] : "_INVALID_";
    }
    // Top four bits of a slot status word: 0 off, 1 lighting, 2 blinking.
    static Enum ToBinLampStatus(const std::uint32_t& a_slotStatus)
    {
        // The word is unsigned, so the shift fills with zeros and leaves 0 to 15. For example
        // 0x20000005 gives 2, which is BLINKING; the lower 28 bits play no part. Codes 3 to 15
        // give _INVALID_.
        switch (a_slotStatus >> 28)
        {
        case 0:
            return OFF;
        case 1:
            return LIGHTING;
        case 2:
            return BLINKING;
        default:
            return _INVALID_;
        }
    }
};

// Lock state of a tray. Zero is _INVALID_, so a value that was merely zeroed does not pass for
// LOCK or UNLOCK.
class TrayLockStatus
{
public:
    enum Enum : std::int32_t
    {
        _INVALID_ = 0,
        LOCK = 1,
        UNLOCK = 2,
        _MAX_ = 3
    };
    static std::string ToString(Enum a_value)
    {
        static const char* const s_names[] = {"_INVALID_", "LOCK", "UNLOCK", "_MAX_"};
        return a_value >= _INVALID_ && a_value <= _MAX_ ? s_names[a_value] : "_INVALID_";
    }
};

// Commands to the library itself. Zero is _INVALID_ here too, so a zeroed value names neither
// SHUTDOWN nor REBOOT.
class DiduCommands
{
public:
    enum Enum : std::int32_t
    {
        _INVALID_ = 0,
        SHUTDOWN = 1,
        REBOOT = 2,
        _MAX_ = 3
    };
    static std::string ToString(Enum a_value)
    {
        static const char* const s_names[] = {"_INVALID_", "SHUTDOWN", "REBOOT", "_MAX_"};
        return a_value >= _INVALID_ && a_value <= _MAX_ ? s_names[a_value] : "_INVALID_";
    }
};
} // namespace Didu
