// tlx-rm killed with SIGKILL under load: four client threads add media, set status bits, mark
// media in use, draw job ids and media sequence numbers and reserve FRI buffer, each recording
// what the daemon acknowledged. At a random moment (seeded, TLX_KILL_SEED) the daemon is killed;
// the catalogue file must pass SQLite's integrity check, and the restarted daemon must hold every
// acknowledged change, hand out no id twice and start with an empty queue and no reservation.

#include <sys/statvfs.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "i_rm.h"
#include "ipc_corba.h"
#include "rm_catalog_seed.h"
#include "rmdb.h"
#include "sys_guard.h"
#include "sys_rm_fixture.h"

namespace
{

const unsigned c_timeout = 120; // seconds; only a hung daemon reaches it
const int c_clients = 4;
const int c_kills = 5;

// What one client was told had happened.
struct Acked
{
    std::vector<std::string> media; // added, with rmdb_MEDIUM_UNRELIABLE set
    uint64_t maxJobId = 0;
    uint32_t maxSeqNum = 0;
    unsigned calls = 0;
    std::string failure; // an error while the daemon was alive
};

std::string IntegrityCheck(const std::string& a_path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(a_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    {
        const std::string e = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return e;
    }
    std::string result;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
    {
        result = sqlite3_errmsg(db);
    }
    else
    {
        while (sqlite3_step(st) == SQLITE_ROW)
        {
            result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            result += "\n";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

uint64_t FreeBytes(const std::string& a_path)
{
    struct statvfs vfs
    {
    };
    return ::statvfs(a_path.c_str(), &vfs) == 0 ? uint64_t(vfs.f_bavail) * vfs.f_frsize : 0;
}

class RmKillTest : public sys_RmFixture
{
protected:
    RmKillTest() : sys_RmFixture("tlxkill") {}

    tlx::i_ResourceManager_ptr Start(size_t a_startUps)
    {
        tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env({}), c_timeout);
        if (CORBA::is_nil(rm))
            return rm._retn();
        // The start-up's last step asks the management daemon to restart background recall.
        if (!sys_WaitUntil([&]
                           { return m_mifScript.Count("RestartBackgroundRecall") >= a_startUps; },
                           c_timeout))
            return tlx::i_ResourceManager::_nil();
        return rm._retn();
    }

    // One client's stream of changes until the daemon stops answering (or a_stop).
    static void Client(tlx::i_ResourceManager_ptr a_rm, int a_client, int a_round,
                       const std::string& a_pool, const std::string& a_friDir,
                       const std::atomic<bool>& a_killed, std::atomic<unsigned>& a_flowing,
                       Acked& a_acked)
    {
        try
        {
            for (int i = 0;; ++i)
            {
                std::ostringstream bc;
                bc << "K" << a_round << a_client << std::setw(5) << std::setfill('0') << i;
                tlx::i_Medium_t m{};
                m.barcode = bc.str().c_str();
                m.poolUUIDString = a_pool.c_str();
                m.numOfVolumes = 1;
                a_rm->AddMedium(m);
                a_rm->MediumStatusSet(bc.str().c_str(), rmdb_MEDIUM_UNRELIABLE);
                a_acked.media.push_back(bc.str());
                a_rm->MarkMediumInUse(bc.str().c_str());
                a_acked.calls += 3;
                ++a_flowing;
                a_acked.maxJobId = std::max<uint64_t>(a_acked.maxJobId, a_rm->GetNewJobID());
                a_acked.maxSeqNum =
                    std::max<uint32_t>(a_acked.maxSeqNum, a_rm->ReserveNextMediaSeqNumber());
                CORBA::Boolean wait = false;
                a_rm->ReserveFRIBuffer(FreeBytes(a_friDir) / 16, wait);
                a_acked.calls += 3;
            }
        }
        catch (const CORBA::SystemException& e)
        {
            if (!a_killed)
                a_acked.failure = ipc_CORBAExceptionToString(e);
        }
        catch (const tlx::i_ZynException& e)
        {
            a_acked.failure = std::string(e.errorContext.in()) + " " + e.errorText.in();
        }
    }
};

TEST_F(RmKillTest, KilledUnderLoadLosesNoAcknowledgedChange)
{
    const char* seedText = std::getenv("TLX_KILL_SEED");
    const unsigned seed = seedText ? unsigned(std::strtoul(seedText, nullptr, 10)) : 46u;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> killAfterChanges(20, 300);
    const std::string db = m_dirs.db + "tlx-rm.db";
    const std::string friDir = m_dirs.tmp + "fri";

    std::vector<Acked> all;
    std::string pool;
    unsigned killsClean = 0;
    unsigned lostTotal = 0;
    sys_Guard(
        [&]
        {
            tlx::i_ResourceManager_var rm = Start(1);
            ASSERT_FALSE(CORBA::is_nil(rm)) << RMOutput();
            sys_SeedCatalogue(rm);
            tlx::i_MediaPoolSeq_t_var pools = rm->SelectAllMediaPools();
            for (CORBA::ULong i = 0; i < pools->length(); ++i)
                if (std::string(pools[i].mediaPoolName.in()) == "data")
                    pool = pools[i].poolUUIDString.in();
            ASSERT_FALSE(pool.empty());

            for (int round = 0; round < c_kills; ++round)
            {
                std::atomic<bool> killed{false};
                std::atomic<unsigned> flowing{0};
                std::vector<Acked> acked(c_clients);
                std::vector<std::thread> clients;
                for (int c = 0; c < c_clients; ++c)
                    clients.emplace_back(Client, rm.in(), c, round, pool, friDir, std::cref(killed),
                                         std::ref(flowing), std::ref(acked[c]));
                // The kill falls at a random point of the stream: after a count of changes
                // the clients have had acknowledged, whatever the machine's speed.
                const unsigned after = killAfterChanges(rng);
                EXPECT_TRUE(sys_WaitUntil([&] { return flowing >= after; }, c_timeout));
                killed = true;
                m_rm->Kill();
                for (auto& t : clients)
                    t.join();
                unsigned calls = 0;
                for (const Acked& a : acked)
                {
                    EXPECT_EQ(a.failure, "") << "round " << round;
                    calls += a.calls;
                }
                EXPECT_GT(calls, 0u) << "round " << round << ": no load before the kill";
                all.insert(all.end(), acked.begin(), acked.end());
                std::cout << "[ kill     ] round " << round << ": " << after
                          << " changes into the stream, " << calls << " calls acknowledged"
                          << std::endl;

                const std::string integrity = IntegrityCheck(db);
                EXPECT_EQ(integrity, "ok\n") << "round " << round;

                rm = Start(size_t(round) + 2);
                ASSERT_FALSE(CORBA::is_nil(rm)) << "round " << round << "\n" << RMOutput();

                // Every acknowledged change is there; no id is handed out twice.
                unsigned lost = 0;
                uint64_t maxJobId = 0;
                uint32_t maxSeqNum = 0;
                for (const Acked& a : all)
                {
                    for (const std::string& bc : a.media)
                    {
                        try
                        {
                            tlx::i_Medium_t_var m = rm->SelectMedium(bc.c_str());
                            if ((uint32_t(m->status) & rmdb_MEDIUM_UNRELIABLE) == 0)
                                ++lost;
                        }
                        catch (const tlx::i_ZynException&)
                        {
                            ++lost;
                        }
                    }
                    maxJobId = std::max(maxJobId, a.maxJobId);
                    maxSeqNum = std::max(maxSeqNum, a.maxSeqNum);
                }
                EXPECT_EQ(lost, 0u) << "round " << round;
                lostTotal = std::max(lostTotal, lost);
                EXPECT_GT(uint64_t(rm->GetNewJobID()), maxJobId) << "round " << round;
                EXPECT_GT(uint32_t(rm->ReserveNextMediaSeqNumber()), maxSeqNum)
                    << "round " << round;

                // The queue and the counters start clean: no job, no medium in use, the FRI
                // buffer reserved before the kill is free again.
                tlx::i_JobParamsSeq_t_var jobs = rm->GetAllJobs();
                EXPECT_EQ(jobs->length(), 0u) << "round " << round;
                tlx::i_MediumSeq_t_var media = rm->SelectAllMedia();
                for (CORBA::ULong i = 0; i < media->length(); ++i)
                    EXPECT_EQ(uint32_t(media[i].status) & rmdb_MEDIUM_IN_USE, 0u)
                        << media[i].barcode.in();
                CORBA::Boolean wait = false;
                EXPECT_TRUE(rm->ReserveFRIBuffer(FreeBytes(friDir) / 2, wait)) << "round " << round;
                if (!HasFailure())
                    ++killsClean;
            }
            int status = -1;
            EXPECT_TRUE(sys_RemoveAndWait(rm, *m_rm, c_timeout, status));
            EXPECT_EQ(status, 0) << RMOutput();
        },
        [&] { return RMOutput(); });
    size_t media = 0;
    for (const Acked& a : all)
        media += a.media.size();
    std::cout << "[ figures  ] seed " << seed << ": " << killsClean << " of " << c_kills
              << " kills clean, " << media << " acknowledged media, " << lostTotal << " lost"
              << std::endl;
}

} // namespace
