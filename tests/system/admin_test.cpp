// tlx-admin against real processes: the state of a running system while a job waits in the
// queue, health before, during and after a run, stop, and the catalogue's backup under write
// load and its restore.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "rm_catalog_seed.h"
#include "sys_road_fixture.h"

namespace
{

// A run of tlx-admin: its status and what it printed.
struct AdminRun
{
    // No code that the tests expect is negative, so a run whose status was never filled in fails
    // its check instead of passing as 0.
    int status = -1;
    std::string out, err;
};

// Adds to the road fixture a way to run tlx-admin to its end and to collect its answer. A test
// first brings up a tlx-rm (or none), then judges it only through Admin's status and text and,
// where it has the process, through m_rm.
class AdminFixture : public sys_RoadFixture
{
protected:
    void SetUp() override
    {
        sys_RoadFixture::SetUp();
        // Runs after the base class's set-up and leaves no entry under the admin path, which the
        // test of health's codes relies on: its first case expects 4, not registered.
        Unbind(ipc_Corba::PathRMAdmin());
    }
    // Runs the program and blocks until it ends or c_timeout passes. The two output files have
    // fixed names, so calls must follow one another; each result is read into the returned
    // AdminRun before the next run can touch the files.
    AdminRun Admin(const std::vector<std::string>& a_args,
                   const std::map<std::string, std::string>& a_env = {})
    {
        std::map<std::string, std::string> env = a_env;
        // insert leaves a key that is already there alone, so the caller's settings win over the
        // fixture's. A TLX_NAMING given in a_env, for example, stays, and the one from Env() is
        // dropped.
        for (const auto& e : Env())
            env.insert(e);
        const std::string out = m_root + "/admin.out", err = m_root + "/admin.err";
        sys_Process p(TLX_ADMIN_PATH, a_args, env, out, err);
        AdminRun r;
        // EXPECT and not ASSERT, since ASSERT needs a function returning void; after a time-out
        // the output gathered so far still comes back to the caller.
        EXPECT_TRUE(p.Wait(c_timeout, r.status)) << "tlx-admin did not end";
        r.out = sys_ReadFile(out);
        r.err = sys_ReadFile(err);
        return r;
    }
    // tlx-rm on the seeded catalogue, and the UUID of its pool "data" (empty on a failure).
    void StartSeeded(tlx::i_ResourceManager_var& a_rm, std::string& a_pool)
    {
        // An ASSERT in here leaves only this helper, not the calling test. a_pool is then still
        // the empty string the caller passed in, so callers must test it before going on.
        a_rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
        ASSERT_FALSE(CORBA::is_nil(a_rm)) << RMOutput();
        // Having a reference does not yet mean that the start-up has ended, so this is waited for
        // separately before the catalogue is filled.
        ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << RMOutput();
        sys_SeedCatalogue(a_rm);
        tlx::i_MediaPoolSeq_t_var pools = a_rm->SelectAllMediaPools();
        // Without a pool of that name a_pool stays as it was, which the callers' check for an
        // empty string also catches.
        for (CORBA::ULong i = 0; i < pools->length(); ++i)
            if (std::string(pools[i].mediaPoolName.in()) == "data")
                a_pool = pools[i].poolUUIDString.in();
    }
    static bool Has(const std::string& a_text, const std::string& a_part)
    {
        // A plain search in the raw text: for JSON the order of the keys and the lack of blanks
        // between them are part of what the tests expect, and for text output the number of blanks
        // is.
        return a_text.find(a_part) != std::string::npos;
    }
};

using AdminTest = AdminFixture;

// The demo's system with one migration holding the only migration drive and a second one
// waiting: status shows the drives (state, medium, holder), the tapes by pool, the agent with its
// job and the waiting request with its reason; health answers 0; stop ends tlx-rm and health
// then says it does not answer.
TEST_F(AdminTest, StatusShowsDrivesTapesAgentsAndTheQueueWhileAJobWaits)
{
    SKIP_WITHOUT_TGT_m();
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(64);
            ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
            InitAll(rm);
            peer_QueueJob first(Job(rm, 951, tlx::job_MIGRATION));
            // The grant is kept for the whole test: its barcode is looked for in the status, and
            // the same list is handed back to the resource manager at the end.
            const tlx::i_ResourceList_t held = first.Get(OneRequest());
            first.Place(held[0]);
            tlx::i_BackEndAgent_ptr bea = first.Reserve(held[0]); // the job keeps it
            peer_QueueJob second(Job(rm, 952, tlx::job_MIGRATION));
            // The answer is not looked at; the test needs only the queued request, which the
            // polling below confirms and CancelGetResource(952) ends.
            rm->GetResources(second.Ref(), second.Params(), OneRequest());

            // The waiting request once a pass has looked at it.
            AdminRun json;
            // Every poll is a complete run of tlx-admin. json is captured by reference, so the
            // checks below read the very output that met the condition; stopping at the mere
            // presence of job 952 could catch it before its reason is known.
            ASSERT_TRUE(sys_WaitUntil(
                [&]
                {
                    json = Admin({"status", "--json"});
                    return json.status == 0 && Has(json.out, "\"job\":952") &&
                           !Has(json.out, "not yet considered");
                },
                c_timeout))
                << json.out << json.err;
            const std::string drive = held[0].driveIndex.in();
            EXPECT_TRUE(Has(json.out, "\"holderJob\":951,\"holderJobType\":\"migration\""))
                << json.out;
            EXPECT_TRUE(Has(json.out, "\"medium\":\"" + std::string(held[0].barcode.in()) + "\""))
                << json.out;
            // All tapes of the library must be listed, not only the one that the first job holds.
            for (const peer_TapeLibrary::Tape& t : m_lib.tapes)
                EXPECT_TRUE(Has(json.out, "\"barcode\":\"" + t.barcode + "\"")) << json.out;
            EXPECT_TRUE(Has(json.out, "\"state\":\"reserved\",\"job\":951,\"resource\":1"))
                << json.out;
            EXPECT_TRUE(Has(json.out, "\"type\":\"migration\",\"partition\":\"roadpart\""))
                << json.out;
            EXPECT_TRUE(Has(json.out, "\"reason\":\"no library has a migration drive free "
                                      "within its drive limits\""))
                << json.out;
            EXPECT_TRUE(Has(json.out, "\"phase\":\"running\"")) << json.out;

            // The same state again as text for people, where the job, its type and the resource
            // number stand in one line per drive, agent or request.
            const AdminRun text = Admin({"status"});
            EXPECT_EQ(text.status, 0) << text.err;
            EXPECT_TRUE(Has(text.out, "holder job 951 (migration)")) << text.out;
            EXPECT_TRUE(Has(text.out, "tlx-bea #0 on roadhost  reserved  job 951 resource 1"))
                << text.out;
            EXPECT_TRUE(Has(text.out, "job 952  migration  partition roadpart  priority "))
                << text.out;
            EXPECT_TRUE(Has(text.out, "pool ")) << text.out;

            // A waiting job is no fault of health: the code is 0 although request 952 cannot be
            // met at this moment.
            const AdminRun health = Admin({"health"});
            EXPECT_EQ(health.status, 0) << health.err;
            EXPECT_TRUE(Has(health.out, "tlx-rm runs: start-up ended")) << health.out;
            const AdminRun healthJson = Admin({"health", "--json"});
            EXPECT_TRUE(Has(healthJson.out, "{\"status\":0,\"healthy\":true,")) << healthJson.out;

            // Give the first job's grant back, cancel the second, and stop.
            bea->ReleaseResources();
            rm->ReleaseResource(first.Params(), held);
            // The agent is given back by a call of its own, named by its kind, the job and the
            // resource number of the grant.
            rm->ReleaseDaemon(tlx::i_ZYNBEA, first.Params().jobID, held[0].resNum);
            // Job 952 never received a grant, so there is nothing to release for it; its request
            // is taken out of the queue instead.
            rm->CancelGetResource(952);
            const AdminRun stop = Admin({"stop"});
            EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
            EXPECT_TRUE(Has(stop.out, "tlx-rm ended")) << stop.out;
            int status = -1;
            // What stop printed is checked against the process itself: it must really have ended,
            // and with status 0.
            EXPECT_TRUE(m_rm->Wait(c_timeout, status)) << Output();
            EXPECT_EQ(status, 0) << Output();
            const AdminRun after = Admin({"health"});
            // 5 and not 4: the name is still in the naming service after tlx-rm has ended, so the
            // entry is found but nobody answers behind it.
            EXPECT_EQ(after.status, 5) << after.out << after.err;
            EXPECT_TRUE(Has(after.err, "tlx-rm is registered but does not answer")) << after.err;
        });
}

// health's codes without a running resource manager, and wrong arguments.
TEST_F(AdminTest, HealthSaysWhatIsMissingWithACodeOfItsOwn)
{
    // One run per row: arguments, extra environment, the expected status and a piece of the
    // output. No tlx-rm is registered in any row, so the rows expecting 2 also show that arguments
    // are judged before the resource manager is looked up; otherwise "stop --wait x" would end
    // with 4.
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        const char* said;
    } cases[] = {
        {"nothing registered", {"health"}, {}, 4, "tlx-rm is not registered in the naming service"},
        {"dead naming service",
         {"health"},
         {{"TLX_NAMING", "corbaloc:iiop:127.0.0.1:1/NameService"}},
         3,
         "No naming service reachable"},
        {"json", {"health", "--json"}, {}, 4, "\"status\":4,\"healthy\":false"},
        {"unknown command", {"frobnicate"}, {}, 2, "usage: tlx-admin"},
        {"no command", {}, {}, 2, "no command given"},
        {"stop with a bad wait", {"stop", "--wait", "x"}, {}, 2, "unknown argument"},
    };
    for (const Case& c : cases)
    {
        const AdminRun r = Admin(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
        // Both streams are searched together, so a row does not fix whether its message goes to
        // standard output or standard error.
        EXPECT_TRUE(Has(r.out + r.err, c.said)) << c.what << ": " << r.out << r.err;
    }
}

// Started as a daemon, tlx-rm's caller returns once the start-up ended: health answers 0 at
// once; stop ends the detached daemon.
TEST_F(AdminTest, ADaemonIsHealthyWhenItsCallerReturns)
{
    // Started without "--no-daemon", so this object stands for the caller only. m_rm is not set
    // here, and the end of the detached daemon is seen through tlx-admin alone.
    sys_Process rm(TLX_RM_PATH, {}, Env(), m_root + "/rm.out", m_root + "/rm.err");
    int status = -1;
    ASSERT_TRUE(rm.Wait(c_timeout, status)) << RMOutput();
    ASSERT_EQ(status, 0) << RMOutput();
    // There is deliberately no wait for the start-up between the caller's return and this run,
    // since a wait would hide a caller that returns too early.
    const AdminRun health = Admin({"health"});
    EXPECT_EQ(health.status, 0) << health.out << health.err;
    const AdminRun stop = Admin({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(Admin({"health"}).status, 5);
}

// Reads a catalogue file directly, without tlx-rm. a_integrity receives the first row of
// integrity_check ("ok" for a sound file), SQLite's error text or "cannot open". The result is a
// set, so two files compare equal whatever the order of their rows.
std::set<std::string> Barcodes(const std::string& a_db, std::string& a_integrity)
{
    std::set<std::string> out;
    sqlite3* db = nullptr;
    // Opened read-only, so a missing file is an error and is not created empty.
    if (sqlite3_open_v2(a_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    {
        a_integrity = "cannot open";
        // SQLite usually hands out a handle even when opening fails, and it has to be closed;
        // closing a null handle does nothing.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
    // the string first.
    a_integrity = sqlite3_step(st) == SQLITE_ROW
                      ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                      : sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT barcode FROM medium", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A backup taken while clients add media holds every medium acknowledged before it began and
// passes integrity_check; restore is refused while tlx-rm runs, and after stop the restored
// catalogue holds the same and a new tlx-rm starts on it.
TEST_F(AdminTest, BackupUnderWriteLoadRestoresEveryAcknowledgedChange)
{
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm;
            std::string pool;
            StartSeeded(rm, pool);
            ASSERT_FALSE(pool.empty()) << RMOutput();

            // mx guards acked and failure while the writers run; stop is atomic and is read
            // without it.
            std::mutex mx;
            std::vector<std::string> acked;
            std::atomic<bool> stop{false};
            std::string failure;
            std::vector<std::thread> writers;
            for (int w = 0; w < 3; ++w)
                writers.emplace_back(
                    [&, w]
                    {
                        try
                        {
                            for (int i = 0; !stop; ++i)
                            {
                                // Writer number and counter together keep the names apart without
                                // any coordination: B0_0, B1_0, B2_0, B0_1 and so on.
                                const std::string bc =
                                    "B" + std::to_string(w) + "_" + std::to_string(i);
                                tlx::i_Medium_t m{};
                                m.barcode = bc.c_str();
                                m.poolUUIDString = pool.c_str();
                                m.numOfVolumes = 1;
                                rm->AddMedium(m);
                                std::lock_guard<std::mutex> l(mx);
                                // Recorded only after AddMedium has returned. The catalogue may
                                // therefore hold a medium that acked lacks for a moment, but acked
                                // never names one that was not acknowledged.
                                acked.push_back(bc);
                            }
                        }
                        catch (const CORBA::Exception& e)
                        {
                            // An exception leaving a thread's function would end the whole test
                            // program, so it is kept as text and checked after the join.
                            std::lock_guard<std::mutex> l(mx);
                            failure = ipc_CORBAExceptionToString(e);
                        }
                    });
            const auto count = [&]
            {
                std::lock_guard<std::mutex> l(mx);
                return acked.size();
            };
            // Makes sure that the writers are under way and that before is not empty, as its last
            // element is used at the end of the test.
            ASSERT_TRUE(sys_WaitUntil([&] { return count() >= 60; }, c_timeout));
            std::vector<std::string> before;
            {
                std::lock_guard<std::mutex> l(mx);
                // Copied before tlx-admin is started: these are the media that the backup must
                // hold.
                before = acked;
            }
            const std::string file = m_root + "/catalogue.bak";
            const AdminRun backup = Admin({"backup", file});
            // Growth from the snapshot to the end of the tool: with 75 names before and 310 now it
            // is 235. These media may or may not be in the copy, so they are only reported.
            const size_t during = count() - before.size();
            // The writers went on during the backup, and a little after.
            ASSERT_TRUE(
                sys_WaitUntil([&] { return count() >= before.size() + during + 20; }, c_timeout));
            // Each writer finishes the call it is in and then leaves its loop. After the joins
            // acked and failure can be read without the lock.
            stop = true;
            for (std::thread& t : writers)
                t.join();
            EXPECT_TRUE(failure.empty()) << failure;
            ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
            EXPECT_TRUE(Has(backup.out, "integrity_check ok")) << backup.out;
            std::string integrity;
            const std::set<std::string> copied = Barcodes(file, integrity);
            EXPECT_EQ(integrity, "ok");
            for (const std::string& bc : before)
                EXPECT_EQ(copied.count(bc), 1u) << bc << " acknowledged before the backup";
            std::cout << "[ figures  ] " << before.size() << " media before the backup, " << during
                      << " added while it ran, " << copied.size() << " media in the copy"
                      << std::endl;

            // Refused while tlx-rm has the catalogue open; an existing file is not overwritten.
            const AdminRun early = Admin({"restore", file});
            EXPECT_EQ(early.status, 1);
            EXPECT_TRUE(Has(early.err, "is open in process")) << early.err;
            EXPECT_EQ(Admin({"backup", file}).status, 1);

            EXPECT_EQ(Admin({"stop"}).status, 0);
            int status = -1;
            // The refusal above came from the open catalogue, so the restore is tried only once
            // the process is known to have ended.
            ASSERT_TRUE(m_rm->Wait(c_timeout, status));
            const AdminRun restore = Admin({"restore", file});
            ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
            const std::set<std::string> restored = Barcodes(m_dirs.db + "tlx-rm.db", integrity);
            EXPECT_EQ(integrity, "ok");
            // At least 20 media were acknowledged after the backup had ended and cannot be in the
            // copy. Equality thus shows that the catalogue was replaced, not merged with the old
            // one.
            EXPECT_EQ(restored, copied);

            rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
            ASSERT_FALSE(CORBA::is_nil(rm)) << RMOutput();
            tlx::i_Medium_t_var m = rm->SelectMedium(before.back().c_str());
            EXPECT_STREQ(m->barcode.in(), before.back().c_str());
            EXPECT_EQ(Admin({"stop"}).status, 0);
        });
}

// A catalogue larger than one reply: SelectAllMedia answers error 20, tlx-admin lists every medium
// by pages that each fit one reply (by pool, by key range, in pages of a given size), and status
// still lists them all; wrong arguments answer 2, an unknown pool 1.
TEST_F(AdminTest, MediaAreListedInPagesThatEachFitOneReply)
{
    Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm;
            std::string pool;
            StartSeeded(rm, pool);
            ASSERT_FALSE(pool.empty()) << RMOutput();
            // 600 media with barcodes of 4,000 bytes: 2.4 MB of barcodes, more than the 2 MiB
            // of one message.
            const int n = 600;
            std::set<std::string> added;
            // Counting from 1000 keeps every number at four digits: "P" with 1000 to 1599 is 5
            // bytes, and 3,995 more make 4,000 for each barcode.
            for (int i = 0; i < n; ++i)
                added.insert("P" + std::to_string(1000 + i) + std::string(3995, 'x'));
            std::vector<std::thread> writers;
            std::atomic<int> next{0};
            std::string failure;
            std::mutex mx;
            const std::vector<std::string> list(added.begin(), added.end());
            for (int w = 0; w < 4; ++w)
                writers.emplace_back(
                    [&]
                    {
                        try
                        {
                            // Each thread draws its own index, so no medium is added twice and
                            // none is left out. At the end every thread draws one index past the
                            // last, and next stops at 604.
                            for (int i = next++; i < n; i = next++)
                            {
                                tlx::i_Medium_t m{};
                                m.barcode = list[size_t(i)].c_str();
                                m.poolUUIDString = pool.c_str();
                                m.numOfVolumes = 1;
                                rm->AddMedium(m);
                            }
                        }
                        catch (const CORBA::Exception& e)
                        {
                            std::lock_guard<std::mutex> l(mx);
                            failure = ipc_CORBAExceptionToString(e);
                        }
                    });
            for (std::thread& t : writers)
                t.join();
            ASSERT_TRUE(failure.empty()) << failure;
            try
            {
                tlx::i_MediumSeq_t_var all = rm->SelectAllMedia();
                FAIL() << "SelectAllMedia answered " << all->length() << " media in one reply";
            }
            catch (const tlx::i_ZynException& e)
            {
                // The code is compared as well, so that some other error of the resource manager
                // does not pass for the refusal of an oversized reply.
                EXPECT_EQ(e.errorCode, ie_NOT_SUPPORTED) << e.errorText.in();
            }

            // Lines "key  barcode  pool  state  N volumes", then "N media in K pages".
            struct Listed
            {
                std::vector<std::pair<unsigned long, std::string>> media;
                std::string summary;
            };
            const auto parse = [](const std::string& a_out)
            {
                Listed l;
                std::istringstream in(a_out);
                std::string line;
                while (std::getline(in, line))
                {
                    // The summary has to be recognised first: "620 media in 3 pages" would
                    // otherwise read as key 620 with the barcode "media". Lines that do not begin
                    // with a number and a word are skipped.
                    std::istringstream f(line);
                    unsigned long key = 0;
                    std::string barcode;
                    if (line.find(" media in ") != std::string::npos)
                        l.summary = line;
                    else if (f >> key >> barcode)
                        l.media.emplace_back(key, barcode);
                }
                return l;
            };
            const AdminRun byPool = Admin({"media", "--pool", "data"});
            ASSERT_EQ(byPool.status, 0) << byPool.err;
            const Listed data = parse(byPool.out);
            std::set<std::string> seen;
            std::vector<std::pair<unsigned long, std::string>> ours;
            for (size_t i = 0; i < data.media.size(); ++i)
            {
                // Together with the strictly rising keys this covers the seams between pages: a
                // page that began again at the last key of the one before would show up here.
                EXPECT_TRUE(seen.insert(data.media[i].second).second) << "listed twice";
                if (i > 0)
                {
                    EXPECT_LT(data.media[i - 1].first, data.media[i].first) << "not by key";
                }
                // The pool may hold seeded media too, so only those added here are picked out.
                // ours is in key order, which need not be barcode order, as four threads added
                // them.
                if (added.count(data.media[i].second) != 0)
                    ours.push_back(data.media[i]);
            }
            EXPECT_EQ(ours.size(), added.size());
            unsigned pages = 0;
            // The suppressed %*u does not count as a conversion, so 1 means that the number of
            // pages was read.
            ASSERT_EQ(std::sscanf(data.summary.c_str(), "%*u media in %u pages", &pages), 1)
                << data.summary;
            EXPECT_GE(pages, 2u) << "a page of " << data.media.size()
                                 << " media would not fit one reply";

            // A key range in pages of 7.
            ASSERT_GE(ours.size(), 120u);
            // Both ends belong to the range: elements 100 to 119 are 20 media, in pages of 7, 7
            // and 6. No pool is named, so the comparison with want also requires that no other
            // medium has a key in between.
            const unsigned long from = ours[100].first, to = ours[119].first;
            const AdminRun range = Admin({"media", "--from", std::to_string(from), "--to",
                                          std::to_string(to), "--page", "7"});
            ASSERT_EQ(range.status, 0) << range.err;
            const Listed r = parse(range.out);
            std::vector<std::pair<unsigned long, std::string>> want(ours.begin() + 100,
                                                                    ours.begin() + 120);
            EXPECT_EQ(r.media, want);
            EXPECT_EQ(r.summary, "20 media in 3 pages");

            const AdminRun status = Admin({"status"});
            EXPECT_EQ(status.status, 0) << status.err;
            const AdminRun every = Admin({"media"});
            ASSERT_EQ(every.status, 0) << every.err;
            // Without a pool the list covers the whole catalogue. Nothing is added between the two
            // runs, so status must name the same total.
            const size_t total = parse(every.out).media.size();
            EXPECT_GE(total, data.media.size());
            EXPECT_TRUE(Has(status.out, "media: " + std::to_string(total) + " in ")) << status.err;
            for (const std::string& bc : {list.front(), list.back()})
                EXPECT_TRUE(Has(status.out, bc)) << "status lists every medium";

            EXPECT_EQ(Admin({"media", "--page", "0"}).status, 2);
            // A number followed by other characters is refused as a whole and not read as 1.
            EXPECT_EQ(Admin({"media", "--from", "1x"}).status, 2);
            EXPECT_EQ(Admin({"media", "--to"}).status, 2);
            EXPECT_EQ(Admin({"media", "--pool", "nosuch"}).status, 1);
            EXPECT_EQ(Admin({"stop"}).status, 0);
        });
}

} // namespace
