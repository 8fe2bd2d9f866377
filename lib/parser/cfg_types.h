// Kinds of configuration files.
#pragma once

enum zyn_CfgFileType_e
{
    cft_SENTINEL = -1,
    cft_UNKNOWN = 0,
    cft_LIBRARY = 1,
    cft_DRIVE = 2,
    cft_POOL = 3,
    cft_SYSTEM = 4,
    cft_PARTITION = 5
};
