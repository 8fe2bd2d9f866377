/*
 * Hands the command line to rm_Main and exits with its result.
 */
#include "rm_main.h"
#include "zyn_verinfo.h"

zyn_MODULE_VERSION_m(s_moduleVersion, "tlx-rm", 6, 2, 0, "02", "UNKNOWN BUILD");

int main(int argc, char** argv)
{
    return rm_Main(argc, argv);
}
