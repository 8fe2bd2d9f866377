#pragma once

// The data-format library: records, packers, ECMA-167 helper, cipher, block pipeline, feeder
// threads, fast recovery information and catalogue recovery.
#include "df_encrypt.h"
#include "df_fri.h"
#include "df_pack.h"
#include "df_pipe.h"
#include "df_records.h"
#include "df_recover.h"
#include "df_threads.h"
#include "ecma167.h"
