/*
 * Classifies pool types and medium families by fixed numbers, with an environment switch that
 * turns the double-sided answer off.
 */
#include "literals.h"

#include "cmn_global.h"
#include "cmn_util.h"

bool tlx_IsDataPool(int a_poolType)
{
    return a_poolType == 1 || a_poolType == 3 || a_poolType == 8;
}

bool zyn_IsMediumDoubleSided(int a_family)
{
    if (cmn_Str2Num(cmn_GetEnvVariable("TLX_EMULATE_BD_MEDIA"), false) != 0)
        return false;
    return a_family == 6 || a_family == 5;
}
