/*
 * Collects record changes in memory and writes them to fixed-size record files at commit.
 * fio_Vector turns an element into a start index and a length and passes its value to Stage, which
 * copies it; Commit then writes through WriteAt and syncs each touched file once. Reads go
 * straight to the file and do not see staged values. The file's mutex covers single calls, not a
 * whole commit.
 */
#include "fio_relfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

fio_Transaction::~fio_Transaction()
{
    Abort();
}

void fio_Transaction::Stage(fio_RelFileTrans& a_file, zyn_RecordIDX_t a_idx, const void* a_data,
                            size_t a_len)
{
    const auto* p = static_cast<const unsigned char*>(a_data);
    // The key is the first record alone. A two-record value at 0 and a value at 1 therefore both
    // stay staged, and the one at 1 is written later and wins.
    m_staged[{&a_file, a_idx}].assign(p, p + a_len);
}

void fio_Transaction::Commit()
{
    std::set<fio_RelFileTrans*> files;
    for (const auto& s : m_staged)
    {
        // An exception here or in Sync skips the Abort below, so a repeated Commit writes the same
        // bytes to the same offsets again.
        s.first.first->WriteAt(s.first.second, s.second.data(), s.second.size());
        files.insert(s.first.first);
    }
    for (fio_RelFileTrans* f : files)
    {
        f->Sync();
    }
    Abort();
}

void fio_Transaction::Abort()
{
    // Staged values may be key material: clear them before the memory goes.
    for (auto& s : m_staged)
    {
        std::fill(s.second.begin(), s.second.end(), 0);
    }
    m_staged.clear();
}

fio_RelFileTrans::fio_RelFileTrans(const cmn_Path& a_path, uint32_t a_recordSize)
    : m_path(a_path), m_recSize(a_recordSize)
{
    // Checked before the open so that a refused size creates no file; Count also divides by it.
    if (m_recSize == 0)
    {
        throw zyn_Error(ie_INVALID_ARG, "Relative file needs a record size above 0.");
    }
    m_fd = ::open(std::string(m_path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0)
    {
        throw zyn_SysError(errno, "Cannot open relative file " + std::string(m_path));
    }
}

fio_RelFileTrans::~fio_RelFileTrans()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
}

zyn_RecordIDX_t fio_RelFileTrans::Count()
{
    std::lock_guard<std::mutex> l(m_mutex);
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
    {
        throw zyn_SysError(errno, "Cannot stat relative file " + std::string(m_path));
    }
    // The division drops an incomplete last record: 20 bytes with records of 8 count as 2.
    return static_cast<zyn_RecordIDX_t>(static_cast<uint64_t>(st.st_size) / m_recSize);
}

void fio_RelFileTrans::Read(zyn_RecordIDX_t a_idx, void* a_data, uint32_t a_count)
{
    std::lock_guard<std::mutex> l(m_mutex);
    const size_t len = static_cast<size_t>(a_count) * m_recSize;
    auto* out = static_cast<unsigned char*>(a_data);
    // Cleared first, so whatever lies past the end stays zero: reading two records from the last
    // one gives that record and then zeros.
    std::memset(out, 0, len);
    // Widened before the multiplication, since a 32-bit product of index and record size could
    // wrap.
    off_t off = static_cast<off_t>(a_idx) * m_recSize;
    size_t done = 0;
    while (done < len)
    {
        const ssize_t n = ::pread(m_fd, out + done, len - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            throw zyn_SysError(errno, "Cannot read relative file " + std::string(m_path));
        }
        if (n == 0)
        {
            break; // past the end: zeros
        }
        done += static_cast<size_t>(n);
    }
}

void fio_RelFileTrans::WriteAt(zyn_RecordIDX_t a_idx, const unsigned char* a_data, size_t a_len)
{
    std::lock_guard<std::mutex> l(m_mutex);
    const off_t off = static_cast<off_t>(a_idx) * m_recSize;
    size_t done = 0;
    while (done < a_len)
    {
        const ssize_t n =
            ::pwrite(m_fd, a_data + done, a_len - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // A write of 0 bytes sets no errno, so EIO stands in for it.
            throw zyn_SysError(n < 0 ? errno : EIO,
                               "Cannot write relative file " + std::string(m_path));
        }
        done += static_cast<size_t>(n);
    }
}

void fio_RelFileTrans::Sync()
{
    std::lock_guard<std::mutex> l(m_mutex);
    if (::fsync(m_fd) != 0)
    {
        throw zyn_SysError(errno, "Cannot sync relative file " + std::string(m_path));
    }
}

fio_Vector::fio_Vector(fio_RelFileTrans& a_file, uint16_t a_size, zyn_RecordIDX_t a_idx,
                       bool a_readOnly)
    : m_file(a_file), m_size(a_size), m_idx(a_idx), m_readOnly(a_readOnly)
{
    if (m_size == 0)
    {
        throw zyn_Error(ie_INVALID_ARG, "Vector element needs at least one record.");
    }
}

void fio_Vector::Write2DB(const void* a_data, fio_Transaction& a_trans)
{
    if (m_readOnly)
    {
        throw zyn_Error(ie_INVALID_ARG,
                        "Vector element " + std::to_string(m_idx) + " is read-only.");
    }
    a_trans.Stage(m_file, m_idx, a_data, static_cast<size_t>(m_size) * m_file.RecordSize());
}

void fio_Vector::Read(void* a_data)
{
    m_file.Read(m_idx, a_data, m_size);
}
