#pragma once
// Builds a whole catalogue through the resource manager's interface alone, and reads it back.

#include <ostream>

#include "i_rm.h"

// A library with two drives and their hosts, four slots, a scratch and a data pool, three media
// with two volumes each and a media set. Raises what the resource manager raises.
void sys_SeedCatalogue(tlx::i_ResourceManager_ptr a_rm);
// Reads every record kind back, writes one line per kind to a_out and returns true when the
// catalogue holds what sys_SeedCatalogue built.
bool sys_CheckCatalogue(tlx::i_ResourceManager_ptr a_rm, std::ostream& a_out);
