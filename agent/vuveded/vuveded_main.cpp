// tlx-vuveded library-name controller-address [--dbg level file flags]
#include "i_lif_impl.h"
#include "vuv_corba.h"
#include "vuv_daemon.h"
#include "vuv_log.h"

#include <iostream>
#include <sstream>

int main(int argc, char** argv)
{
    return vuv_Main(argc, argv);
}
