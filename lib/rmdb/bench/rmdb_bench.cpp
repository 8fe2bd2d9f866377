// Time per record of select-by-barcode, recall allocation and one library's inventory update
// against catalogues of growing size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>

#include "rmdb.h"
#include "rmdb_bench_seed.h"

namespace
{

// A seeded database file with the running thread that serves it; libKey is the key of its one
// library, needed to allocate a recall.
struct Catalogue
{
    std::string dir;
    std::unique_ptr<rm_DBThread> thread;
    int32_t libKey = 0;
};

// Builds the catalogue of that size on first use and keeps it for the process, as the framework
// may call a benchmark function several times. Benchmarks of equal size share it, so each must
// leave it as it found it.
Catalogue& Get(int a_media)
{
    static std::map<int, std::unique_ptr<Catalogue>> s_cats;
    auto& c = s_cats[a_media];
    if (c)
    {
        return *c;
    }
    c = std::make_unique<Catalogue>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "rmdb-bench-XXXXXX").string();
    c->dir = mkdtemp(tmpl.data());
    std::string file = c->dir + "/rm.db";
    // Seeding comes first: it creates the file and its schema through its own connection, which is
    // closed before the thread opens the file.
    c->libKey = rmdb_SeedCatalogue(file, a_media);
    c->thread = std::make_unique<rm_DBThread>(file);
    c->thread->Start();
    return *c;
}

void BM_SelectMediumByBarcode(benchmark::State& a_state)
{
    Catalogue& c = Get(static_cast<int>(a_state.range(0)));
    int n = static_cast<int>(a_state.range(0));
    int i = 0;
    for (auto _ : a_state)
    {
        tlx::i_Medium_t m;
        // 7919 shares no factor with the powers of ten used as n, so the barcodes jump about
        // instead of running in order: M0, M919, M838 for n = 1000.
        dbo_SelectMedium("M" + std::to_string((i++ * 7919) % n), m, *c.thread).Execute();
        benchmark::DoNotOptimize(m.mediumKey);
    }
}

void BM_AllocateRecallAndRelease(benchmark::State& a_state)
{
    Catalogue& c = Get(static_cast<int>(a_state.range(0)));
    int n = static_cast<int>(a_state.range(0));
    int i = 0;
    for (auto _ : a_state)
    {
        rm_ResourceTable_t table(1);
        table[0].barcode = "M" + std::to_string((i++ * 7919) % n);
        table[0].medVolNr = 1;
        uint32_t loaded = 0;
        dbo_AllocateRecall(*c.thread, rm_GrantHolder_t{}, {c.libKey}, false, false, table, loaded,
                           false)
            .Execute();
        // The release is built from what the allocation filled in and belongs to the same pass;
        // otherwise drives would stay taken and later passes could not allocate. The time covers
        // both calls.
        tlx::i_ResourceList_t list;
        list.length(1);
        list[0] = table[0].Convert2Corba();
        dbo_ReleaseResources(tlx::job_RECALL, list, *c.thread, false).Execute();
    }
}

// The library's answer: storage element i holds medium (i + a_shift) mod n.
tlx::i_UpdateList_t Answer(int a_n, int a_shift)
{
    tlx::i_UpdateList_t list;
    list.length(static_cast<CORBA::ULong>(a_n));
    for (int i = 0; i < a_n; ++i)
    {
        tlx::i_SlotUpdate_t& e = list[static_cast<CORBA::ULong>(i)];
        // Type, address and library match what the seed inserts, so a_shift 0 describes the
        // catalogue exactly as built.
        e.type = 2;
        e.slot = std::to_string(i).c_str();
        e.isFull = true;
        e.barcode = ("M" + std::to_string((i + a_shift) % a_n)).c_str();
        e.library = "L1";
        e.barcode2 = "";
        e.serialNum = "";
    }
    return list;
}

void InventoryUpdate(benchmark::State& a_state, bool a_move)
{
    int n = static_cast<int>(a_state.range(0));
    Catalogue& c = Get(n);
    // Built before the loop, so only the update is timed.
    const tlx::i_UpdateList_t answers[2] = {Answer(n, 0), Answer(n, 1)};
    int i = 0;
    for (auto _ : a_state)
    {
        rm_StringSeq_t needsScan, lacksBackup;
        rm_StringSet_t nowOnline, trigMig;
        // When moving, the first pass sends answer 0, which the catalogue already matches; from
        // the second pass on every medium changes its slot.
        dbo_InventoryUpdate("L1", answers[a_move ? (i++ % 2) : 0], needsScan, lacksBackup,
                            nowOnline, trigMig, *c.thread)
            .Execute();
        benchmark::DoNotOptimize(needsScan.size());
    }
    // Back to the catalogue as it was built.
    rm_StringSeq_t a, b;
    rm_StringSet_t d, e;
    // An even number of moving passes ends with shift 1, and Get hands this catalogue to later
    // runs. After the loop, this is not timed.
    dbo_InventoryUpdate("L1", answers[0], a, b, d, e, *c.thread).Execute();
    // One pass covers all n elements, so divide its time by this for the time per record.
    a_state.counters["elements"] = n;
}

// Every element where the catalogue has it: only the matching.
void BM_InventoryUpdateUnchanged(benchmark::State& a_state)
{
    InventoryUpdate(a_state, false);
}

// Every medium found one slot further than the catalogue has it.
void BM_InventoryUpdateAllMoved(benchmark::State& a_state)
{
    InventoryUpdate(a_state, true);
}

BENCHMARK(BM_SelectMediumByBarcode)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocateRecallAndRelease)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InventoryUpdateUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InventoryUpdateAllMoved)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
