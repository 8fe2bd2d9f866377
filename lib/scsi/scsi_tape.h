#pragma once
// Tape positioning with the fall-backs for drives that neither report nor locate block
// positions (READ POSITION without a position, LOCATE refused as an invalid operation code).
// The normal command is tried first (LOCATE once per open: a drive that refused it is not asked
// again until the next open); the fall-backs move the tape only with REWIND and one-byte READs
// (one logical object each), whose replies the device object counts exactly.

#include "scsi_io.h"

#include <cstdint>

// Block position of the current partition: READ POSITION, or the counted position where the
// drive does not know it. zyn_Error 12054 when neither is known.
std::uint64_t scsi_TapeReadPosition(scsi_IO& a_io, std::uint32_t a_timeoutMs);

// LOCATE to a_block, with a partition change when a_partition is 0 or more. Where the drive
// refuses LOCATE and no partition change is asked for: REWIND, then forward object by object;
// ending in the end of data before a_block gives zyn_Error 11002.
void scsi_TapeLocate(scsi_IO& a_io, std::uint32_t a_block, int a_partition,
                     std::uint32_t a_timeoutMs);

// SPACE to the end of data. Where the drive does not report positions, the end of data is found
// block by block from the counted position (from the beginning when that is not known), so that
// the position is known afterwards.
void scsi_TapeSpaceEOD(scsi_IO& a_io, std::uint32_t a_timeoutMs);

// SPACE over a_count file marks (negative: towards the beginning). Where the drive does not
// report positions and the counted position is known, the marks are found block by block (the
// backward case by a scan from the beginning), ending where SPACE would: behind the last mark
// passed forward, in front of it backward. Running into the end of data raises 11002, into the
// beginning 11003.
void scsi_TapeSpaceFilemarks(scsi_IO& a_io, std::int32_t a_count, std::uint32_t a_timeoutMs);

// ERASE from the position. Where the drive refuses ERASE as an invalid operation code nothing
// is sent: the next write ends the data there.
void scsi_TapeErase(scsi_IO& a_io, bool a_long, std::uint32_t a_timeoutMs);

// True once the drive is known not to report block positions (asks it once per open).
bool scsi_TapeLacksPosition(scsi_IO& a_io, std::uint32_t a_timeoutMs);
