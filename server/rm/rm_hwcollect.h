#pragma once
// Collections of one hardware verification run: the devices seen from this host and the
// catalogue's libraries, drives and slots, sorted for matching.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "i_rmtypes.h"

struct rm_LibraryCollection_t
{
    uint32_t nameMask = 0; // bit n: a kept library named "Attached<n>" ("Attached" is n = 0)
    std::vector<tlx::i_Device_t> scsiLibs;
    std::vector<tlx::i_Library_t> rmdbLibs;
};

struct rm_DriveCollection_t
{
    uint32_t nameMask = 0; // bit n: a kept drive whose name carries the number n
    std::vector<tlx::i_Device_t> scsiDrives;
    std::map<uint32_t, std::vector<tlx::i_Drive_t>> rmdbDrives; // by library key
};

using rm_SlotCollection_t = std::map<uint32_t, std::vector<tlx::i_Slot_t>>;
using rm_LibraryKeys_t = std::map<std::string, uint32_t>;

// The number that begins at the first decimal digit of a name, modulo 32 (0 without a digit).
uint32_t rm_NameNumberBit(const std::string& a_name);
