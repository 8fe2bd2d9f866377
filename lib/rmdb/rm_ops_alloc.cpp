// Allocation, release, copy status and host queries; the rules live in rm_alloc.
#include <algorithm>
#include <ctime>
#include <sstream>

#include "cmn_global.h"
#include "log.h"
#include "rm_alloc.h"
#include "rm_map.h"
#include "rmdb.h"

using namespace rm_alloc;

namespace
{

// Callers read table[0] straight after this check, so they rely on the raise to leave them: an
// empty table would have no first record, and a longer one would keep records that nobody grants.
void OneRecord(const rm_ResourceTable_t& a_table)
{
    if (a_table.size() != 1)
    {
        rmdb_RaiseError(ie_DATA_CORRUPTION, "Expected one resource in allocation table, but got " +
                                                std::to_string(a_table.size()) + ".");
    }
}

// Grants the record's medium a drive; false (with the reason traced) when it cannot now.
bool GrantMedium(rm_SqlDB& a_db, const rm_GrantHolder_t& a_holder, const rm_LibKeys_t& a_keys,
                 bool a_loadedOnly, bool a_includeUnusable, rm_Resource_t& a_res, Reason& a_why)
{
    // The order is lookup, check, drive choice and only then Grant, so on each false return Grant
    // has not been called for this record and the caller can go on to another one.
    std::optional<Medium> m = MediumOf(a_db, a_res);
    if (!m)
    {
        a_why = r_UNKNOWN;
        return false;
    }
    a_why = Check(*m, a_includeUnusable);
    if (a_why != r_OK)
    {
        return false;
    }
    // a_why is r_OK here and is handed on so that ChooseDrive can put its own reason there when it
    // finds no drive.
    std::optional<Drive> d = ChooseDrive(a_db, a_keys, *m, a_loadedOnly, a_why);
    if (!d)
    {
        return false;
    }
    Grant(a_db, a_holder, a_res, &*m, *d);
    return true;
}

// A released drive or medium (a_column of both tables) is held by no grant and no agent row.
void ReleaseHeld(rm_SqlDB& a_db, const char* a_column, int64_t a_key)
{
    // Zero is the stored value for "nothing held", so a missing key has nothing to clear and both
    // updates are saved.
    if (a_key <= 0)
    {
        return;
    }
    for (const char* table : {"res_grant", "agent_daemon"})
    {
        // The column name is joined into the text because an SQL parameter can stand only for a
        // value, not for an identifier. The callers pass the literals "drive_key" and
        // "medium_key"; keep it so, as the text is not quoted.
        const std::string sql = std::string("UPDATE ") + table + " SET " + a_column +
                                " = 0 WHERE " + a_column + " = :k";
        // No job is named in the condition, so the key is cleared from the rows of whichever job
        // holds it. EndJobGrantRows is the narrower form for one job's resource.
        rm_Stmt(a_db, sql.c_str()).Bind(":k", a_key).Run();
    }
}

const char* ReasonText(Reason a_r)
{
    switch (a_r)
    {
    case r_OK:
        return "ok";
    case r_UNKNOWN:
        return "medium unknown";
    case r_OFFLINE:
        return "medium offline";
    case r_UNUSABLE:
        return "medium unusable";
    case r_BUSY:
        return "medium in use";
    case r_NO_DRIVE:
        return "no free drive";
    }
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point out a new Reason; this line only serves values without a case.
    return "?";
}

} // namespace

// Works in two passes. The first only probes each copy, counts the known and offline media and
// builds the order of trial; the second grants the first copy that can be had and stops, so at
// most one record is granted. If copies are merely busy or lack a drive, it returns without an
// error and with no record granted.
void dbo_AllocateRecall::Run(rm_SqlDB& a_db)
{
    log_FUNC_CLS_m(dbo_AllocateRecall, Run);
    const rm_GrantHolder_t& holder = Arg<0>();
    const rm_LibKeys_t& keys = Arg<1>();
    bool loadedOnly = Arg<2>();
    bool includeUnusable = Arg<3>();
    rm_ResourceTable_t& table = Arg<4>();
    uint32_t& countLoadedOK = Arg<5>();
    countLoadedOK = 0;
    // Loaded first: a copy whose medium already sits in a free reserved drive wins.
    size_t known = 0, offline = 0;
    std::vector<size_t> order;
    for (size_t i = 0; i < table.size(); ++i)
    {
        // Cloud copies need no medium, so they enter neither the order nor the count of known
        // media. A table holding nothing else therefore ends in ie_NO_RESOURCE_FOUND below.
        if (table[i].cloudVolKey > 0)
        {
            continue;
        }
        std::optional<Medium> m = MediumOf(a_db, table[i]);
        // A copy on an unknown medium is dropped from the order and not counted, so it cannot hide
        // that all the remaining media are offline.
        if (!m)
        {
            continue;
        }
        ++known;
        Reason why = Check(*m, includeUnusable);
        if (why == r_OFFLINE)
        {
            ++offline;
        }
        Reason dr;
        // A driveKey other than 0 means that the medium sits in a drive. The argument true asks
        // for that loaded drive only, and the result is just a probe: GrantMedium chooses the
        // drive again in the second pass.
        if (why == r_OK && m->driveKey != 0 && ChooseDrive(a_db, keys, *m, true, dr))
        {
            ++countLoadedOK;
            // Each loaded copy goes to the very front, so loaded copies are tried in reverse table
            // order and the others in table order. With copies 0 to 3, of which 1 and 3 are
            // loaded, the order grows as 0; 1 0; 1 0 2; 3 1 0 2.
            order.insert(order.begin(), i);
        }
        else
        {
            order.push_back(i);
        }
    }
    for (size_t i : order)
    {
        Reason why;
        if (GrantMedium(a_db, holder, keys, loadedOnly, includeUnusable, table[i], why))
        {
            log_DBG_m(dbg_NORM, "Recall copy " << i << " granted: medium " << table[i].barcode
                                               << " drive " << table[i].driveKey);
            return;
        }
        log_DBG_m(dbg_NORM, "Recall copy " << i << " passed over: " << ReasonText(why));
    }
    // Only now is it clear that no copy was granted. An error is raised just for the two states
    // that waiting for a drive or medium would not change; other reasons have already been traced.
    if (known == 0)
    {
        rmdb_RaiseError(ie_NO_RESOURCE_FOUND, "No copy of the recall is on a known medium.");
    }
    // known is above 0 here, so equal counts mean that each known medium is offline. With 2 known
    // and 1 offline the function returns quietly.
    if (offline == known)
    {
        rmdb_RaiseError(ie_RESOURCE_OFFLINE, "All media of the recall are offline.");
    }
}

// Applies the offline rule of dbo_AllocateRecall ahead of an allocation: it reads the media,
// grants nothing and raises only when no known medium of the request is online.
void dbo_OfflineResCheck::Run(rm_SqlDB& a_db)
{
    size_t known = 0, offline = 0;
    for (const rm_Resource_t& r : Arg<0>())
    {
        if (r.cloudVolKey > 0)
        {
            continue;
        }
        if (std::optional<Medium> m = MediumOf(a_db, r))
        {
            ++known;
            offline += IsOffline(*m) ? 1 : 0;
        }
    }
    // For an empty list, or one with only cloud or unknown media, both counters are 0 and so
    // equal; the test known > 0 keeps such a request from being reported as offline.
    if (known > 0 && offline == known)
    {
        rmdb_RaiseError(ie_RESOURCE_OFFLINE, "The media of the request are offline.");
    }
}

// Looks for a medium in two stages: first the open media of the pool, then a scratch medium that
// is moved into the pool. aborted is set only for an offline pool and allocatedFree only when a
// scratch medium was taken. If both stay false and the record is not granted, nothing can be used
// now, and that is no error.
void dbo_AllocateMigration::Run(rm_SqlDB& a_db)
{
    log_FUNC_CLS_m(dbo_AllocateMigration, Run);
    const rm_GrantHolder_t& holder = Arg<0>();
    const rm_LibKeys_t& keys = Arg<1>();
    bool loadedOnly = Arg<2>();
    bool singleOpenVol = Arg<3>();
    bool poolOffline = Arg<4>();
    rm_ResourceTable_t& table = Arg<5>();
    bool& aborted = Arg<6>();
    bool& allocatedFree = Arg<7>();
    OneRecord(table);
    rm_Resource_t& res = table[0];
    aborted = false;
    allocatedFree = false;

    int64_t poolKey = 0, poolType = 0, poolStatus = 0, family = 0;
    {
        // The pool key counts only when the record has no UUID, so a UUID that matches no pool
        // raises not found instead of falling back to the key.
        rm_Stmt st(a_db, "SELECT pool_key, pool_type, status, media_family FROM media_pool "
                         "WHERE uuid = :u OR (:u = '' AND pool_key = :k)");
        st.Bind(":u", res.poolUUID).Bind(":k", res.poolKey);
        if (!st.Step())
        {
            rmdb_RaiseNotFound("Media pool '" + res.poolUUID + "' not found");
        }
        poolKey = st.Int(0);
        poolType = st.Int(1);
        poolStatus = st.Int(2);
        family = st.Int(3);
    }
    // Either source is enough: the caller's own verdict in poolOffline or the offline bit stored
    // with the pool.
    if (poolOffline || (poolStatus & pst_OFFLINE) != 0)
    {
        log_DBG_m(dbg_NORM, "Migration to pool " << res.poolUUID << " aborted: pool offline");
        aborted = true;
        return;
    }
    // Open media of the pool first (lowest key, loaded ones before), with a volume not full.
    std::vector<int64_t> open;
    {
        // (drive_key IS NULL) is 0 for a loaded medium and 1 for one without a drive, so the
        // ascending sort puts loaded media first and orders each group by key.
        rm_Stmt st(a_db, "SELECT medium_key FROM medium WHERE pool_key = :p AND (status & :o) != 0 "
                         "AND (status & :closed) = 0 ORDER BY (drive_key IS NULL), medium_key");
        st.Bind(":p", poolKey).Bind(":o", rmdb_MEDIUM_OPEN).Bind(":closed", rmdb_MEDIUM_CLOSED);
        while (st.Step())
        {
            open.push_back(st.Int(0));
        }
    }
    for (int64_t key : open)
    {
        std::optional<Medium> m = MediumByKey(a_db, key);
        // OpenVolume gives 0 when the medium has no volume left to write; such a medium gets no
        // drive, even if Check finds nothing against it.
        int64_t vol = OpenVolume(a_db, key);
        Reason why = Check(*m, false);
        Reason dr = r_OK;
        std::optional<Drive> d;
        if (why == r_OK && vol != 0)
        {
            d = ChooseDrive(a_db, keys, *m, loadedOnly, dr);
        }
        if (d)
        {
            res.medVolNr = static_cast<uint32_t>(vol);
            Grant(a_db, holder, res, &*m, *d);
            return;
        }
        log_DBG_m(dbg_NORM, "Open medium " << m->barcode << " passed over: "
                                           << (vol == 0 ? "all volumes full"
                                                        : ReasonText(why != r_OK ? why : dr)));
        // A medium whose volumes are all full does not count as the pool's open volume, so the
        // search goes on past it. With open media 5 (full) and 8 (busy), 5 is passed over and 8
        // ends the request, without a look at later open media or at scratch.
        if (singleOpenVol && vol != 0)
        {
            // One open volume per pool: wait for it rather than open another medium.
            return;
        }
    }
    int64_t scratchType = ScratchTypeFor(poolType);
    // Zero means that this pool type has no scratch type to draw from, so the request ends without
    // a grant.
    if (scratchType == 0)
    {
        return;
    }
    // A pool with media family 0 takes scratch media of any family; otherwise the families must be
    // equal. The three bits in :bad form one mask, and a single one of them rules the medium out.
    rm_Stmt st(a_db,
               "SELECT m.medium_key FROM medium m JOIN media_pool p ON p.pool_key = m.pool_key "
               "WHERE p.pool_type = :t AND (p.media_family = :f OR :f = 0) "
               "AND (m.status & :bad) = 0 ORDER BY (m.drive_key IS NULL), m.medium_key");
    st.Bind(":t", scratchType).Bind(":f", family);
    st.Bind(":bad", rmdb_MEDIUM_IN_USE | rmdb_MEDIUM_UNUSABLE | rmdb_MEDIUM_CLOSED);
    // The keys are gathered before the loop because the update below changes pool_key and status,
    // the very columns that this query selects by.
    std::vector<int64_t> scratch;
    while (st.Step())
    {
        scratch.push_back(st.Int(0));
    }
    for (int64_t key : scratch)
    {
        std::optional<Medium> m = MediumByKey(a_db, key);
        // The query filtered by status bits alone; Check also covers the other reasons, such as an
        // offline medium.
        Reason why = Check(*m, false);
        if (why != r_OK)
        {
            continue;
        }
        Reason dr;
        // The drive is chosen before the medium is moved, so a scratch medium that no drive can
        // take stays in its scratch pool.
        std::optional<Drive> d = ChooseDrive(a_db, keys, *m, loadedOnly, dr);
        if (!d)
        {
            continue;
        }
        // The scratch medium joins the pool, open for writing.
        rm_Stmt(a_db, "UPDATE medium SET pool_key = :p, status = status | :o WHERE medium_key = :k")
            .Bind(":p", poolKey)
            .Bind(":o", rmdb_MEDIUM_OPEN)
            .Bind(":k", key)
            .Run();
        int64_t vol = OpenVolume(a_db, key);
        // A medium for which no open volume is reported starts with volume 1; a reported number is
        // kept as it is.
        res.medVolNr = static_cast<uint32_t>(vol == 0 ? 1 : vol);
        Grant(a_db, holder, res, &*m, *d);
        allocatedFree = true;
        return;
    }
    log_DBG_m(dbg_NORM, "Migration to pool " << res.poolUUID
                                             << ": no open or scratch medium can be used now");
}

namespace
{

// Shared by admin and maintenance requests. A record that names no medium gets any free drive,
// otherwise its medium is granted. Finding nothing free is not an error: the record just stays
// ungranted, and only a medium that is not known raises one.
void AllocateOne(rm_SqlDB& a_db, const rm_GrantHolder_t& a_holder, const rm_LibKeys_t& a_keys,
                 bool a_loadedOnly, rm_ResourceTable_t& a_table)
{
    OneRecord(a_table);
    rm_Resource_t& res = a_table[0];
    if (res.mediumKey <= 0 && res.barcode.empty())
    {
        if (std::optional<Drive> d = AnyFreeDrive(a_db, a_keys))
        {
            // The null medium tells Grant that this grant consists of a drive alone.
            Grant(a_db, a_holder, res, nullptr, *d);
        }
        return;
    }
    Reason why;
    // The argument true lets these requests have unusable media as well, which
    // dbo_AllocateMigration refuses by passing false to Check.
    if (!GrantMedium(a_db, a_holder, a_keys, a_loadedOnly, true, res, why) && why == r_UNKNOWN)
    {
        rmdb_RaiseError(ie_NO_RESOURCE_FOUND, "Medium of the request not found.");
    }
}

} // namespace

void dbo_AllocateAdmin::Run(rm_SqlDB& a_db)
{
    AllocateOne(a_db, Arg<0>(), Arg<1>(), Arg<2>(), Arg<3>());
}

void dbo_AllocateMaint::Run(rm_SqlDB& a_db)
{
    // The false means that maintenance does not insist on a loaded medium, whereas admin requests
    // leave this to their caller.
    AllocateOne(a_db, Arg<0>(), Arg<1>(), false, Arg<2>());
}

void dbo_AllocateMagFill::Run(rm_SqlDB& a_db)
{
    // Filling a magazine moves media only: the record gets its library and no drive.
    rm_ResourceTable_t& table = Arg<0>();
    OneRecord(table);
    rm_Resource_t& res = table[0];
    // The library is optional: without a name the host stays as the caller sent it and the record
    // is still marked as allocated. A name that is given must exist.
    if (!res.libraryName.empty())
    {
        rm_Stmt st(a_db, "SELECT host FROM library WHERE name = :n");
        st.Bind(":n", res.libraryName);
        if (!st.Step())
        {
            rmdb_RaiseNotFound("Library '" + res.libraryName + "' not found");
        }
        res.libraryHost = st.Text(0);
    }
    res.resAllocated = true;
}

void dbo_AllocateInventory::Run(rm_SqlDB& a_db)
{
    rm_ResourceTable_t& table = Arg<1>();
    OneRecord(table);
    rm_Resource_t& res = table[0];
    // The library comes by name, but the drive search works on keys, so the name is resolved
    // first.
    int64_t lib = rm_map::Resolve(
        a_db, rm_map::RefLookup{"SELECT library_key FROM library WHERE name = :v", "Library"},
        res.libraryName);
    // The list with a single key limits the search to this library. If no drive is free there, the
    // record stays ungranted and no error is raised.
    if (std::optional<Drive> d = AnyFreeDrive(a_db, rm_LibKeys_t{static_cast<int32_t>(lib)}))
    {
        Grant(a_db, Arg<0>(), res, nullptr, *d);
    }
}

namespace
{

// The medium a released record names: its key, else the key of its barcode (0: none).
int64_t ReleasedMedium(rm_SqlDB& a_db, const tlx::i_Resource_t& a_r)
{
    if (a_r.mediumKey > 0)
    {
        return a_r.mediumKey;
    }
    const std::string bc = rm_map::Str(a_r.barcode);
    if (bc.empty())
    {
        return 0;
    }
    rm_Stmt st(a_db, "SELECT medium_key FROM medium WHERE barcode = :bc");
    st.Bind(":bc", bc);
    // An unknown barcode gives 0 too, which the callers treat as "no medium", so a release does
    // not fail because of it.
    return st.Step() ? st.Int(0) : 0;
}

// Release clears the in-use marks of the drive and medium, for used and unused grants alike.
void ReleaseOne(rm_SqlDB& a_db, const tlx::i_Resource_t& a_r, int64_t a_medium)
{
    // The drive and the medium are handled independently, so a record naming just one of them is
    // released as far as it goes, and one naming neither changes nothing.
    if (a_r.driveKey > 0)
    {
        // The inverted mask clears only the in-use bit and keeps the other states: with a mask of
        // 4, a status of 5 becomes 1.
        rm_Stmt(a_db, "UPDATE drive SET status = status & ~:b WHERE drive_key = :k")
            .Bind(":b", dst_IN_USE)
            .Bind(":k", a_r.driveKey)
            .Run();
        ReleaseHeld(a_db, "drive_key", a_r.driveKey);
    }
    const std::string bc = rm_map::Str(a_r.barcode);
    if (a_r.mediumKey > 0 || !bc.empty())
    {
        // The barcode is compared only when the key is 0, so a record that carries both is matched
        // by its key alone.
        rm_Stmt(a_db, "UPDATE medium SET status = status & ~:b WHERE medium_key = :k OR (:k = "
                      "0 AND barcode = :bc)")
            .Bind(":b", rmdb_MEDIUM_IN_USE)
            .Bind(":k", a_r.mediumKey)
            .Bind(":bc", bc)
            .Run();
        // The record may name its medium by barcode only, while the grant and agent rows are
        // searched by key; hence the key that ReleasedMedium found is used here.
        ReleaseHeld(a_db, "medium_key", a_medium);
    }
}

// The job's own grant rows of a drive and medium an agent still holds end; the in-use marks and
// the agent's row stay.
void EndJobGrantRows(rm_SqlDB& a_db, int64_t a_job, uint32_t a_resNum, int64_t a_drive,
                     int64_t a_medium)
{
    // Each key is matched by itself, so a row that holds only the drive or only the medium is
    // ended as well. The rows are zeroed, not deleted; DeleteEmptyGrants removes those with
    // nothing left in them.
    for (const auto& [column, key] :
         {std::pair<const char*, int64_t>{"drive_key", a_drive}, {"medium_key", a_medium}})
    {
        if (key <= 0)
        {
            continue;
        }
        // The job and the resource number in the condition protect rows of other jobs, and other
        // resources of the same job, that name the same key.
        const std::string sql = std::string("UPDATE res_grant SET ") + column + " = 0 WHERE " +
                                column + " = :k AND job_id = :j AND res_num = :r";
        rm_Stmt(a_db, sql.c_str()).Bind(":k", key).Bind(":j", a_job).Bind(":r", a_resNum).Run();
    }
}

void DeleteEmptyGrants(rm_SqlDB& a_db)
{
    // A row lives as long as one of its three keys is set, so this has to run after the keys have
    // been zeroed.
    rm_Stmt(a_db, "DELETE FROM res_grant WHERE drive_key = 0 AND medium_key = 0 AND "
                  "cloud_vol_key = 0")
        .Run();
}

// How long the end mark of a job's release is kept (s), counted from the release or from the
// latest start-up (dbo_NewRunGrantEnds): far beyond any retry of that release.
const int64_t c_endMarkLife = 86400;

// The release of a cloud volume's grant by its job: ends the oldest grant row of that job
// resource and cloud volume and leaves its end mark in the same transaction. False when the job
// holds no such grant and an end mark of an earlier run names it: given back before the restart,
// the mark becomes this run's. A second release on one run is no retry and is counted as before.
bool EndCloudGrant(rm_SqlDB& a_db, int64_t a_job, const tlx::i_Resource_t& a_r, int64_t a_now)
{
    // The statements below use the same three parameter names, so that grant, mark and new mark
    // are sure to mean the same job resource and cloud volume.
    const auto bind = [&](rm_Stmt& st)
    { st.Bind(":j", a_job).Bind(":r", a_r.resNum).Bind(":c", a_r.cloudVolKey); };
    // One row is ended per release: a job that holds the same cloud volume twice under one
    // resource number has to release it twice.
    const int64_t grant =
        rm_map::Scalar(a_db,
                       "SELECT grant_id FROM res_grant WHERE job_id = :j AND res_num = :r AND "
                       "cloud_vol_key = :c ORDER BY grant_id LIMIT 1",
                       bind);
    if (grant != 0)
    {
        rm_Stmt(a_db, "DELETE FROM res_grant WHERE grant_id = :g").Bind(":g", grant).Run();
        // Older marks of the same resource go first, so one mark remains and it belongs to this
        // run; a leftover with this_run = 0 could make a later release look like a repeat.
        rm_Stmt del(a_db, "DELETE FROM res_grant_end WHERE job_id = :j AND res_num = :r AND "
                          "cloud_vol_key = :c");
        bind(del);
        del.Run();
        rm_Stmt ins(a_db, "INSERT INTO res_grant_end(job_id, res_num, cloud_vol_key, this_run, "
                          "ended_at) VALUES (:j, :r, :c, 1, :t)");
        bind(ins);
        ins.Bind(":t", a_now).Run();
        return true;
    }
    const int64_t mark = rm_map::Scalar(
        a_db,
        "SELECT end_id FROM res_grant_end WHERE job_id = :j AND res_num = :r AND cloud_vol_key = "
        ":c AND this_run = 0 ORDER BY end_id DESC LIMIT 1",
        bind);
    // With neither a grant nor a mark of an earlier run the answer is still true; false is kept
    // for a proven repeat.
    if (mark == 0)
    {
        return true;
    }
    // After this the mark no longer matches this_run = 0: the first repeat returns false, and
    // another one in the same run returns true.
    rm_Stmt(a_db, "UPDATE res_grant_end SET this_run = 1, ended_at = :t WHERE end_id = :e")
        .Bind(":t", a_now)
        .Bind(":e", mark)
        .Run();
    return false;
}

} // namespace

// Releases without regard to a job: end marks are neither read nor written, and whoever holds the
// drive or medium loses it. Empty rows are deleted after the loop, since two entries of the list
// may each clear one half of the same row.
void dbo_ReleaseResources::Run(rm_SqlDB& a_db)
{
    const tlx::i_ResourceList_t& list = Arg<1>();
    for (CORBA::ULong i = 0; i < list.length(); ++i)
    {
        ReleaseOne(a_db, list[i], ReleasedMedium(a_db, list[i]));
    }
    DeleteEmptyGrants(a_db);
}

// Each entry takes one of four ways: a cloud volume, a plain release without job or keys, a repeat
// of a release from an earlier run, or a normal release that leaves an end mark. earlier returns
// the list indexes of the repeats; agentHeld names the indexes whose drive and medium an agent
// still has.
void dbo_ReleaseJobResources::Run(rm_SqlDB& a_db)
{
    const int64_t job = static_cast<int64_t>(Arg<0>());
    const tlx::i_ResourceList_t& list = Arg<2>();
    std::vector<uint32_t>& earlier = Arg<3>();
    const std::vector<uint32_t>& agentHeld = Arg<4>();
    earlier.clear();
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (CORBA::ULong i = 0; i < list.length(); ++i)
    {
        const tlx::i_Resource_t& r = list[i];
        const int64_t drive = r.driveKey > 0 ? r.driveKey : 0;
        const int64_t medium = ReleasedMedium(a_db, r);
        if (job != 0 && r.cloudVolKey > 0)
        {
            // This does nothing for an entry with neither drive nor medium; the cloud grant itself
            // is ended only by EndCloudGrant.
            ReleaseOne(a_db, r, medium);
            if (!EndCloudGrant(a_db, job, r, now))
            {
                earlier.push_back(i);
            }
            continue;
        }
        // Without a job, or without any key, there is nothing an end mark could be filed under, so
        // the entry is released as in dbo_ReleaseResources.
        if (job == 0 || (drive == 0 && medium == 0))
        {
            ReleaseOne(a_db, r, medium);
            continue;
        }
        const auto bind = [&](rm_Stmt& st)
        { st.Bind(":j", job).Bind(":r", r.resNum).Bind(":d", drive).Bind(":m", medium); };
        // Given back by this job in an earlier run and not granted to it again since: the
        // release of that run stands, whatever the drive and medium have become since.
        const int64_t exact = rm_map::Scalar(
            a_db,
            "SELECT COUNT(*) FROM res_grant WHERE job_id = :j AND res_num = :r AND drive_key = :d "
            "AND medium_key = :m",
            bind);
        // A live grant of exactly this drive and medium shows that the job was given them again,
        // so an old mark must not turn this release into a repeat.
        const int64_t mark =
            exact != 0 ? 0
                       : rm_map::Scalar(a_db,
                                        "SELECT end_id FROM res_grant_end WHERE job_id = :j AND "
                                        "res_num = :r AND drive_key = :d AND medium_key = :m AND "
                                        "this_run = 0 ORDER BY end_id DESC LIMIT 1",
                                        bind);
        if (mark != 0)
        {
            // ReleaseOne is not called on this path: the drive or medium may belong to another job
            // by now, and clearing its in-use bit and grant rows would take it away from that job.
            earlier.push_back(i);
            rm_Stmt(a_db, "UPDATE res_grant_end SET this_run = 1, ended_at = :t WHERE end_id = :e")
                .Bind(":t", now)
                .Bind(":e", mark)
                .Run();
            // An agent adopted by the restart with what its job had given back lets it go.
            rm_Stmt st(a_db, "UPDATE agent_daemon SET drive_key = 0, medium_key = 0 WHERE job_id "
                             "= :j AND res_num = :r AND drive_key = :d AND medium_key = :m");
            bind(st);
            st.Run();
            DropAgentHold(a_db, drive, medium);
            continue;
        }
        // Has to be read before the rows are ended, as nothing would match afterwards. One shared
        // key is enough here, unlike in the exact count. The tests :d > 0 and :m > 0 stop a
        // missing key from matching: for drive 7 and no medium, a row with drive 7 counts, but one
        // with drive 9 and medium 0 does not.
        const int64_t held = rm_map::Scalar(
            a_db,
            "SELECT COUNT(*) FROM res_grant WHERE job_id = :j AND res_num = :r AND ((:d > 0 AND "
            "drive_key = :d) OR (:m > 0 AND medium_key = :m))",
            bind);
        if (std::find(agentHeld.begin(), agentHeld.end(), i) != agentHeld.end())
        {
            // Only the job's claim ends; the in-use bits stay set because the agent still occupies
            // the drive and medium.
            EndJobGrantRows(a_db, job, r.resNum, drive, medium);
        }
        else
        {
            ReleaseOne(a_db, r, medium);
        }
        // A mark is left only if the job really held something; otherwise a release of something
        // never granted could be taken for a repeat after the next start-up.
        if (held != 0)
        {
            rm_Stmt del(a_db, "DELETE FROM res_grant_end WHERE job_id = :j AND res_num = :r AND "
                              "drive_key = :d AND medium_key = :m");
            bind(del);
            del.Run();
            rm_Stmt ins(a_db, "INSERT INTO res_grant_end(job_id, res_num, drive_key, medium_key, "
                              "this_run, ended_at) VALUES (:j, :r, :d, :m, 1, :t)");
            bind(ins);
            ins.Bind(":t", now).Run();
        }
    }
    DeleteEmptyGrants(a_db);
    // Marks written or renewed above carry the time now and so survive. At time 200000, those that
    // ended before 113600 are deleted.
    rm_Stmt(a_db, "DELETE FROM res_grant_end WHERE ended_at < :old")
        .Bind(":old", now - c_endMarkLife)
        .Run();
}

// Touches only the in-use bit of the media; grant and agent rows stay as they are, unlike in
// ReleaseOne. A library without such slots changes nothing and raises no error.
void dbo_ReleaseMagazineResources::Run(rm_SqlDB& a_db)
{
    // The media in the import/export slots of the library are given back.
    rm_Stmt(a_db, "UPDATE medium SET status = status & ~:b WHERE slot_key IN "
                  "(SELECT slot_key FROM slot_v WHERE library_name = :l AND slot_type = 3)")
        .Bind(":b", rmdb_MEDIUM_IN_USE)
        .Bind(":l", Arg<0>())
        .Run();
}

void dbo_GetCopyStatus::Run(rm_SqlDB& a_db)
{
    // Bits: 0x1 a part lies on an offline medium, 0x2 on an unusable one, 0x4 a part's medium
    // or volume is unknown (also for an empty list). 0: every part can be read now.
    uint32_t status = Arg<0>().empty() ? 0x4u : 0u;
    for (const rm_MediumPos_t& p : Arg<0>())
    {
        std::optional<Medium> m = MediumByKey(a_db, p.mediumKey);
        int64_t vols = rm_map::Scalar(
            a_db, "SELECT COUNT(*) FROM medium_vol WHERE medium_key = :k AND vol_nr = :n",
            [&](rm_Stmt& st) { st.Bind(":k", p.mediumKey).Bind(":n", p.medVolNr); });
        // The rest of the loop reads *m, so an unknown medium has to leave here. A missing volume
        // leaves here too, and its part adds 0x4 alone even if the medium is offline.
        if (!m || vols == 0)
        {
            status |= 0x4;
            continue;
        }
        if (IsOffline(*m))
        {
            status |= 0x1;
        }
        if ((m->status & rmdb_MEDIUM_UNUSABLE) != 0)
        {
            status |= 0x2;
        }
    }
    // The bits add up over all parts: one part on an offline medium and another on an unknown one
    // give 0x5.
    Arg<1>() = status;
}

void dbo_GetHost::Run(rm_SqlDB& a_db)
{
    // Host rows name their drive by name while the caller has its key, hence the join. For a drive
    // with several hosts, the row with the lowest rowid is taken.
    rm_Stmt st(a_db, "SELECT h.host, h.drive_name, h.control_device FROM drive_host h JOIN drive d "
                     "ON d.name = h.drive_name WHERE d.drive_key = :k ORDER BY h.rowid LIMIT 1");
    st.Bind(":k", Arg<0>());
    if (!st.Step())
    {
        rmdb_RaiseNotFound("Host of drive with key " + std::to_string(Arg<0>()) + " not found");
    }
    tlx::i_DriveHost_t& h = Arg<1>();
    // A CORBA string member takes ownership of the char pointer assigned to it, so it needs a copy
    // of its own; the text's buffer ends with the temporary string.
    h.host = CORBA::string_dup(st.Text(0).c_str());
    h.driveName = CORBA::string_dup(st.Text(1).c_str());
    h.controlDevice = CORBA::string_dup(st.Text(2).c_str());
}

void dbo_SelectMediaOffline::Run(rm_SqlDB& a_db)
{
    const int64_t key = Arg<0>();
    const std::string& barcode = Arg<1>();
    std::vector<rm_MediumOffline_t>& out = Arg<2>();
    out.clear();
    // Only the columns the offline rule reads, so that the whole catalogue is read in one short
    // walk.
    std::string sql = "SELECT medium_key, barcode, status, COALESCE(library_key, 0), "
                      "COALESCE(drive_key, 0) FROM medium";
    // The key goes before the barcode, and with neither the whole table is read. The same choice
    // is made again for the binding below, and both must stay alike, or a parameter would be bound
    // that the statement lacks.
    if (key > 0)
    {
        sql += " WHERE medium_key = :k";
    }
    else if (!barcode.empty())
    {
        sql += " WHERE barcode = :b";
    }
    rm_Stmt st(a_db, sql.c_str());
    if (key > 0)
    {
        st.Bind(":k", key);
    }
    else if (!barcode.empty())
    {
        st.Bind(":b", barcode);
    }
    while (st.Step())
    {
        // The fields are filled by position, so the column order of the SELECT has to follow the
        // member order of rm_MediumOffline_t. A medium without library or drive gets 0 there.
        out.push_back({st.Int(0), st.Text(1), st.Int(2), st.Int(3), st.Int(4)});
    }
}

void dbo_SelectLibraryStates::Run(rm_SqlDB& a_db)
{
    std::vector<rm_LibraryState_t>& out = Arg<0>();
    out.clear();
    rm_Stmt st(a_db, "SELECT library_key, status FROM library");
    while (st.Step())
    {
        out.push_back({st.Int(0), st.Int(1)});
    }
}
