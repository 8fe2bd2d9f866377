#pragma once
// Seeding a catalogue through the database records, for the resource manager's benches.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rmdb.h"

// a_media media named a_barcode(i), each with one volume "<barcode>-v1", added by 64 threads (so
// the database commits in groups).
inline void bench_SeedMedia(rm_DBThread& a_db, int a_media,
                            const std::function<std::string(int)>& a_barcode)
{
    std::atomic<int> next{0};
    std::vector<std::thread> seeders;
    for (int s = 0; s < 64; ++s)
        seeders.emplace_back(
            [&]
            {
                for (int i = next++; i < a_media; i = next++)
                {
                    tlx::i_Medium_t m{};
                    m.barcode = a_barcode(i).c_str();
                    m.poolUUIDString = m.libraryName = m.slotAddr = m.driveName = "";
                    m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = "";
                    m.initDriveName = "";
                    dbo_AddMedium(m, a_db).Execute();
                    tlx::i_MediumVol_t v{};
                    v.mediumBarcode = m.barcode;
                    v.medVolNr = 1;
                    v.medVolId = (a_barcode(i) + "-v1").c_str();
                    v.udoID = "";
                    dbo_AddMediumVol(v, a_db).Execute();
                }
            });
    for (std::thread& s : seeders)
        s.join();
}
