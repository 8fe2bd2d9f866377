#pragma once

// The reports a back-end agent sends the resource manager, read from a text file, one call per
// line: the operation name and its arguments separated by blanks ("-" is an empty text), e.g.
//   VolumeUsage vol-1 -5 100 1700000000
//   MediumStatusSet M0001L5 0x2000
// Numbers are decimal or 0x-hexadecimal. Each call's outcome becomes one line of the result:
// "<line> -> ok" (with " true"/" false" for the boolean answers) or "<line> -> error <code>"
// (a tlx::i_ZynException), "<line> -> corba <name>" or "<line> -> bad line".
#include <string>
#include <vector>

#include "i_rm.h"

std::vector<std::string> peer_RunReports(tlx::i_ResourceManager_ptr a_rm,
                                         const std::string& a_file);
