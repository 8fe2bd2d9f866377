// Writes catalogue records without end and reports each committed one on stdout, until killed.
//   rmdb_crash_child <db file> <first number> [threads]
// One thread: medium, volume, status OPEN per number. More threads (numbers first + t, first + t +
// threads, ...): medium, two volumes, status OPEN, then a forced close that changes the medium
// and both volumes in one record.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rmdb.h"

namespace
{

std::mutex s_out;

void Report(long a_i)
{
    std::lock_guard<std::mutex> lk(s_out);
    printf("%ld\n", a_i);
    fflush(stdout);
}

void AddVolume(const std::string& a_bc, int a_nr, rm_DBThread& a_t)
{
    tlx::i_MediumVol_t v{};
    v.mediumBarcode = a_bc.c_str();
    v.medVolNr = a_nr;
    v.medVolId = (a_bc + "-v" + (a_nr == 1 ? "" : std::to_string(a_nr))).c_str();
    v.udoID = "";
    dbo_AddMediumVol(v, a_t).Execute();
}

void WriteOne(long a_i, bool a_close, rm_DBThread& a_t)
{
    std::string bc = "C" + std::to_string(a_i);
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
    dbo_AddMedium(m, a_t).Execute();
    AddVolume(bc, 1, a_t);
    if (a_close)
    {
        AddVolume(bc, 2, a_t);
    }
    dbo_MediumStatusSet(bc, rmdb_MEDIUM_OPEN, a_t).Execute();
    if (a_close)
    {
        dbo_MediumForceClosed(m.mediumKey, a_t).Execute();
    }
    Report(a_i);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: %s <db file> <first number> [threads]\n", argv[0]);
        return 2;
    }
    rm_DBThread t{std::string(argv[1])};
    t.Start();
    long first = std::stol(argv[2]);
    int threads = argc > 3 ? std::stoi(argv[3]) : 1;
    if (threads <= 1)
    {
        for (long i = first;; ++i)
        {
            WriteOne(i, false, t);
        }
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < threads; ++w)
    {
        writers.emplace_back(
            [&, w]
            {
                for (long i = first + w;; i += threads)
                {
                    WriteOne(i, true, t);
                }
            });
    }
    for (auto& th : writers)
    {
        th.join();
    }
}
