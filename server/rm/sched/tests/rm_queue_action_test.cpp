// The operator step without library agents: one table of decisions in both editions (double-sided
// UDO media named by sequence number and side, single-sided ODA cartridges named by barcode), the
// throttle of NO_ACTION over several passes, failures, and a drive source that is never ready.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "rm_sched_test_util.h"
#include "tlx_alert.h"

namespace
{

using Params = std::vector<std::pair<std::string, std::string>>;

enum Ed_e
{
    UDO,
    ODA
};

// Barcodes of medium n in each edition, and what an ODA operator is shown.
std::string BC(Ed_e a_ed, int a_n)
{
    // One digit for n keeps the width fixed: 3 gives MED003U1 or ODA00003O1. The UDO rows that
    // return this medium expect its three digits as SEQNR, here 003.
    return a_ed == UDO ? "MED00" + std::to_string(a_n) + "U1"
                       : "ODA0000" + std::to_string(a_n) + "O1";
}
std::string Shown(int a_n)
{
    // BC without its last two characters: 3 gives ODA00003. The ODA rows for ADD_MEDIUM expect
    // this short form, those for RETURN_MEDIUM the full barcode.
    return "ODA0000" + std::to_string(a_n);
}

// Catalogue variants.
enum Cat_e
{
    cat_BASE,      // see Build
    cat_NO_CLOSED, // no medium is closed
    cat_NO_OPEN,   // every volume is full
    cat_BAD_FIRST, // the first open volume lies on an unusable medium
    cat_VIRTUAL,   // the first open volume lies on a medium with a virtual barcode
    cat_NO_VOLS,   // no volume records at all
    cat_BAD_SEQ,   // the database's last sequence number is the largest unsigned value
};

constexpr uint32_t c_open = 0x2;    // medium status: open
constexpr uint32_t c_closed = 0x10; // medium status: closed
constexpr uint32_t c_unusable = 0x4;
// Volume status has bits of its own: 0x2 is full here but open in a medium status, so the two sets
// must not be mixed.
constexpr uint32_t c_volFull = 0x2;
constexpr uint32_t c_volUsed = 0x1;

tlx::i_Medium_t Medium(uint32_t a_key, const std::string& a_bc, const char* a_pool,
                       uint32_t a_status)
{
    tlx::i_Medium_t m{};
    m.mediumKey = a_key;
    m.barcode = a_bc.c_str();
    m.poolUUIDString = a_pool;
    m.status = a_status;
    m.barcode2 = m.libraryName = m.slotAddr = m.diskSubsysName = m.driveName = m.location = "";
    m.mediumSerialNo = m.initDriveName = "";
    return m;
}

// The volume refers to its medium by barcode, not by key. The times default to 0; Build gives them
// to volumes 1 and 2 of medium 3, and the rows expect them back as START and END or LASTSTART and
// LASTEND.
tlx::i_MediumVol_t Vol(const std::string& a_bc, uint32_t a_nr, uint32_t a_status,
                       uint32_t a_init = 0, uint32_t a_close = 0)
{
    tlx::i_MediumVol_t v{};
    v.mediumBarcode = a_bc.c_str();
    v.medVolNr = a_nr;
    v.medVolId = (a_bc + "-" + std::to_string(a_nr)).c_str();
    v.status = a_status;
    v.initTime = a_init;
    v.closeTime = a_close;
    v.mediumBarcode2 = v.udoID = "";
    return v;
}

// Media 1 and 2 open in the data pool, 3 closed, 4 in the backup pool, 6 and 7 new (7 blank in
// the ODA edition). Volumes in catalogue order: 1/1 full, 1/2 open, 2/1 open, 2/2 blank,
// 3/1 and 3/2 full (times 400-500 and 600-700), 3/3 not full.
void Build(rm_TestHost& a_h, Ed_e a_ed, Cat_e a_cat)
{
    // Kept in one variable because medium 1 and its two volumes must carry the same barcode in
    // every variant; with different ones the volumes would belong to no medium.
    const std::string b1 =
        a_cat == cat_VIRTUAL ? (a_ed == UDO ? "VIRTUAL" : "BLANK0001") : BC(a_ed, 1);
    a_h.media = {Medium(1, b1, "data", c_open | (a_cat == cat_BAD_FIRST ? c_unusable : 0)),
                 Medium(2, BC(a_ed, 2), "data", c_open),
                 Medium(3, BC(a_ed, 3), "data", a_cat == cat_NO_CLOSED ? c_open : c_closed),
                 Medium(4, BC(a_ed, 4), "backup", 0),
                 Medium(6, BC(a_ed, 6), "data", 0),
                 Medium(7, a_ed == UDO ? BC(a_ed, 7) : "BLANK0007", "data", 0)};
    // Status shared by volumes 1/2, 2/1 and 3/3. A migration goes to the first open volume in list
    // order, so 1/2 wins over 2/1 unless medium 1 is unusable. The order of the list below is
    // therefore part of what the rows test.
    const uint32_t o = a_cat == cat_NO_OPEN ? c_volFull : c_volUsed;
    a_h.vols = {Vol(b1, 1, c_volFull),
                Vol(b1, 2, o),
                Vol(BC(a_ed, 2), 1, o),
                Vol(BC(a_ed, 2), 2, a_cat == cat_NO_OPEN ? c_volFull : 0),
                Vol(BC(a_ed, 3), 1, c_volFull, 400, 500),
                Vol(BC(a_ed, 3), 2, c_volFull, 600, 700),
                Vol(BC(a_ed, 3), 3, o)};
    if (a_cat == cat_NO_VOLS)
    {
        a_h.vols.clear();
    }
    // The rows expect the next number, so 41 leads to SEQNR 042. The largest unsigned value has no
    // successor: adding 1 would wrap to 0, and that row expects an error line and no alert.
    a_h.lastMedSeqNum = a_cat == cat_BAD_SEQ ? std::numeric_limits<uint32_t>::max() : 41;
    // The two pool types let a row tell a loaded backup medium from a regular one. The map keys
    // must match the pool names given to Medium above.
    tlx::i_MediaPool_t data{};
    data.mediaPoolType = 1;
    tlx::i_MediaPool_t backup{};
    backup.mediaPoolType = 2;
    a_h.pools["data"] = data;
    a_h.pools["backup"] = backup;
}

struct Req
{
    // Queue key. Among waiting recalls the lower key decides, and with equal keys the one queued
    // last.
    int32_t key;
    uint64_t jobID;
    tlx::i_JobType_e type;
    int32_t mediumKey; // medium n carries barcode BC(n); 0: none
    // 0 names no side; in an INIT request it stands for a medium still to be added.
    uint32_t vol;
};

// The drive: current side and the side last taken out; drives_NONE: an empty drive list.
struct Drive
{
    uint32_t currKey;
    uint32_t currVol;
    uint32_t lastKey;
    uint32_t lastVol;
    // False stands for a drive that is listed but whose information cannot be used yet. The step
    // then raises nothing at all, unlike with an empty list.
    bool valid;
};
// SetDrive tests only currKey, and no fixture medium has the key ~0u, so it can serve as the
// marker for leaving the list empty.
constexpr Drive c_noDriveList{~0u, 0, 0, 0, true};

// One decision: catalogue variant, drive and queue go in, the alert comes out. The last three
// members have defaults, so a plain row stops after expected; to set cat, a row must also write
// throttledBefore in front of it.
struct Row
{
    const char* name;
    Ed_e ed;
    Drive drive;
    std::vector<Req> reqs;
    Params expected; // first parameter "!TYPE" names the alert; empty: no alert
    // True makes DecisionTable raise one NO_ACTION beforehand. A row that still expects NO_ACTION
    // shows that its branch ignores the throttle; one that expects nothing shows that its branch
    // obeys it.
    bool throttledBefore = false;
    Cat_e cat = cat_BASE;
    const char* errorLine = ""; // a text the error stream must carry; "" none
};

constexpr auto REC = tlx::job_RECALL;
constexpr auto BGR = tlx::job_BCKGRND_RECALL;
constexpr auto BCK = tlx::job_BACKUP;
constexpr auto INI = tlx::job_INIT;
constexpr auto MIG = tlx::job_MIGRATION;

// Puts the type in front as a pseudo parameter, the same way Observed does, so that one vector
// comparison checks type, names, values and order. A list holding only a type is not the same as
// an empty list, which means no alert.
Params Alert(const char* a_type, Params a_p = {})
{
    a_p.insert(a_p.begin(), {"!TYPE", a_type});
    return a_p;
}

// The rows follow the order in which the step looks at the queue: backup flip, recall of the
// loaded volume, recall flip, recall of an absent medium, initialisation, migration. The phase can
// outweigh the key: a migration with key 1 and an INIT with key 2 give the INIT alert. When no
// phase ends the walk, the throttled NO_ACTION comes at the end. A migration that finds no usable
// open volume is different: it ends the step with no alert.
std::vector<Row> Rows()
{
    // Medium and volume in the drive: m1v2 is volume 2 of medium 1. In the expected alerts volume
    // 1 appears as TARGETVOL A and volume 2 as B.
    const Drive m1v1{1, 1, 0, 0, true};
    const Drive m1v2{1, 2, 0, 0, true};
    const Drive m2v1{2, 1, 0, 0, true};
    const Drive empty{0, 0, 0, 0, true};
    // Migration traced: the first open volume is 1/2. With 2/1 loaded, medium 1 must be fetched,
    // RETURN_MEDIUM with side B; with 1/1 loaded it is already there, FLIP_MEDIUM; with 1/2 loaded
    // the request is passed over and NO_ACTION follows. New medium traced: a request for 2 while 6
    // or 2 itself is loaded gives NO_ACTION, but one for 6 while 1 is loaded gives ADD_MEDIUM.
    // With backup medium 4 loaded, a request for 2 gives ADD_MEDIUM although 4 is the higher key,
    // so the pool counts too.
    std::vector<Row> r = {
        // Preparation.
        {"empty drive list: NO_ACTION even when muted",
         UDO,
         c_noDriveList,
         {{1, 11, REC, 1, 1}},
         Alert("NO_ACTION"),
         true},
        {"empty drive list (ODA)",
         ODA,
         c_noDriveList,
         {{1, 11, REC, 1, 1}},
         Alert("NO_ACTION"),
         true},
        {"drive information not valid yet: nothing",
         UDO,
         {1, 1, 0, 0, false},
         {{1, 11, REC, 3, 1}},
         {}},
        {"drive information not valid yet (ODA)",
         ODA,
         {1, 1, 0, 0, false},
         {{1, 11, REC, 3, 1}},
         {}},

        // Phase 1, backup flip (UDO only).
        {"backup on the loaded medium without a side: NO_ACTION unthrottled",
         UDO,
         m1v1,
         {{1, 21, BCK, 1, 0}},
         Alert("NO_ACTION"),
         true},
        {"backup for the other side of the loaded medium",
         UDO,
         m1v1,
         {{1, 21, BCK, 1, 2}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "21"}, {"JOBTYPE", "BACKUP"}, {"SEQNR", "Backup"}, {"TARGETVOL", "B"}})},
        {"backup for the medium just taken out",
         UDO,
         {0, 0, 2, 2, true},
         {{1, 21, BCK, 2, 1}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "21"}, {"JOBTYPE", "BACKUP"}, {"SEQNR", "Backup"}, {"TARGETVOL", "A"}})},
        {"backup of another medium is passed over",
         UDO,
         m1v1,
         {{1, 21, BCK, 2, 1}},
         Alert("NO_ACTION")},
        {"ODA: no backup flip", ODA, m1v1, {{1, 21, BCK, 1, 2}}, Alert("NO_ACTION")},

        // Phase 2, request for the loaded volume (UDO only).
        {"recall of the loaded volume: NO_ACTION",
         UDO,
         m1v1,
         {{1, 31, REC, 1, 1}},
         Alert("NO_ACTION")},
        {"recall of the loaded volume, muted: nothing", UDO, m1v1, {{1, 31, REC, 1, 1}}, {}, true},
        {"background recall of the loaded volume: NO_ACTION",
         UDO,
         m1v1,
         {{1, 31, BGR, 1, 1}},
         Alert("NO_ACTION")},
        {"muted: the walk goes on to the migration",
         UDO,
         m2v1,
         {{1, 31, REC, 2, 1}, {2, 32, MIG, 0, 0}},
         Alert("RETURN_MEDIUM",
               {{"JOBID", "32"}, {"JOBTYPE", "MIGRATION"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}}),
         true},
        {"ODA: recall of the loaded volume reaches the end",
         ODA,
         m1v1,
         {{1, 31, REC, 1, 1}},
         Alert("NO_ACTION")},
        {"ODA: ... and is muted there", ODA, m1v1, {{1, 31, REC, 1, 1}}, {}, true},

        // Phase 3, recall flip (UDO only).
        {"recall of the other side of the loaded medium",
         UDO,
         m1v1,
         {{1, 41, REC, 1, 2}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "41"}, {"JOBTYPE", "RECALL"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}})},
        {"background recall of the other side",
         UDO,
         m1v2,
         {{1, 41, BGR, 1, 1}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "41"}, {"JOBTYPE", "RECALL"}, {"SEQNR", "001"}, {"TARGETVOL", "A"}})},
        {"ODA: no recall flip", ODA, m1v1, {{1, 41, REC, 1, 2}}, Alert("NO_ACTION")},

        // Phase 4, recall from an offline medium.
        {"recall of a medium not in the drive",
         UDO,
         m1v1,
         {{1, 51, REC, 3, 2}},
         Alert("RETURN_MEDIUM", {{"JOBID", "51"},
                                 {"JOBTYPE", "RECALL"},
                                 {"SEQNR", "003"},
                                 {"TARGETVOL", "B"},
                                 {"START", "600"},
                                 {"END", "700"}})},
        {"recall of a medium not in the drive (ODA)",
         ODA,
         m1v1,
         {{1, 51, REC, 3, 1}},
         Alert("RETURN_MEDIUM", {{"JOBID", "51"},
                                 {"JOBTYPE", "RECALL"},
                                 {"BARCODE", BC(ODA, 3)},
                                 {"START", "400"},
                                 {"END", "500"}})},
        {"recall with an empty drive",
         UDO,
         empty,
         {{1, 51, REC, 3, 1}},
         Alert("RETURN_MEDIUM", {{"JOBID", "51"},
                                 {"JOBTYPE", "RECALL"},
                                 {"SEQNR", "003"},
                                 {"TARGETVOL", "A"},
                                 {"START", "400"},
                                 {"END", "500"}})},
        {"background recall of a medium not in the drive: nothing in this phase",
         UDO,
         m1v1,
         {{1, 51, BGR, 3, 1}},
         Alert("NO_ACTION")},
        {"background recall of a medium not in the drive (ODA)",
         ODA,
         m1v1,
         {{1, 51, BGR, 3, 1}},
         Alert("NO_ACTION")},
        {"two recalls: the lower key decides",
         ODA,
         m1v1,
         {{20, 52, REC, 2, 1}, {10, 51, REC, 3, 1}},
         Alert("RETURN_MEDIUM", {{"JOBID", "51"},
                                 {"JOBTYPE", "RECALL"},
                                 {"BARCODE", BC(ODA, 3)},
                                 {"START", "400"},
                                 {"END", "500"}})},
        {"equal keys: the request queued last decides",
         UDO,
         m1v1,
         {{10, 51, REC, 3, 1}, {10, 52, REC, 3, 2}},
         Alert("RETURN_MEDIUM", {{"JOBID", "52"},
                                 {"JOBTYPE", "RECALL"},
                                 {"SEQNR", "003"},
                                 {"TARGETVOL", "B"},
                                 {"START", "600"},
                                 {"END", "700"}})},

        // Phase 5, initialisation.
        {"init of the other side of the loaded medium",
         UDO,
         m1v1,
         {{1, 61, INI, 1, 2}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "61"}, {"JOBTYPE", "INIT"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}})},
        {"init of the other side of the medium just taken out",
         ODA,
         {0, 0, 1, 1, true},
         {{1, 61, INI, 1, 2}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "61"}, {"JOBTYPE", "INIT"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}})},
        {"init of a known medium elsewhere",
         UDO,
         m1v1,
         {{1, 62, INI, 2, 1}},
         Alert("RETURN_MEDIUM",
               {{"JOBID", "62"}, {"JOBTYPE", "INIT"}, {"SEQNR", "002"}, {"TARGETVOL", "A"}})},
        {"init of a known medium elsewhere (ODA)",
         ODA,
         m1v1,
         {{1, 62, INI, 2, 1}},
         Alert("RETURN_MEDIUM", {{"JOBID", "62"}, {"JOBTYPE", "INIT"}, {"BARCODE", BC(ODA, 2)}})},
        {"new medium while a newer regular medium is loaded: NO_ACTION, even muted",
         UDO,
         {6, 1, 0, 0, true},
         {{1, 63, INI, 2, 0}},
         Alert("NO_ACTION"),
         true},
        {"new medium while the same medium is loaded (ODA)",
         ODA,
         {2, 1, 0, 0, true},
         {{1, 63, INI, 2, 0}},
         Alert("NO_ACTION"),
         true},
        {"new medium while a backup medium is loaded",
         UDO,
         {4, 1, 0, 0, true},
         {{1, 63, INI, 2, 0}},
         Alert("ADD_MEDIUM", {{"JOBID", "63"},
                              {"TYPE", "UDO1"},
                              {"SEQNR", "042"},
                              {"LASTSEQNR", "003"},
                              {"LASTSTART", "600"},
                              {"LASTEND", "700"}})},
        {"new medium while a backup medium is loaded (ODA)",
         ODA,
         {4, 1, 0, 0, true},
         {{1, 63, INI, 2, 0}},
         Alert("ADD_MEDIUM", {{"JOBID", "63"},
                              {"TYPE", "ODA1"},
                              {"BARCODE", Shown(2)},
                              {"LAST_BARCODE", Shown(3)},
                              {"LASTSTART", "600"},
                              {"LASTEND", "700"}})},
        {"new medium with an older medium loaded",
         UDO,
         m1v1,
         {{1, 63, INI, 6, 0}},
         Alert("ADD_MEDIUM", {{"JOBID", "63"},
                              {"TYPE", "UDO1"},
                              {"SEQNR", "042"},
                              {"LASTSEQNR", "003"},
                              {"LASTSTART", "600"},
                              {"LASTEND", "700"}})},
        {"first medium: no closed medium",
         UDO,
         empty,
         {{1, 63, INI, 6, 0}},
         Alert("ADD_MEDIUM", {{"JOBID", "63"}, {"TYPE", "UDO1"}, {"SEQNR", "042"}}),
         false,
         cat_NO_CLOSED},
        {"first medium (ODA)",
         ODA,
         empty,
         {{1, 63, INI, 6, 0}},
         Alert("ADD_MEDIUM", {{"JOBID", "63"}, {"TYPE", "ODA1"}, {"BARCODE", Shown(6)}}),
         false,
         cat_NO_CLOSED},
        {"blank cartridge is shown as BLANK",
         ODA,
         empty,
         {{1, 63, INI, 7, 0}},
         Alert("ADD_MEDIUM", {{"JOBID", "63"}, {"TYPE", ""}, {"BARCODE", "BLANK"}}),
         false,
         cat_NO_CLOSED},
        {"largest last sequence number: no alert",
         UDO,
         empty,
         {{1, 63, INI, 6, 0}},
         {},
         false,
         cat_BAD_SEQ,
         "Invalid last seq. number read from RMDB !?"},
        {"init before migration",
         UDO,
         m2v1,
         {{1, 64, MIG, 0, 0}, {2, 63, INI, 2, 2}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "63"}, {"JOBTYPE", "INIT"}, {"SEQNR", "002"}, {"TARGETVOL", "B"}})},

        // Phase 6, migration.
        {"migration to an open volume elsewhere",
         UDO,
         m2v1,
         {{1, 71, MIG, 0, 0}},
         Alert("RETURN_MEDIUM",
               {{"JOBID", "71"}, {"JOBTYPE", "MIGRATION"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}})},
        {"migration to an open volume elsewhere (ODA)",
         ODA,
         m2v1,
         {{1, 71, MIG, 0, 0}},
         Alert("RETURN_MEDIUM",
               {{"JOBID", "71"}, {"JOBTYPE", "MIGRATION"}, {"BARCODE", BC(ODA, 1)}})},
        {"migration to the other side of the loaded medium",
         UDO,
         m1v1,
         {{1, 71, MIG, 0, 0}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "71"}, {"JOBTYPE", "MIGRATION"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}})},
        {"migration to the other volume of the loaded cartridge (ODA)",
         ODA,
         m1v1,
         {{1, 71, MIG, 0, 0}},
         Alert("FLIP_MEDIUM",
               {{"JOBID", "71"}, {"JOBTYPE", "MIGRATION"}, {"SEQNR", "001"}, {"TARGETVOL", "B"}})},
        {"migration to the loaded volume is passed over",
         UDO,
         m1v2,
         {{1, 71, MIG, 0, 0}, {2, 72, MIG, 0, 0}},
         Alert("NO_ACTION")},
        {"migration to the loaded volume is passed over (ODA)",
         ODA,
         m1v2,
         {{1, 71, MIG, 0, 0}},
         Alert("NO_ACTION")},
        {"open volume on an unusable medium is skipped",
         UDO,
         m1v1,
         {{1, 71, MIG, 0, 0}},
         Alert("RETURN_MEDIUM",
               {{"JOBID", "71"}, {"JOBTYPE", "MIGRATION"}, {"SEQNR", "002"}, {"TARGETVOL", "A"}}),
         false,
         cat_BAD_FIRST},
        {"no open volume: nothing", UDO, m2v1, {{1, 71, MIG, 0, 0}}, {}, false, cat_NO_OPEN},
        {"no open volume: nothing (ODA)", ODA, m2v1, {{1, 71, MIG, 0, 0}}, {}, false, cat_NO_OPEN},
        {"virtual barcode: nothing", UDO, m2v1, {{1, 71, MIG, 0, 0}}, {}, false, cat_VIRTUAL},
        {"virtual barcode: nothing (ODA)", ODA, m2v1, {{1, 71, MIG, 0, 0}}, {}, false, cat_VIRTUAL},
        {"no volume records: nothing",
         UDO,
         m2v1,
         {{1, 71, MIG, 0, 0}},
         {},
         false,
         cat_NO_VOLS,
         "No open volumes found!"},

        // End of the walk.
        {"a maintenance request only: NO_ACTION",
         UDO,
         m1v1,
         {{1, 81, tlx::job_MAINT, 1, 1}},
         Alert("NO_ACTION")},
        {"a maintenance request only, muted", ODA, m1v1, {{1, 81, tlx::job_MAINT, 1, 1}}, {}, true},
    };
    return r;
}

// Fixture for the operator step. The edition switch isKVL and the NO_ACTION throttle both live
// outside the queue object, so they have to be set up and put back around each test.
class ActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedKVL = g_cmn.envVar.isKVL;
        rm_Queue::ResetActionThrottle();
    }
    // Runs after a fatal assertion too, so a failed test cannot leave its edition or a muted
    // NO_ACTION to the next one.
    void TearDown() override
    {
        g_cmn.envVar.isKVL = m_savedKVL;
        rm_Queue::ResetActionThrottle();
    }
    static void SetDrive(rm_TestHost& a_h, const Drive& a_d)
    {
        a_h.drives.clear();
        if (a_d.currKey == c_noDriveList.currKey)
        {
            return;
        }
        tlx::i_DriveHWInfo_t d{};
        d.drvKey = 1;
        d.drvName = "D1";
        d.libName = "Tovak_Line";
        d.currMedSide.mediumKey = a_d.currKey;
        d.currMedSide.medVolNr = a_d.currVol;
        d.lastMedSide.mediumKey = a_d.lastKey;
        d.lastMedSide.medVolNr = a_d.lastVol;
        d.valid = a_d.valid;
        a_h.drives.push_back(d);
    }
    // Builds the request for one Req. The host's media must already be filled, since the barcode
    // is looked up there by key; without a match, as with key 0 in the migrations, the request
    // keeps the barcode from rm_TestRequest.
    static rm_JobParams Request(const rm_TestHost& a_h, const Req& a_r)
    {
        rm_JobParams j = rm_TestRequest(a_r.jobID, a_r.type, "part1");
        j.m_resources.at(0).mediumKey = a_r.mediumKey;
        j.m_resources.at(0).medVolNr = a_r.vol;
        for (const tlx::i_Medium_t& m : a_h.media)
        {
            if (static_cast<int32_t>(m.mediumKey) == a_r.mediumKey)
            {
                j.m_resources.at(0).barcode = m.barcode.in();
            }
        }
        return j;
    }
    // Looks at the first alert only; DecisionTable checks the number separately. No alert gives an
    // empty list, which is how a Row states it too.
    static Params Observed(const std::vector<tlx_Alert::AlertRecord>& a_alerts)
    {
        if (a_alerts.empty())
        {
            return {};
        }
        Params p = a_alerts.front().parameters;
        p.insert(p.begin(), {"!TYPE", tlx_Alert::TypeName(a_alerts.front().type)});
        return p;
    }

    bool m_savedKVL = false;
};

// For each row, builds host, drive and queue afresh, brings the throttle to the wanted state, runs
// the step once and compares the alert. The captures come after the priming so that they hold only
// what this one step raised.
TEST_F(ActionTest, DecisionTable)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(std::string(row.name) + (row.ed == UDO ? " [UDO]" : " [ODA]"));
        g_cmn.envVar.isKVL = row.ed == ODA;
        rm_TestHost host;
        Build(host, row.ed, row.cat);
        SetDrive(host, row.drive);
        rm_Queue q(&host);
        for (const Req& r : row.reqs)
        {
            // Queued in row order. The row with equal keys depends on it: request 52 is put after
            // 51 and is expected to decide.
            rm_QueueTest::Put(q, r.key, Request(host, r));
        }
        // SetUp runs once for the whole table, so without this a NO_ACTION raised by one row would
        // mute the next.
        rm_Queue::ResetActionThrottle();
        if (row.throttledBefore)
        {
            // A queue that is only a maintenance request raises the muted NO_ACTION once.
            rm_TestHost h2;
            Build(h2, row.ed, cat_BASE);
            SetDrive(h2, {1, 1, 0, 0, true});
            // A second queue can mute the first because the throttle is shared between queues. It
            // has its own host, so the row's host and queue stay as they were.
            rm_Queue q2(&h2);
            rm_QueueTest::Put(q2, 1, rm_TestRequest(1, tlx::job_MAINT, "part1"));
            tlx_Alert::AlertCapture pre;
            rm_QueueTest::RequiredAction(q2);
            // Proves that the priming alert was raised; otherwise an empty result later would say
            // nothing about muting.
            ASSERT_EQ(pre.Count(), 1u);
        }
        tlx_Alert::AlertCapture cap;
        log_ErrorCapture err;
        rm_QueueTest::RequiredAction(q);
        const std::vector<tlx_Alert::AlertRecord> alerts = cap.Alerts();
        EXPECT_LE(alerts.size(), 1u);
        EXPECT_EQ(Observed(alerts), row.expected);
        if (*row.errorLine != '\0')
        {
            EXPECT_TRUE(err.Contains(row.errorLine)) << row.errorLine;
        }
        EXPECT_EQ(q.Size(), row.reqs.size()); // the step never changes the queue
    }
}

// Runs passes over one queue and gives the alert type of each ("" for none).
class ActionPasses : public ActionTest
{
protected:
    // Call before Add, which takes barcodes from the media built here. The queue already exists by
    // then but was given the host's address, so it works on what is filled in now.
    void Init(Ed_e a_ed, const Drive& a_d, Cat_e a_cat = cat_BASE)
    {
        g_cmn.envVar.isKVL = a_ed == ODA;
        Build(m_host, a_ed, a_cat);
        SetDrive(m_host, a_d);
    }
    void Add(const Req& a_r) { rm_QueueTest::Put(m_q, a_r.key, Request(m_host, a_r)); }
    // Runs the step once with a capture of its own, so each result belongs to that pass alone. The
    // queue and the throttle persist from pass to pass, which is what these tests look at.
    std::string Pass()
    {
        tlx_Alert::AlertCapture cap;
        rm_QueueTest::RequiredAction(m_q);
        const auto alerts = cap.Alerts();
        return alerts.empty() ? "" : tlx_Alert::TypeName(alerts.front().type);
    }
    // Must stay declared before m_q: members are built in this order and destroyed in reverse, so
    // the host outlives the queue that points to it.
    rm_TestHost m_host;
    rm_Queue m_q{&m_host};
};

TEST_F(ActionPasses, RecallOfTheLoadedVolumeIsAnnouncedOnce)
{
    Init(UDO, {1, 1, 0, 0, true});
    Add({1, 31, REC, 1, 1});
    EXPECT_EQ(Pass(), "NO_ACTION");
    // The request stays queued and the drive does not change, so the silence from here on comes
    // from the throttle alone.
    EXPECT_EQ(Pass(), "");
    EXPECT_EQ(Pass(), "");
}

// Traced: the recall of the loaded volume announces NO_ACTION and mutes it. On the next pass the
// muted recall lets the walk reach the migration, whose open volume 1/2 needs medium 1 fetched;
// that alert lifts the mute. The third pass therefore stops at the recall again, and the fourth
// goes through to the migration.
TEST_F(ActionPasses, AnActionUnmutesNoAction)
{
    Init(UDO, {2, 1, 0, 0, true});
    Add({1, 31, REC, 2, 1});
    EXPECT_EQ(Pass(), "NO_ACTION");
    Add({2, 32, MIG, 0, 0});
    EXPECT_EQ(Pass(), "RETURN_MEDIUM");
    EXPECT_EQ(Pass(), "NO_ACTION");
    EXPECT_EQ(Pass(), "RETURN_MEDIUM");
}

// The throttle covers NO_ACTION only: an alert that asks the operator for a medium comes again on
// each pass while the request waits.
TEST_F(ActionPasses, ActionsRepeatOnEveryPass)
{
    Init(ODA, {1, 1, 0, 0, true});
    Add({1, 51, REC, 3, 1});
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Pass(), "RETURN_MEDIUM");
    }
}

TEST_F(ActionPasses, EmptyDriveListWarnsOnEveryPass)
{
    Init(UDO, c_noDriveList);
    Add({1, 51, REC, 3, 1});
    for (int i = 0; i < 2; ++i)
    {
        log_ErrorCapture err;
        EXPECT_EQ(Pass(), "NO_ACTION");
        EXPECT_TRUE(err.Contains("No drive configured! Ending!"));
    }
}

TEST_F(ActionPasses, InvalidDriveInformationIsSilent)
{
    Init(UDO, {1, 1, 0, 0, false});
    Add({1, 51, REC, 3, 1});
    log_ErrorCapture err;
    EXPECT_EQ(Pass(), "");
    EXPECT_TRUE(err.Lines().empty());
}

TEST_F(ActionPasses, NoOpenVolumeIsOnlyADebugLine)
{
    // The volume records exist but all are full, which gives a debug line. The table row without
    // any volume records expects the same text on the error stream.
    Init(UDO, {2, 1, 0, 0, true}, cat_NO_OPEN);
    Add({1, 71, MIG, 0, 0});
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_DETAIL);
    EXPECT_EQ(Pass(), "");
    EXPECT_TRUE(err.Lines().empty());
    EXPECT_TRUE(dbg.Contains("No open volumes found!"));
}

// A read that fails: the phase's text on the error stream, no alert, the queue untouched.
TEST_F(ActionPasses, FailuresEndTheStepWithThePhasesText)
{
    // One failing read. Request and drive are chosen so that the step gets as far as that read:
    // for example, INIT of medium 6 with volume 0 has to look up the last closed medium and the
    // last sequence number.
    struct FailCase
    {
        Req req;
        Drive drive;
        const char* read;
        // True picks failOwn, false failOther. The same read can end in different texts:
        // SelectMediumVol gives the RECALL queue text when true and the unhandled exception text
        // when false, while SelectAllMediumVol gives one text for both.
        bool own;
        const char* text;
    };
    // Reading the loaded medium by key belongs to the drive information, so its failure gives a
    // drive text whether the waiting request is a recall or a backup. The volume read for a recall
    // and the medium read for INIT or MIGRATION give the text of their own phase.
    const FailCase cases[] = {
        {{1, 1, REC, 3, 1},
         {1, 1, 0, 0, true},
         "GetDriveHWInfo",
         true,
         "Failed to get drive HW info: "},
        {{1, 1, REC, 3, 1},
         {1, 1, 0, 0, true},
         "SelectMediumByKey",
         false,
         "Caught unhandled exception, while getting drive info!"},
        {{1, 1, REC, 3, 1},
         {1, 1, 0, 0, true},
         "SelectMediumVol",
         true,
         "Failed to process RECALL job queue: "},
        {{1, 1, REC, 3, 1},
         {1, 1, 0, 0, true},
         "SelectMediumVol",
         false,
         "Caught unhandled exception, while sending notification for regular recall!"},
        {{1, 1, INI, 6, 0},
         {1, 1, 0, 0, true},
         "SelectMedium",
         true,
         "Failed to process INIT job queue: "},
        {{1, 1, INI, 6, 0},
         {1, 1, 0, 0, true},
         "SelectMedium",
         false,
         "Caught unhandled exception, while sending init notification!"},
        {{1, 1, INI, 6, 0},
         {1, 1, 0, 0, true},
         "SelectAllMedia",
         true,
         "Failed to retrieve last closed medium volume! "},
        {{1, 1, INI, 6, 0},
         {1, 1, 0, 0, true},
         "GetLastMedSeqNum",
         true,
         "Caught exception while trying to retrieve lastMedSeqNum: "},
        {{1, 1, MIG, 0, 0},
         {2, 1, 0, 0, true},
         "SelectAllMediumVol",
         true,
         "Failed to get media volume list!"},
        {{1, 1, MIG, 0, 0},
         {2, 1, 0, 0, true},
         "SelectAllMediumVol",
         false,
         "Failed to get media volume list!"},
        {{1, 1, MIG, 0, 0},
         {2, 1, 0, 0, true},
         "SelectMedium",
         true,
         "Failed to process MIGRATION job queue: "},
        {{1, 1, BCK, 1, 2},
         {1, 1, 0, 0, true},
         "SelectMediumByKey",
         true,
         "Failed to get drive HW info: "},
    };
    for (const FailCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.read) + " / " + c.text);
        // A new host for each case, so a read marked as failing does not fail in the next one.
        rm_TestHost host;
        g_cmn.envVar.isKVL = false;
        Build(host, UDO, cat_BASE);
        SetDrive(host, c.drive);
        (c.own ? host.failOwn : host.failOther).insert(c.read);
        rm_Queue q(&host);
        rm_QueueTest::Put(q, 1, Request(host, c.req));
        tlx_Alert::AlertCapture cap;
        log_ErrorCapture err;
        rm_QueueTest::RequiredAction(q);
        EXPECT_EQ(cap.Count(), 0u);
        EXPECT_TRUE(err.Contains(c.text));
        EXPECT_EQ(q.Size(), 1u);
    }
}

TEST_F(ActionPasses, UnknownBarcodeGivesOneErrorLinePerPass)
{
    Init(UDO, {1, 1, 0, 0, true});
    rm_JobParams j = rm_TestRequest(5, tlx::job_INIT, "part1");
    // Put directly and not through Add, which sets the barcode from a medium key. No medium of
    // Build has this barcode, so the lookup fails on each pass and no alert is raised.
    j.m_resources.at(0).barcode = "NOSUCH01U1";
    rm_QueueTest::Put(m_q, 1, j);
    for (int i = 0; i < 2; ++i)
    {
        log_ErrorCapture err;
        EXPECT_EQ(Pass(), "");
        EXPECT_TRUE(err.Contains("Failed to process INIT job queue: "));
    }
}

// The drive information never becomes ready: every pass skips the step at once and the queue
// lock is free again for requests arriving meanwhile.
TEST_F(ActionPasses, DriveInformationNeverReadySkipsThePass)
{
    Init(UDO, {1, 1, 0, 0, true});
    // The drive list itself is filled and valid, so the skip comes from this switch alone.
    m_host.drivesConfigured = false;
    Add({1, 51, REC, 3, 1});
    log_ErrorCapture err;
    log_DebugCapture dbg(dbg_DETAIL);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Pass(), "");
        Add({2 + i, 52u + static_cast<uint64_t>(i), REC, 3, 1});
    }
    EXPECT_TRUE(err.Lines().empty());
    EXPECT_TRUE(dbg.Contains("operator step skipped for this pass"));
    EXPECT_EQ(m_q.GetAllJobs().size(), 4u);
    m_host.drivesConfigured = true;
    // The skipped passes leave nothing behind: once the drives are ready, the recall of medium 3
    // with medium 1 loaded asks for it at once.
    EXPECT_EQ(Pass(), "RETURN_MEDIUM");
}

} // namespace
