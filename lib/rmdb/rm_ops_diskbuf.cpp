// Disk-buffer reservations of the jobs.
#include <ctime>
#include <limits>
#include <vector>

#include "rm_diskbuf.h"
#include "rm_map.h"

namespace
{

// Bytes and job ids are 64-bit unsigned: stored as the signed column's bits.
int64_t Bits(uint64_t a_v)
{
    return static_cast<int64_t>(a_v);
}

uint64_t Value(int64_t a_v)
{
    return static_cast<uint64_t>(a_v);
}

} // namespace

// Each call adds a row of its own, so a job can hold several reservations, even of equal size;
// dbo_DiskBufRelease finds them again by job and size.
void dbo_DiskBufReserve::Run(rm_SqlDB& a_db)
{
    rm_Stmt(a_db, "INSERT INTO disk_buf_res(job_id, size, job_type, reserved_at) VALUES (:j, :s, "
                  ":t, :a)")
        .Bind(":j", Bits(Arg<0>()))
        .Bind(":s", Bits(Arg<1>()))
        .Bind(":t", Arg<2>())
        .Bind(":a", static_cast<int64_t>(time(nullptr)))
        .Run();
}

// Gives back up to the wanted bytes of one job and reports the amount in given, which stays below
// want when the job holds less. With rows of 10, 20 and 30 and want 25, no row matches exactly:
// the 10 is deleted, the 20 shrinks to 5, the 30 stays and given ends at 25.
void dbo_DiskBufRelease::Run(rm_SqlDB& a_db)
{
    const int64_t job = Bits(Arg<0>());
    const uint64_t want = Arg<1>();
    uint64_t& given = Arg<2>();
    given = 0;
    // A row of exactly the wanted size is preferred, so that a release undoes its own reservation
    // instead of cutting into an older one.
    const int64_t exact = rm_map::Scalar(
        a_db,
        "SELECT res_id FROM disk_buf_res WHERE job_id = :j AND size = :s ORDER BY res_id "
        "LIMIT 1",
        [&](rm_Stmt& st) { st.Bind(":j", job).Bind(":s", Bits(want)); });
    if (exact != 0)
    {
        rm_Stmt(a_db, "DELETE FROM disk_buf_res WHERE res_id = :r").Bind(":r", exact).Run();
        given = want;
        return;
    }
    // The rows are copied out and the select is closed before the loop below deletes and updates
    // in the same table.
    std::vector<std::pair<int64_t, uint64_t>> rows;
    {
        rm_Stmt st(a_db, "SELECT res_id, size FROM disk_buf_res WHERE job_id = :j ORDER BY res_id");
        st.Bind(":j", job);
        while (st.Step())
        {
            rows.emplace_back(st.Int(0), Value(st.Int(1)));
        }
    }
    for (const auto& [id, size] : rows)
    {
        // given does not pass want, so this unsigned difference cannot wrap.
        const uint64_t left = want - given;
        if (left == 0)
        {
            break;
        }
        if (size <= left)
        {
            rm_Stmt(a_db, "DELETE FROM disk_buf_res WHERE res_id = :r").Bind(":r", id).Run();
            given += size;
            continue;
        }
        rm_Stmt(a_db, "UPDATE disk_buf_res SET size = :s WHERE res_id = :r")
            .Bind(":s", Bits(size - left))
            .Bind(":r", id)
            .Run();
        given = want;
    }
}

void dbo_DiskBufHeld::Run(rm_SqlDB& a_db)
{
    uint64_t& bytes = Arg<0>();
    uint64_t& rows = Arg<1>();
    bytes = 0;
    rows = 0;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    rm_Stmt st(a_db, "SELECT size FROM disk_buf_res");
    while (st.Step())
    {
        const uint64_t size = Value(st.Int(0));
        // The sum stops at the largest 64-bit value instead of wrapping to a small one; testing
        // against max - size keeps the test itself from overflowing.
        bytes = bytes > max - size ? max : bytes + size;
        ++rows;
    }
}

void dbo_DiskBufJobs::Run(rm_SqlDB& a_db)
{
    rm_DiskBufJobs_t& out = Arg<0>();
    out.clear();
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    rm_Stmt st(a_db, "SELECT job_id, size FROM disk_buf_res ORDER BY job_id, res_id");
    while (st.Step())
    {
        const uint64_t job = Value(st.Int(0));
        const uint64_t size = Value(st.Int(1));
        // The query sorts by job_id, so a job's rows arrive together and comparing with the last
        // entry is enough to group them.
        if (out.empty() || out.back().first != job)
        {
            out.emplace_back(job, 0);
        }
        uint64_t& bytes = out.back().second;
        bytes = bytes > max - size ? max : bytes + size;
    }
}

void dbo_DiskBufEndJob::Run(rm_SqlDB& a_db)
{
    rm_Stmt(a_db, "DELETE FROM disk_buf_res WHERE job_id = :j").Bind(":j", Bits(Arg<0>())).Run();
}
