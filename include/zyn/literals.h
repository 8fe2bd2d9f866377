#pragma once

// Shared predicates. The arguments are zyn_PoolType_e and zyn_MediaFamily_e values.

// True for the pools that hold archive data: regular (1), WORM (3) and CWO (8).
bool tlx_IsDataPool(int a_poolType);
// True for UDO (6) and MO (5) media, unless TLX_EMULATE_BD_MEDIA is set to a non-zero number
// (read on every call).
bool zyn_IsMediumDoubleSided(int a_family);
