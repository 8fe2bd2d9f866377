#pragma once
// Sense data to the system's error codes (table in README.md).

#include "scsi_data.h"

#include "zyn_errorcode.h"

// The error code a check condition with this sense stands for; 0 when the command succeeded
// (no sense, recovered error without a condition the callers must see).
int scsi_MapSense(const data_Sense_t& a_sense);

// True for unit attentions that say the medium may have changed (or the unit was reset).
bool scsi_IsMediumChangeAttention(const data_Sense_t& a_sense);
