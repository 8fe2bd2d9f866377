// The inventory run of one library against the database step alone: InventoryUpdateAll over one
// library whose agent (in this process, answering at once) reports 1,000 and 10,000 elements,
// beside dbo_InventoryUpdate of the same answer, the two measured in turns in one run. The ratio
// is what the run adds under the inventory lock (cache flush, library read, agent preparation,
// the agent call, enabling). The servant runs in this process with an in-memory naming registry.
//   tlx_bench_rm_inventory [rounds [elements]]     (default 5 rounds of 1,000 and 10,000)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cfg_records.h"
#include "cmn.h"
#include "i_rm_impl.h"
#include "peer_la.h"
#include "pf_file.h"
#include "rm_test_registry.h"

#include "tlx_test_tmp.h"
#include <omniORB4/CORBA.h>

namespace
{

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
// The callable runs once, on the calling thread, and whatever it builds or destroys inside itself
// counts as measured time.
double Millis(const std::function<void()>& a_run)
{
    const auto t0 = std::chrono::steady_clock::now();
    a_run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its vector by value, so sorting leaves the caller's samples in order. With an even count
// it returns the upper of the two middle values: four samples give index 2, the third smallest.
// The vector must not be empty; main ensures that by refusing rounds below 1.
double Median(std::vector<double> a_v)
{
    std::sort(a_v.begin(), a_v.end());
    return a_v[a_v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int small = argc > 2 ? std::atoi(argv[2]) : 1000;
    // atoi yields 0 for text without a leading number, so such arguments end here too.
    if (rounds <= 0 || small <= 0)
    {
        std::fprintf(stderr, "usage: tlx_bench_rm_inventory [rounds [elements]]\n");
        return 2;
    }
    // An argument count of zero keeps the benchmark's own arguments away from the ORB.
    int orbArgc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var mgr = poa->the_POAManager();
    // A POA manager starts in the holding state; until it is activated, requests to the servants
    // would wait.
    mgr->activate();
    ipc_Corba::Init(false, false, 0, nullptr);
    rm_TestRegistry registry;
    ipc_Corba::SetRegistry(&registry);

    peer_Script script;
    // The creator's reference is given back by _remove_ref at the end of main. _this also
    // activates the object in the root POA, and the one agent serves both sizes.
    auto* agent = new peer_LA_i(script);
    tlx::i_LibraryAgent_var la = agent->_this();

    std::printf(
        "| elements | run (InventoryUpdateAll) | dbo_InventoryUpdate alone | run / record |\n");
    std::printf("|---:|---:|---:|---:|\n");
    int status = 0;
    // The second size is always ten times the first: an argument of 2000 measures 2,000 and 20,000
    // elements.
    for (int n : {small, 10 * small})
    {
        // A catalogue of its own for each size.
        const std::string tmpl = tlx_TestTempDir("tlx_bench_inv.");
        if (tmpl.empty())
            return 2;
        // The directories are process-wide, so the root has to be switched before the paths are
        // created and before this size's servant is constructed.
        g_cmn.dirs.SetRoot(tmpl);
        for (const cmn_Path* p :
             {&g_cmn.dirs.log, &g_cmn.dirs.dbg, &g_cmn.dirs.lock, &g_cmn.dirs.tmp, &g_cmn.dirs.db,
              &g_cmn.dirs.diskbuf, &g_cmn.dirs.cfgSys})
            cmn_CreatePath(*p, 0755);
        {
            pf_File f;
            cfg_Server().Revert(f, "bench");
            f.Write(g_cmn.dirs.cfgSys + "latest");
        }
        auto* servant = new i_ResourceManager_i();
        tlx::i_ResourceManager_var rm = servant->_this();
        const std::string name = "LIB" + std::to_string(n);
        tlx::i_Library_t lib{};
        lib.libraryName = name.c_str();
        lib.host = "benchhost";
        lib.controlDevice = lib.productID = lib.serialNo = lib.vendorID = lib.firmwareRev = "";
        lib.scsiID = lib.IPAddress = "";
        lib.libraryType = 1;
        rm->AddLibrary(lib);
        // Every slot holds its own known medium: the answers change nothing after the first.
        tlx::i_UpdateList_t elems;
        elems.length(static_cast<CORBA::ULong>(n));
        // Seeded from several threads, so that the records share commits.
        const auto seed = [&](int a_first, int a_step)
        {
            // Each thread strides through its own indices, so no index is seeded twice and no
            // shared counter is needed. With n = 1000 and 32 threads, threads 0 to 7 take 32
            // elements each and the others 31.
            for (int i = a_first; i < n; i += a_step)
            {
                // The slot and barcode formulas must stay the same as those that fill elems below;
                // otherwise the agent would report media in places the catalogue does not know.
                const std::string slot = std::to_string(1000 + i);
                const std::string barcode = name + "_" + std::to_string(i);
                tlx::i_Slot_t s{};
                s.libraryName = name.c_str();
                s.slotAddr = slot.c_str();
                s.slotType = 2;
                // The slot is recorded first because the medium added next refers to it by
                // address.
                dbo_AddSlot(s, servant->DB()).Execute();
                tlx::i_Medium_t m{};
                m.barcode = barcode.c_str();
                m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = "";
                m.initDriveName = m.poolUUIDString = m.driveName = "";
                m.libraryName = name.c_str();
                m.slotAddr = slot.c_str();
                m.slotType = 2;
                m.mediumType = 31;
                dbo_AddMedium(m, servant->DB()).Execute();
            }
        };
        std::vector<std::thread> seeders;
        for (int t = 0; t < 32; ++t)
            seeders.emplace_back(seed, t, 32);
        for (auto& t : seeders)
            t.join();
        for (int i = 0; i < n; ++i)
        {
            tlx::i_SlotUpdate_t& e = elems[static_cast<CORBA::ULong>(i)];
            e.type = 2;
            // Assigning a const char pointer to a CORBA string member copies the text, so the
            // temporary string may die at the end of the statement.
            e.slot = std::to_string(1000 + i).c_str();
            e.isFull = true;
            e.barcode = (name + "_" + std::to_string(i)).c_str();
            e.library = e.barcode2 = e.serialNum = "";
        }
        agent->SetInventory(elems);
        // The host in the path is the one given to the library record above. The agent reference
        // is only lent here; la keeps owning it.
        registry.Bind(ipc_Corba::PathLA("benchhost", name), la.in());
        std::vector<double> runs, records;
        for (int r = 0; r < rounds; ++r)
        {
            // Run and record alternate within each round, so a drift in the machine's load affects
            // both medians.
            runs.push_back(Millis(
                [&]
                {
                    tlx::i_StringList_t names;
                    names.length(0);
                    rm->InventoryUpdateAll(names, false, true, false, false, false, false);
                }));
            records.push_back(Millis(
                [&]
                {
                    // Fresh containers for each round keep results from piling up across rounds;
                    // building them is part of the measured time.
                    rm_StringSeq_t scan, backup;
                    rm_StringSet_t online, trig;
                    dbo_InventoryUpdate(name, elems, scan, backup, online, trig, servant->DB())
                        .Execute();
                }));
        }
        registry.Unbind(ipc_Corba::PathLA("benchhost", name));
        // The teardown order matters: the client reference goes first, then the servant's threads
        // stop, then the POA lets go of the object, and only then is the creator's reference
        // dropped, which can run the destructor.
        rm = tlx::i_ResourceManager::_nil();
        servant->StopThreads();
        PortableServer::ObjectId_var id = poa->servant_to_id(servant);
        poa->deactivate_object(id);
        // The servant's destructor shuts ipc_Corba's broker down: this process's broker stays.
        ipc_Corba::Detach();
        servant->_remove_ref();
        // Undoes the Detach above, so that the next size finds a broker again.
        ipc_Corba::Init(false, false, 0, nullptr);
        std::system((std::string("rm -rf '") + tmpl + "'").c_str());
        const double run = Median(runs);
        const double rec = Median(records);
        std::printf("| %d | %.1f ms | %.1f ms | %.2f |\n", n, run, rec, run / rec);
        std::fflush(stdout);
        // Only the full run asks the agent, the direct record does not, so five rounds must show
        // exactly five calls. Any other count means the timings did not cover the intended work,
        // and the exit code becomes 1.
        if (script.Count("Inventory") != static_cast<size_t>(rounds))
        {
            std::fprintf(stderr, "the agent was asked %zu times, not %d\n",
                         script.Count("Inventory"), rounds);
            status = 1;
        }
        // The script is shared by both sizes; without this the second count would include the
        // first size's calls.
        script.Clear();
    }
    la = tlx::i_LibraryAgent::_nil();
    ipc_Corba::Detach();
    agent->_remove_ref();
    orb->destroy();
    // The registry is a local of main, so the broker's pointer to it is cleared before it goes out
    // of scope.
    ipc_Corba::SetRegistry(nullptr);
    return status;
}
