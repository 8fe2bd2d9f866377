#pragma once
// The verification run's library-key map and name numbers (the collections are in rm.h).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rm.h"

using rm_LibraryKeys_t = std::map<std::string, uint32_t>;

// The number that begins at the first decimal digit of a name, modulo 32 (0 without a digit).
uint32_t rm_NameNumberBit(const std::string& a_name);
