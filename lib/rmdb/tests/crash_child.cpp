// Writes catalogue records without end and reports each committed one on stdout, until killed.
#include <cstdio>
#include <string>

#include "rmdb.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <db file> <first number>\n", argv[0]);
        return 2;
    }
    rm_DBThread t{std::string(argv[1])};
    t.Start();
    for (long i = std::stol(argv[2]);; ++i) {
        std::string bc = "C" + std::to_string(i);
        tlx::i_Medium_t m{};
        m.barcode = bc.c_str();
        m.barcode2 = "";
        m.poolUUIDString = "";
        m.libraryName = "";
        m.slotAddr = "";
        m.diskSubsysName = "";
        m.driveName = "";
        m.location = std::string(200, 'x').c_str();
        m.mediumSerialNo = "";
        m.initDriveName = "";
        dbo_AddMedium(m, t).Execute();
        tlx::i_MediumVol_t v{};
        v.mediumBarcode = bc.c_str();
        v.medVolNr = 1;
        v.medVolId = (bc + "-v").c_str();
        v.udoID = "";
        dbo_AddMediumVol(v, t).Execute();
        dbo_MediumStatusSet(bc, rmdb_MEDIUM_OPEN, t).Execute();
        printf("%ld\n", i);
        fflush(stdout);
    }
}
