#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cmn_path.h"

// Open modes of cmn_File::OpenF (bits).
enum cmn_FileOpenMode_e
{
    cmn_FOM_READ = 1,          // read only (unless cmn_FOM_RDWR is set)
    cmn_FOM_RDWR = 2,          // read and write
    cmn_FOM_APPEND = 4,        // writes go to the end
    cmn_FOM_SYNC = 8,          // synchronous writes
    cmn_FOM_EXCL = 16,         // with a create bit: fail when the file exists
    cmn_FOM_CREATE_TRUNC = 32, // create, or truncate an existing file
    cmn_FOM_CREATE = 64,       // create when missing
    cmn_FOM_NOFOLLOW = 128     // refuse a symbolic link in the last component (ELOOP)
};
// The modes the callers use: 1 read, 66 read/write creating when missing, 35 (re)create.
constexpr int cmn_FOM_READ_c = cmn_FOM_READ;
constexpr int cmn_FOM_RW_CREATE_c = cmn_FOM_RDWR | cmn_FOM_CREATE;
constexpr int cmn_FOM_NEW_c = cmn_FOM_READ | cmn_FOM_RDWR | cmn_FOM_CREATE_TRUNC;

struct zyn_FileInfo_t
{
    uint64_t size = 0;
    uint32_t mode = 0; // st_mode
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t nlink = 0;
    int64_t accessTime = 0;
    int64_t modifyTime = 0;
    int64_t changeTime = 0;
    bool isDir = false;
    bool isFile = false;
};

struct zyn_FileSystemSize_t
{
    uint64_t bytesTotal = 0;
    uint64_t bytesFree = 0;
    uint64_t bytesAvail = 0; // free for unprivileged users
    uint64_t inodesTotal = 0;
    uint64_t inodesFree = 0;
    uint64_t inodesAvail = 0;
};

// A file. Failures of the system calls raise zyn_SysError with the error number.
class cmn_File
{
public:
    cmn_File() = default;
    explicit cmn_File(const cmn_Path& a_path) : m_path(a_path) {}
    ~cmn_File();
    cmn_File(const cmn_File&) = delete;
    cmn_File& operator=(const cmn_File&) = delete;

    void SetFullPath(const cmn_Path& a_path);
    const cmn_Path& GetFullPathRef() const { return m_path; }

    void OpenF(int a_mode, mode_t a_perm = 0644);
    void CloseF();
    // Closes and removes the file.
    void DeleteF();
    bool IsOpen() const { return m_fd >= 0; }
    int GetFD() const { return m_fd; }

    // Read and write return the byte count moved (short at end of file).
    size_t ReadF(void* a_buf, size_t a_len);
    size_t WriteF(const void* a_buf, size_t a_len);
    // Returns the new offset.
    uint64_t SeekF(int64_t a_offset, int a_whence = SEEK_SET);
    void SyncF();
    void TruncateF(uint64_t a_size);

    // Of the open file, else of the path.
    void StatF(zyn_FileInfo_t& a_info) const;
    bool Exists() const;
    // Of the file system holding the path.
    zyn_FileSystemSize_t GetFileSystemSize() const;

private:
    cmn_Path m_path;
    int m_fd = -1;
};

// Creates a directory and its missing parents; an existing directory is fine.
void cmn_CreatePath(const cmn_Path& a_path, mode_t a_mode = 0700);
// Creates one directory; an existing directory is fine.
void cmn_CreateDir(const cmn_Path& a_path, mode_t a_mode = 0777);

// A lock file. Creates the file when absent, and deletes it when destroyed only if it created
// it. The plain form neither refuses nor waits when the file exists; the exclusive form raises
// zyn_SysError(EEXIST) then.
class lock_File
{
public:
    explicit lock_File(const cmn_Path& a_path, bool a_exclusive = false);
    ~lock_File();
    lock_File(const lock_File&) = delete;
    lock_File& operator=(const lock_File&) = delete;
    bool IsCreated() const { return m_created; }
    const cmn_Path& GetPath() const { return m_path; }

private:
    cmn_Path m_path;
    bool m_created;
};

// Directory listing through getdents with a buffer of the given size. Lists every entry,
// "." and ".." among them; "" after the last.
class cmn_FastDirLst
{
public:
    cmn_FastDirLst(const cmn_Path& a_path, size_t a_bufferBytes = 65536);
    ~cmn_FastDirLst();
    cmn_FastDirLst(const cmn_FastDirLst&) = delete;
    cmn_FastDirLst& operator=(const cmn_FastDirLst&) = delete;
    std::string GetNextName();

private:
    int m_fd;
    std::vector<char> m_buf;
    long m_len;
    long m_pos;
};

// Directory listing with filters: a name is listed when it matches the pattern (shell wildcards,
// fnmatch; "" matches all) and contains the second filter ("" matches all). "." and ".." are
// listed as well when they pass. "" after the last.
class cmn_DirLst
{
public:
    explicit cmn_DirLst(const cmn_Path& a_path, const std::string& a_pattern = "",
                        const std::string& a_contains = "");
    ~cmn_DirLst();
    cmn_DirLst(const cmn_DirLst&) = delete;
    cmn_DirLst& operator=(const cmn_DirLst&) = delete;
    std::string GetNextName();

private:
    DIR* m_dir;
    std::string m_pattern;
    std::string m_contains;
};
