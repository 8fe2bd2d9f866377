// Move classification, recovery and retry, on a ZOV-E30 servant whose facade move is scripted;
// and the operations each mode refuses.
#include "DiduL30Devices.h"
#include "i_lif_impl.h"
#include "vuv_fixture.h"

#include <deque>
#include <stdexcept>

namespace
{
using vuv_test::Drives;

// Runs moveL30Cartridge_ODA with a scripted facade move instead of a library, to check how results
// are classified, when a move is undone and when it is tried again. A MoveCase holds the facade's
// results in order with the expected return value and pause; Run plays them back one per call and
// records the calls. Pauses run on the virtual clock of the base fixture, so they cost no real
// time. The later tests use the same servant for the order of events and for the operations that a
// mode refuses.
constexpr std::int64_t THROW = -999;

struct MoveCase
{
    const char* name;
    // A move out of 1001 is an unload, one into it a load. The same facade code can give another
    // result for each: 0x58307 ends as 0x5000 on an unload and 0x5001 on a load.
    CORBA::UShort src, dest;
    std::vector<std::int64_t> script; // results of the facade's moves in order (THROW: raises)
    CORBA::Long result;
    // Virtual seconds: 10 go with a recovery, 60 with a second try. Two failed tries, each with a
    // recovery, make 10 + 60 + 10 = 80.
    std::int64_t slept;
};

class Moves : public Drives
{
protected:
    struct Call
    {
        CORBA::UShort from, to;
        std::string id;
    };
    CORBA::Long Run(const MoveCase& a_case, std::vector<Call>& a_calls)
    {
        std::deque<std::int64_t> script(a_case.script.begin(), a_case.script.end());
        // The lambda refers to the local script and to a_calls, so it may be called only while Run
        // is active.
        m_servant->SetFacadeMove(
            [&](CORBA::UShort a_from, CORBA::UShort a_to, const char* a_id) -> std::int32_t
            {
                // Recorded before the script is looked at, so a move too many is counted. The
                // servant turns what the facade raises into a result, and the exception below
                // would not fail the test by itself. A null identifier is stored as text, since
                // std::string cannot be built from it.
                a_calls.push_back({a_from, a_to, a_id ? a_id : "<null>"});
                if (script.empty())
                    throw std::runtime_error("unscripted move");
                const std::int64_t r = script.front();
                script.pop_front();
                // The marker is compared before the value is narrowed to 32 bits.
                if (r == THROW)
                    throw std::runtime_error("facade failed");
                // Codes such as 0x80000004 stand in the table as negative 32-bit numbers, so the
                // narrowing leaves them unchanged.
                return std::int32_t(r);
            });
        const std::int64_t before = Slept();
        const CORBA::Long r = m_servant->moveL30Cartridge_ODA(a_case.src, a_case.dest, "CART01");
        EXPECT_TRUE(script.empty()) << a_case.name << ": moves left unused";
        EXPECT_EQ(Slept() - before, a_case.slept) << a_case.name;
        return r;
    }
    Moves()
    {
        // No device of this machine is probed.
        Didu::SetL30Devices(std::make_shared<Didu::L30DeviceTable>());
        m_servant = std::make_unique<i_Libsdkinterface_i>("", 100);
    }
    ~Moves() override
    {
        // The servant goes before the device table, and before the base class takes back the clock
        // and the settings.
        m_servant.reset();
        Didu::SetL30Devices(nullptr);
    }
    std::unique_ptr<i_Libsdkinterface_i> m_servant;
};

TEST_F(Moves, ClassificationTable)
{
    // Traced for "not responsive 0x5830F": the load fails, the move back succeeds, the load is
    // tried again and fails, and a second move back succeeds, which uses all four results and
    // gives 0x6000. If the move back fails, there is no second try: 0x6001 after 10 seconds.
    // 0x58307 and 0x58308 end the case after one call.
    const MoveCase cases[] = {
        {"at once", 3001, 1001, {0}, 0, 0},
        {"retry then good", 3001, 1001, {0x5830D, 0}, 0, 60},
        {"invalid device, unload", 1001, 3001, {0x58307}, 0x5000, 0},
        {"invalid device, load", 3001, 1001, {0x58307}, 0x5001, 0},
        {"drive full", 3001, 1001, {0x58308}, 0x7001, 0},
        {"source full, load", 3001, 1001, {0x5830D, 0x5830D}, 0x7000, 60},
        {"source full, unload", 1001, 3001, {0x58313, 0x58313}, 0x5000, 60},
        {"eject failed twice", 1001, 3001, {0x58306, 0x58306}, 0x5000, 60},
        {"not responsive 0x5830F", 3001, 1001, {0x5830F, 0, 0x5830F, 0}, 0x6000, 80},
        {"not responsive 0x58312", 3001, 1001, {0x58312, 0, 0x58312, 0}, 0x5001, 80},
        {"not responsive 0x58315", 3001, 1001, {0x58315, 0, 0x58315, 0}, 0x5001, 80},
        {"recovery fails", 3001, 1001, {0x5830F, 0x40800}, 0x6001, 10},
        {"mount crash", 3001, 1001, {0x58314, 0, 0x58314, 0}, 0x6000, 80},
        {"mount crash, recovery fails", 3001, 1001, {0x58314, 1}, 0x6001, 10},
        {"not ready", 3001, 1001, {std::int64_t(std::int32_t(0x80000004u)), 0}, 0x6003, 10},
        {"blank medium",
         3001,
         1001,
         {std::int64_t(std::int32_t(0x80000010u)), 0, std::int64_t(std::int32_t(0x80000010u)), 0},
         0x6000,
         80},
        {"mount error, recovery fails",
         3001,
         1001,
         {std::int64_t(std::int32_t(0x80000001u)), 5},
         0x6001,
         10},
        {"unclassified, load", 3001, 1001, {0x40800, 0x40800}, 0x40800, 60},
        {"unclassified, unload", 1001, 3001, {0x40800, 0x40800}, 0x5000, 60},
        {"facade raises twice", 3001, 1001, {THROW, THROW}, 0x48300, 60},
        {"facade raises, then good", 3001, 1001, {THROW, 0}, 0, 60},
        {"recovery raises", 3001, 1001, {0x5830F, THROW}, 0x6001, 10},
    };
    for (const MoveCase& c : cases)
    {
        std::vector<Call> calls;
        EXPECT_EQ(Run(c, calls), c.result) << c.name;
        ASSERT_EQ(calls.size(), c.script.size()) << c.name;
        for (std::size_t i = 0; i < calls.size(); ++i)
        {
            EXPECT_EQ(calls[i].id, "CART01") << c.name;
            // A recovery is the same move with source and destination swapped; any other pair of
            // elements fails the case.
            const bool recovery = calls[i].from == c.dest && calls[i].to == c.src;
            const bool forward = calls[i].from == c.src && calls[i].to == c.dest;
            EXPECT_TRUE(forward || recovery) << c.name << " call " << i;
        }
    }
}

TEST_F(Moves, EventsOfAMoveThatSucceedsAtOnce)
{
    std::vector<Call> calls;
    EXPECT_EQ(Run({"ok", 3001, 1001, {0}, 0, 0}, calls), 0);
    const std::string ev = Events();
    const std::vector<std::string> expected = {
        "] ==> Move\nSrc : 3001 dest : 1001\nIs it unload? 0\n",
        "] Iteration : 0\n",
        "] Move result : 0\n\n",
        "] Move result : 0\n",
        "] Return Result : 0\n",
        "]  moveL30Cartridge_ODA: 0\n"};
    // Each search starts behind the last match, so the texts must come in this order, with other
    // lines allowed between them. The two "Move result" lines therefore have to be two separate
    // events.
    std::size_t pos = 0;
    for (const std::string& e : expected)
    {
        const std::size_t at = ev.find(e, pos);
        ASSERT_NE(at, std::string::npos) << e << "\n" << ev;
        pos = at + e.size();
    }
}

TEST_F(Moves, NoIdentifierOnAZovMove)
{
    int moves = 0;
    m_servant->SetFacadeMove([&](CORBA::UShort, CORBA::UShort, const char*) -> std::int32_t
                             { return ++moves, 0; });
    // The refusal gives 1 and comes before the facade is reached, so the counter stays 0.
    EXPECT_EQ(m_servant->moveL30Cartridge_ODA(3001, 1001, ""), 1);
    EXPECT_EQ(moves, 0);
    EXPECT_NE(Events().find("Cartridge ID is NULL. Returning.1001"), std::string::npos);
}

TEST_F(Moves, ModesRefuseWhatTheyDoNotServe)
{
    i_Libsdkinterface_i& zov = *m_servant;
    CORBA::String_var version;
    tlx::i_SlotConfig_t cfg{};
    tlx::i_SlotStatusSeq_t_var slots;
    CORBA::ULong word = 7;
    tlx::i_driveNameSeq_t_var names;
    EXPECT_EQ(zov.initLibrary_ODA("x"), -1);
    EXPECT_EQ(zov.GetLibInfo_ODA(version.out()), -1);
    EXPECT_EQ(zov.GetLibSlotConfig_ODA(cfg), -1);
    EXPECT_EQ(zov.GetLibSlots_ODA(3001, 2, slots.out(), false, 0), -1);
    EXPECT_EQ(zov.GetDriveSlots_ODA(1001, 2, slots.out()), -1);
    EXPECT_EQ(zov.LockIEStation_ODA(), -1);
    EXPECT_EQ(zov.UnLockIEStation_ODA(), -1);
    EXPECT_EQ(zov.GetLibraryStatus_ODA(word), -1);
    EXPECT_EQ(zov.moveCartridge_ODA(3001, 1001), -1);
    EXPECT_EQ(zov.SetSlotStatus_ODA(tlx::i_SlotStatusSeq_t()), -1);
    EXPECT_EQ(zov.GetDriveLog("/dev/sdb", "drive.log"), -1);
    EXPECT_FALSE(fileExists(oda_Path("/var/opt/tlx/log/drive.log").c_str()));
    // Forgetting the last event keeps the lines checked below from being dropped as repeats.
    vuv_ResetLastEvent();
    EXPECT_EQ(zov.GetDrivename_ODA(names.out()), -1);
    // Even the failed call hands back a sequence, an empty one, so its length can be read.
    EXPECT_EQ(names->length(), 0u);
    const std::string ev = Events();
    EXPECT_NE(ev.find("] Drive count= 0\n"), std::string::npos) << ev;
    EXPECT_NE(ev.find("] Failed to get ODA drive name.\n"), std::string::npos) << ev;
    EXPECT_NE(ev.find("] ODS L30\n"), std::string::npos) << ev;
    EXPECT_EQ(zov.GetL30DeviceMap(names.out(), 256), -1);

    i_Libsdkinterface_i kvl("Korvoline");
    // The same pair of elements that the ZOV servant accepts is refused here, where there is no
    // library.
    EXPECT_EQ(kvl.moveL30Cartridge_ODA(3001, 1001, "CART01"), -1);
    EXPECT_EQ(kvl.GetL30DeviceMap(names.out(), 2), -1);
    EXPECT_EQ(kvl.moveCartridge_ODA(3001, 1001), -1);
    EXPECT_EQ(kvl.GetLibSlotConfig_ODA(cfg), -1);
    EXPECT_NE(Events().find("] Korvoline Suite initialized (KVL). SDK Interface for Sony drive "
                            "started.\n"),
              std::string::npos);

    // An unknown name does not stop the servant from being built; the calls on it fail.
    i_Libsdkinterface_i none("Other");
    EXPECT_EQ(none.GetDrivename_ODA(names.out()), -1);
    EXPECT_NE(Events().find("] Invalid ODA libary/drive initialization.\n"), std::string::npos);
}
} // namespace
