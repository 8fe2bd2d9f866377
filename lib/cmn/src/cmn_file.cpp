/*
 * Wraps the POSIX calls for files, directories and lock files; failures usually become exceptions
 * built from errno. A cmn_File holds a path and at most one descriptor: OpenF needs the path and
 * fills m_fd, and reading, writing, seeking, syncing and truncating throw while m_fd is negative,
 * whereas StatF and GetFileSystemSize fall back to the path. Both directory listers hand out one
 * name per call and an empty string at the end. cmn_OpenOwnFile reports failure as -1 with errno
 * set instead of throwing.
 */
#include "cmn_file.h"

#include "cmn_ownfile.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "zyn_exception.h"

// Turns cmn_FOM_ bits into open() flags. EXCL counts only together with a creating bit, and
// creating or truncating forces read-write: cmn_FOM_CREATE alone ends as O_RDWR | O_CREAT |
// O_CLOEXEC.
static int ToFlags(int a_mode)
{
    int flags = (a_mode & cmn_FOM_RDWR) ? O_RDWR : O_RDONLY;
    if (a_mode & cmn_FOM_APPEND)
        flags |= O_APPEND;
    if (a_mode & cmn_FOM_SYNC)
        flags |= O_SYNC;
    if (a_mode & cmn_FOM_CREATE)
        flags |= O_CREAT;
    if (a_mode & cmn_FOM_CREATE_TRUNC)
        flags |= O_CREAT | O_TRUNC;
    if ((a_mode & cmn_FOM_EXCL) && (flags & O_CREAT))
        flags |= O_EXCL;
    if (a_mode & cmn_FOM_NOFOLLOW)
        flags |= O_NOFOLLOW;
    // Truncating or creating needs write access.
    if ((flags & (O_TRUNC | O_CREAT)) && !(flags & O_RDWR))
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    return flags | O_CLOEXEC;
}

cmn_File::~cmn_File()
{
    // Calls close() directly, because CloseF can throw and an exception leaving a destructor would
    // end the program.
    if (m_fd >= 0)
        close(m_fd);
}

void cmn_File::SetFullPath(const cmn_Path& a_path)
{
    CloseF();
    m_path = a_path;
}

void cmn_File::OpenF(int a_mode, mode_t a_perm)
{
    if (m_path.empty())
        throw zyn_Error(ie_INVALID_ARG, "Open of a file without a path");
    if (m_fd >= 0)
        CloseF();
    int fd;
    do
    {
        fd = open(m_path.c_str(), ToFlags(a_mode), a_perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw zyn_SysError(errno, "Cannot open file", m_path.Str());
    m_fd = fd;
}

void cmn_File::CloseF()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    // Marked closed before the call, so that a failing close() leaves no number behind for the
    // destructor to close again, perhaps after it was given to another file. EINTR is accepted
    // because Linux has released the descriptor by then.
    m_fd = -1;
    if (close(fd) != 0 && errno != EINTR)
        throw zyn_SysError(errno, "Cannot close file", m_path.Str());
}

void cmn_File::DeleteF()
{
    CloseF();
    if (unlink(m_path.c_str()) != 0)
        throw zyn_SysError(errno, "Cannot delete file", m_path.Str());
}

// Loops over short reads until a_len bytes are there or the file ends. A result below a_len thus
// means end of file: asking for 100 bytes with 60 left returns 60.
size_t cmn_File::ReadF(void* a_buf, size_t a_len)
{
    if (m_fd < 0)
        throw zyn_Error(ie_PRECONDITION, "Read of a file that is not open", m_path.Str());
    char* p = static_cast<char*>(a_buf);
    size_t done = 0;
    while (done < a_len)
    {
        const ssize_t r = read(m_fd, p + done, a_len - done);
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            throw zyn_SysError(errno, "Cannot read file", m_path.Str());
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Returns only once a_len bytes are written. An error after a partial write throws, and the bytes
// written so far stay in the file.
size_t cmn_File::WriteF(const void* a_buf, size_t a_len)
{
    if (m_fd < 0)
        throw zyn_Error(ie_PRECONDITION, "Write of a file that is not open", m_path.Str());
    const char* p = static_cast<const char*>(a_buf);
    size_t done = 0;
    while (done < a_len)
    {
        const ssize_t w = write(m_fd, p + done, a_len - done);
        if (w < 0)
        {
            if (errno == EINTR)
                continue;
            throw zyn_SysError(errno, "Cannot write file", m_path.Str());
        }
        // A device or file system that takes nothing would be retried for ever.
        if (w == 0)
            throw zyn_SysError(EIO, "Write of file made no progress", m_path.Str());
        done += static_cast<size_t>(w);
    }
    return done;
}

uint64_t cmn_File::SeekF(int64_t a_offset, int a_whence)
{
    if (m_fd < 0)
        throw zyn_Error(ie_PRECONDITION, "Seek of a file that is not open", m_path.Str());
    const off_t r = lseek(m_fd, static_cast<off_t>(a_offset), a_whence);
    if (r < 0)
        throw zyn_SysError(errno, "Cannot seek file", m_path.Str());
    return static_cast<uint64_t>(r);
}

void cmn_File::SyncF()
{
    if (m_fd < 0)
        throw zyn_Error(ie_PRECONDITION, "Sync of a file that is not open", m_path.Str());
    if (fsync(m_fd) != 0)
        throw zyn_SysError(errno, "Cannot sync file", m_path.Str());
}

void cmn_File::TruncateF(uint64_t a_size)
{
    if (m_fd < 0)
        throw zyn_Error(ie_PRECONDITION, "Truncate of a file that is not open", m_path.Str());
    if (ftruncate(m_fd, static_cast<off_t>(a_size)) != 0)
        throw zyn_SysError(errno, "Cannot truncate file", m_path.Str());
}

void cmn_File::StatF(zyn_FileInfo_t& a_info) const
{
    if (m_fd < 0 && m_path.empty())
        throw zyn_Exception(ie_INVALID_ARG, "Status of a file without a path");
    struct stat st;
    // An open file is asked through its descriptor, so the answer holds even after its path was
    // renamed or removed; a closed one is asked by path, following symbolic links.
    const int r = (m_fd >= 0) ? fstat(m_fd, &st) : stat(m_path.c_str(), &st);
    if (r != 0)
        throw zyn_SysError(errno, "Cannot get file status", m_path.Str());
    a_info.size = static_cast<uint64_t>(st.st_size);
    a_info.mode = st.st_mode;
    a_info.uid = st.st_uid;
    a_info.gid = st.st_gid;
    a_info.nlink = st.st_nlink;
    a_info.accessTime = st.st_atime;
    a_info.modifyTime = st.st_mtime;
    a_info.changeTime = st.st_ctime;
    a_info.isDir = S_ISDIR(st.st_mode);
    a_info.isFile = S_ISREG(st.st_mode);
}

// Looks at the path even when the file is open, and returns false for any failure of stat(), such
// as a directory that may not be searched or a dangling link.
bool cmn_File::Exists() const
{
    struct stat st;
    return stat(m_path.c_str(), &st) == 0;
}

zyn_FileSystemSize_t cmn_File::GetFileSystemSize() const
{
    struct statvfs sv;
    const int r = (m_fd >= 0) ? fstatvfs(m_fd, &sv) : statvfs(m_path.c_str(), &sv);
    if (r != 0)
        throw zyn_SysError(errno, "Cannot get file system size", m_path.Str());
    zyn_FileSystemSize_t s;
    // The block counts are in units of f_frsize; f_bsize is used only when that is zero. 1000
    // blocks of 4096 give 4096000 bytes.
    const uint64_t bs = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    s.bytesTotal = static_cast<uint64_t>(sv.f_blocks) * bs;
    s.bytesFree = static_cast<uint64_t>(sv.f_bfree) * bs;
    s.bytesAvail = static_cast<uint64_t>(sv.f_bavail) * bs;
    s.inodesTotal = sv.f_files;
    s.inodesFree = sv.f_ffree;
    s.inodesAvail = sv.f_favail;
    return s;
}

static void MakeDir(const std::string& a_path, mode_t a_mode)
{
    if (mkdir(a_path.c_str(), a_mode) == 0)
    {
        // The umask removed bits of a_mode; the directory is ours, so its mode is what we ask.
        if (chmod(a_path.c_str(), a_mode) != 0)
            throw zyn_SysError(errno, "Cannot set the mode of directory", a_path);
        return;
    }
    // Kept before stat() can overwrite errno. An existing directory, or a link to one, counts as
    // success and keeps its mode, so it does not matter if another process creates it first.
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat(a_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    throw zyn_SysError(err, "Cannot create directory", a_path);
}

void cmn_CreatePath(const cmn_Path& a_path, mode_t a_mode)
{
    const std::string& p = a_path.Str();
    if (p.empty())
        throw zyn_Error(ie_INVALID_ARG, "Create of an empty path");
    // Starts at 1 so that the leading slash is not taken for a directory. "/a/b" makes "/a" at i =
    // 2 and "/a/b" at i = 4; a part that ends in a slash, from "//" or a trailing one, is skipped.
    for (size_t i = 1; i <= p.size(); ++i)
    {
        if (i == p.size() || p[i] == '/')
        {
            const std::string part = p.substr(0, i);
            if (!part.empty() && part.back() != '/')
                MakeDir(part, a_mode);
        }
    }
}

void cmn_CreateDir(const cmn_Path& a_path, mode_t a_mode)
{
    if (a_path.empty())
        throw zyn_Error(ie_INVALID_ARG, "Create of an empty directory name");
    MakeDir(a_path.Str(), a_mode);
}

int cmn_OpenOwnFile(const std::string& a_path, int a_flags, mode_t a_mode)
{
    int fd;
    do
    {
        fd = open(a_path.c_str(), a_flags | O_CLOEXEC, a_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || (a_flags & O_CREAT) == 0)
        return fd;
    // The umask removed bits of a_mode; a file of this user gets the mode asked for (one of
    // another user that this one may write to is left as it is).
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        (st.st_uid == geteuid() && (st.st_mode & 07777) != a_mode && fchmod(fd, a_mode) != 0))
    {
        // close() may change errno, which is how the caller learns the cause.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The existence of the file is the lock: O_EXCL lets one creator succeed. With a_exclusive false
// an existing file is accepted, and m_created stays false so that the destructor leaves the other
// holder's file alone.
lock_File::lock_File(const cmn_Path& a_path, bool a_exclusive) : m_path(a_path), m_created(false)
{
    const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        close(fd);
        m_created = true;
        return;
    }
    const int err = errno;
    if (err == EEXIST && !a_exclusive)
        return;
    throw zyn_SysError(err, "Cannot create lock file", m_path.Str());
}

lock_File::~lock_File()
{
    if (m_created)
        unlink(m_path.c_str());
}

// Mirrors the record that getdents64 writes. d_name runs on past its declared byte up to a zero,
// so records are stepped by d_reclen and not by sizeof.
struct cmn_linux_dirent64
{
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

cmn_FastDirLst::cmn_FastDirLst(const cmn_Path& a_path, size_t a_bufferBytes)
    : m_fd(-1), m_buf(a_bufferBytes < 4096 ? 4096 : a_bufferBytes), m_len(0), m_pos(0)
{
    m_fd = open(a_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0)
        throw zyn_SysError(errno, "Cannot list directory", a_path.Str());
}

cmn_FastDirLst::~cmn_FastDirLst()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::string cmn_FastDirLst::GetNextName()
{
    if (m_fd < 0)
        return "";
    // One system call fills m_buf with as many records as fit; the next is made only when m_pos
    // has passed them all.
    if (m_pos >= m_len)
    {
        const long n = syscall(SYS_getdents64, m_fd, m_buf.data(), m_buf.size());
        if (n < 0)
            throw zyn_SysError(errno, "Cannot read directory");
        if (n == 0)
        {
            close(m_fd);
            m_fd = -1;
            return "";
        }
        m_len = n;
        m_pos = 0;
    }
    const auto* d = reinterpret_cast<const cmn_linux_dirent64*>(m_buf.data() + m_pos);
    m_pos += d->d_reclen;
    return d->d_name;
}

cmn_DirLst::cmn_DirLst(const cmn_Path& a_path, const std::string& a_pattern,
                       const std::string& a_contains)
    : m_dir(opendir(a_path.c_str())), m_pattern(a_pattern), m_contains(a_contains)
{
    if (!m_dir)
        throw zyn_SysError(errno, "Cannot list directory", a_path.Str());
}

cmn_DirLst::~cmn_DirLst()
{
    if (m_dir)
        closedir(m_dir);
}

std::string cmn_DirLst::GetNextName()
{
    if (!m_dir)
        return "";
    for (;;)
    {
        // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const struct dirent* d = readdir(m_dir);
        if (!d)
        {
            const int err = errno;
            closedir(m_dir);
            m_dir = nullptr;
            if (err != 0)
                throw zyn_SysError(err, "Cannot read directory");
            return "";
        }
        const std::string name = d->d_name;
        // A name must pass both filters, and an empty filter passes everything. "." and ".." get
        // no special treatment: the pattern "*" with flags 0 matches them.
        if (!m_pattern.empty() && fnmatch(m_pattern.c_str(), name.c_str(), 0) != 0)
            continue;
        if (!m_contains.empty() && name.find(m_contains) == std::string::npos)
            continue;
        return name;
    }
}
