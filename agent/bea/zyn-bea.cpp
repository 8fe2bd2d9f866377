/*
 * Forwards the program's arguments to bea_Main and returns its exit code.
 */
#include "bea_main.h"
#include "zyn_verinfo.h"

zyn_MODULE_VERSION_m(s_moduleVersion, "tlx-bea", 6, 2, 0, "02", "UNKNOWN BUILD");

int main(int argc, char** argv)
{
    return bea_Main(argc, argv);
}
