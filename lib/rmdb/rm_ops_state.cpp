// Status bits, volume use and drive availability. Every bit change is one statement
// (status | bits, status & ~bits), so concurrent changes never lose a bit.
#include "rm_maps.h"
#include "rmdb.h"

using namespace rm_map;

namespace
{

// "UPDATE <table> SET <set> WHERE <key> = :id" with :b bound to the bits.
void Bits(rm_SqlDB& a_db, const char* a_sql, const std::string& a_id, int64_t a_bits,
          const std::string& a_what)
{
    ChangeOrFail(
        a_db, a_sql, [&](rm_Stmt& st) { st.Bind(":id", a_id).Bind(":b", a_bits); },
        a_what + " " + Quoted(a_id));
}

// Serves statements that write fixed values: only :id is bound, so the SQL must hold no other
// placeholder.
void VolumeChange(rm_SqlDB& a_db, const char* a_sql, const std::string& a_volId)
{
    ChangeOrFail(
        a_db, a_sql, [&](rm_Stmt& st) { st.Bind(":id", a_volId); }, "Volume " + Quoted(a_volId));
}

// One bit of dst_UNAVAILABLE is enough to make a drive unavailable. dbo_CountDrivesAvailable
// repeats this test in SQL, so the two must change together.
bool Available(int64_t a_status)
{
    return (a_status & dst_UNAVAILABLE) == 0;
}

// Changes the drive's bits and tells whether its availability moved the way asked. The
// transaction holds the write lock, so the status read before the change is the one changed.
void DriveBits(rm_SqlDB& a_db, const char* a_sql, const std::string& a_name, uint32_t a_bits,
               bool a_becomesAvailable, bool& a_changed, int32_t& a_libKey)
{
    int64_t before = 0;
    {
        // The inner block ends the read statement before the update begins. COALESCE turns the
        // NULL of a drive in no library into key 0.
        rm_Stmt st(a_db, "SELECT status, COALESCE(library_key, 0) FROM drive WHERE name = :n");
        st.Bind(":n", a_name);
        if (!st.Step())
        {
            rmdb_RaiseNotFound("Drive " + Quoted(a_name) + " not found");
        }
        before = st.Int(0);
        // The library key is handed out even when the availability turns out not to have moved.
        a_libKey = static_cast<int32_t>(st.Int(1));
    }
    rm_Stmt st(a_db, a_sql);
    st.Bind(":id", a_name).Bind(":b", a_bits);
    // The SQL passed in must end in RETURNING with status as its first column, since the new value
    // is read from that row. Without a row the old status stands in, and no change is reported.
    int64_t after = st.Step() ? st.Int(0) : before;
    st.Run();
    // Only a crossing counts. Setting a bit on a drive that is already unavailable gives false,
    // and so does clearing one bit while another bit of dst_UNAVAILABLE is still set.
    a_changed = a_becomesAvailable ? (!Available(before) && Available(after))
                                   : (Available(before) && !Available(after));
}

} // namespace

void dbo_MediumStatusSet::Run(rm_SqlDB& a_db)
{
    Bits(a_db, "UPDATE medium SET status = status | :b WHERE barcode = :id", Arg<0>(), Arg<1>(),
         "Medium");
}

void dbo_MediumStatusClear::Run(rm_SqlDB& a_db)
{
    Bits(a_db, "UPDATE medium SET status = status & ~:b WHERE barcode = :id", Arg<0>(), Arg<1>(),
         "Medium");
}

void dbo_MediumVolStatusSet::Run(rm_SqlDB& a_db)
{
    Bits(a_db, "UPDATE medium_vol SET status = status | :b WHERE vol_id = :id", Arg<0>(), Arg<1>(),
         "Volume");
}

void dbo_MediumVolStatusClear::Run(rm_SqlDB& a_db)
{
    Bits(a_db, "UPDATE medium_vol SET status = status & ~:b WHERE vol_id = :id", Arg<0>(), Arg<1>(),
         "Volume");
}

namespace
{

// Clears and sets in one statement, so no reader sees the status between the two steps.
void BitsChange(rm_SqlDB& a_db, const char* a_sql, const std::string& a_id, uint32_t a_clear,
                uint32_t a_set, const std::string& a_what)
{
    ChangeOrFail(
        a_db, a_sql,
        [&](rm_Stmt& st)
        {
            st.Bind(":id", a_id)
                .Bind(":c", static_cast<int64_t>(a_clear))
                .Bind(":s", static_cast<int64_t>(a_set));
        },
        a_what + " " + Quoted(a_id));
}

} // namespace

void dbo_MediumStatusChange::Run(rm_SqlDB& a_db)
{
    // Clearing comes first, so a bit named in both masks ends up set. Status 6 with clear 3 and
    // set 1 gives (6 & ~3) | 1 = 5.
    BitsChange(a_db, "UPDATE medium SET status = (status & ~:c) | :s WHERE barcode = :id", Arg<0>(),
               Arg<1>(), Arg<2>(), "Medium");
}

void dbo_MediumVolStatusChange::Run(rm_SqlDB& a_db)
{
    BitsChange(a_db, "UPDATE medium_vol SET status = (status & ~:c) | :s WHERE vol_id = :id",
               Arg<0>(), Arg<1>(), Arg<2>(), "Volume");
}

void dbo_MediumVolLockedSet::Run(rm_SqlDB& a_db)
{
    // The lock is a column of its own, not a status bit, so the status operations above leave it
    // alone.
    VolumeChange(a_db, "UPDATE medium_vol SET vol_locked = 1 WHERE vol_id = :id", Arg<0>());
}

void dbo_MediumVolLockedClear::Run(rm_SqlDB& a_db)
{
    VolumeChange(a_db, "UPDATE medium_vol SET vol_locked = 0 WHERE vol_id = :id", Arg<0>());
}

namespace
{

// result: whether the mark changed (false: it was already as asked).
void InUse(rm_SqlDB& a_db, const char* a_sql, const std::string& a_bc, bool& a_result)
{
    // The statement must carry the bit test in its WHERE clause: the row count then tells whether
    // the mark moved. Test and change are one step, so of two callers asking for the same free
    // medium only one gets true.
    rm_Stmt st(a_db, a_sql);
    st.Bind(":id", a_bc).Bind(":b", rmdb_MEDIUM_IN_USE);
    a_result = st.Run() > 0;
    // No changed row has two causes: the mark was already as asked, or the barcode is unknown. The
    // count separates them, and only the second is an error.
    if (!a_result && Scalar(a_db, "SELECT COUNT(*) FROM medium WHERE barcode = :b",
                            [&](rm_Stmt& s) { s.Bind(":b", a_bc); }) == 0)
    {
        rmdb_RaiseNotFound("Medium " + Quoted(a_bc) + " not found");
    }
}

} // namespace

void dbo_MediumInUseSet::Run(rm_SqlDB& a_db)
{
    InUse(a_db, "UPDATE medium SET status = status | :b WHERE barcode = :id AND (status & :b) = 0",
          Arg<0>(), Arg<1>());
}

void dbo_MediumInUseClear::Run(rm_SqlDB& a_db)
{
    InUse(a_db,
          "UPDATE medium SET status = status & ~:b WHERE barcode = :id AND (status & :b) != 0",
          Arg<0>(), Arg<1>());
}

dbo_VolumeFull::dbo_VolumeFull(std::string a_volId, rm_DBThread& a_thread)
    : rm_DBOperation(a_thread), m_volId(std::move(a_volId)), m_withTime(false)
{
}

dbo_VolumeFull::dbo_VolumeFull(std::string a_volId, rm_TimeStamp a_closeTime, rm_DBThread& a_thread)
    : rm_DBOperation(a_thread), m_volId(std::move(a_volId)), m_closeTime(a_closeTime),
      m_withTime(true)
{
}

void dbo_VolumeFull::Run(rm_SqlDB& a_db)
{
    if (m_withTime)
    {
        // The full bit and the close time go in together. OmmCandidates compares a medium's newest
        // close time with the present less the retention: closed at 1000 with a retention of 3600,
        // it qualifies from 4600 on.
        ChangeOrFail(
            a_db, "UPDATE medium_vol SET status = status | :b, close_time = :t WHERE vol_id = :id",
            [&](rm_Stmt& st)
            { st.Bind(":b", mvst_FULL).Bind(":t", m_closeTime.Seconds()).Bind(":id", m_volId); },
            "Volume " + Quoted(m_volId));
    }
    else
    {
        // Without a time given, the stored close_time stays as it was.
        Bits(a_db, "UPDATE medium_vol SET status = status | :b WHERE vol_id = :id", m_volId,
             mvst_FULL, "Volume");
    }
}

// Other status bits, the lock and the recovery flag survive. With both figures at 0 the volume no
// longer counts as used for dbo_IsSomeVolumeUsed.
void dbo_VolumeEmpty::Run(rm_SqlDB& a_db)
{
    // An empty volume holds no data: not full, nothing used, no end of data, not closed.
    Bits(a_db,
         "UPDATE medium_vol SET status = status & ~:b, vol_used = 0, end_of_data = 0, close_time = "
         "0 "
         "WHERE vol_id = :id",
         Arg<0>(), mvst_FULL, "Volume");
}

void dbo_VolumeUsage::Run(rm_SqlDB& a_db)
{
    // The figures replace the stored ones and are not added to them, so the caller passes totals.
    // The full bit is not touched, whatever the figures say.
    ChangeOrFail(
        a_db,
        "UPDATE medium_vol SET vol_used = :u, end_of_data = :e, append_time = :t WHERE vol_id = "
        ":id",
        [&](rm_Stmt& st) {
            st.Bind(":u", Arg<1>()).Bind(":e", Arg<2>()).Bind(":t", Arg<3>()).Bind(":id", Arg<0>());
        },
        "Volume " + Quoted(Arg<0>()));
}

void dbo_DriveStatusSet::Run(rm_SqlDB& a_db)
{
    // The false asks for the move from available to unavailable; Arg<2> reports that move and
    // Arg<3> receives the library key.
    DriveBits(a_db, "UPDATE drive SET status = status | :b WHERE name = :id RETURNING status",
              Arg<0>(), Arg<1>(), false, Arg<2>(), Arg<3>());
}

void dbo_DriveStatusClear::Run(rm_SqlDB& a_db)
{
    DriveBits(a_db, "UPDATE drive SET status = status & ~:b WHERE name = :id RETURNING status",
              Arg<0>(), Arg<1>(), true, Arg<2>(), Arg<3>());
}

void dbo_CountDrivesAvailable::Run(rm_SqlDB& a_db)
{
    int64_t lib = Resolve(a_db, s_libByName, Arg<0>());
    // Drives in no library have a NULL library_key, which equals no key, so they are not counted.
    Arg<1>() = static_cast<int32_t>(
        Scalar(a_db, "SELECT COUNT(*) FROM drive WHERE library_key = :k AND (status & :u) = 0",
               [&](rm_Stmt& st) { st.Bind(":k", lib).Bind(":u", dst_UNAVAILABLE); }));
}
