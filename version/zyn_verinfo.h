#pragma once

// The module version record of a program:
//   zyn_MODULE_VERSION_m(s_moduleVersion, "tlx-rm", 6, 2, 0, "02", "UNKNOWN BUILD");
// a_minorText is the minor number as the version keyword shows it (two digits).
#include "zyn_buildinfo.h"
#include "zyn_modversion.h"

#define zyn_MODULE_VERSION_m(a_var, a_name, a_major, a_minor, a_build, a_minorText, a_label)       \
    static const zyn_ModVersion a_var(                                                             \
        a_name, a_major, a_minor, a_build, a_label, TLX_BUILD_TIME, TLX_COMPILER, TLX_MACHINE_OS,  \
        "$TLXVersion: " a_name " " #a_major "." a_minorText "." #a_build " " a_label " $",         \
        "$TLXBuildTime: " TLX_BUILD_TIME " $", "$TLXBuiltOn: " TLX_MACHINE_OS " $",                \
        "$TLXBuiltWith: " TLX_COMPILER " $")
