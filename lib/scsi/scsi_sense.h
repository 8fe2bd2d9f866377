#pragma once
// Sense data to the system's error codes (table in README.md).

#include "scsi_data.h"

#include "zyn_errorcode.h"

// The error code a check condition with this sense stands for; 0 when the command succeeded
// (no sense, recovered error without a condition the callers must see). On a sequential-access
// device a blank check is the end of data.
int scsi_MapSense(const data_Sense_t& a_sense, int a_deviceType = dt_DISK);

// True for unit attentions that say the medium may have changed (or the unit was reset).
bool scsi_IsMediumChangeAttention(const data_Sense_t& a_sense);
