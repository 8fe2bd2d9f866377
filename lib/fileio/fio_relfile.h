#pragma once
// Relative files: fixed-size records addressed by index, changed only through a transaction that
// writes its records at commit and syncs the file before it reports success.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmn.h"

using zyn_RecordIDX_t = uint32_t;

class fio_RelFileTrans;

// The changes of one unit of work. Commit writes every staged record to its file and syncs each
// file it touched; a transaction that ends without Commit writes nothing.
class fio_Transaction
{
public:
    fio_Transaction() = default;
    ~fio_Transaction();
    fio_Transaction(const fio_Transaction&) = delete;
    fio_Transaction& operator=(const fio_Transaction&) = delete;

    // Stages a_len bytes at record a_idx of a_file; a later stage of the same record replaces it.
    void Stage(fio_RelFileTrans& a_file, zyn_RecordIDX_t a_idx, const void* a_data, size_t a_len);
    // Writes and syncs; zyn_SysError when a write or sync fails (the staged changes are kept, so
    // the caller may commit again). An empty transaction commits nothing.
    void Commit();
    // Drops every staged change.
    void Abort();
    size_t Pending() const { return m_staged.size(); }

private:
    std::map<std::pair<fio_RelFileTrans*, zyn_RecordIDX_t>, std::vector<unsigned char>> m_staged;
};

// A file of records of one fixed size. Reads see what was committed.
class fio_RelFileTrans
{
public:
    // Opens the file, creating it (mode 0600) when it is missing; a symbolic link is refused.
    fio_RelFileTrans(const cmn_Path& a_path, uint32_t a_recordSize);
    ~fio_RelFileTrans();
    fio_RelFileTrans(const fio_RelFileTrans&) = delete;
    fio_RelFileTrans& operator=(const fio_RelFileTrans&) = delete;

    uint32_t RecordSize() const { return m_recSize; }
    // Records in the file (a record beyond the end reads as zeros).
    zyn_RecordIDX_t Count();
    // Reads a_count records from a_idx into a_data (a_count × record size bytes).
    void Read(zyn_RecordIDX_t a_idx, void* a_data, uint32_t a_count = 1);

private:
    friend class fio_Transaction;
    void WriteAt(zyn_RecordIDX_t a_idx, const unsigned char* a_data, size_t a_len);
    void Sync();

    cmn_Path m_path;
    uint32_t m_recSize;
    int m_fd = -1;
    std::mutex m_mutex;
};

// One element of a relative file: a_size consecutive records from index a_idx. a_readOnly
// elements refuse to write.
class fio_Vector
{
public:
    fio_Vector(fio_RelFileTrans& a_file, uint16_t a_size, zyn_RecordIDX_t a_idx, bool a_readOnly);
    virtual ~fio_Vector() = default;

    zyn_RecordIDX_t GetIndex() const { return m_idx; }
    uint16_t GetSize() const { return m_size; }
    // Stages the element's value (size × record size bytes from a_data) in a_trans.
    void Write2DB(const void* a_data, fio_Transaction& a_trans);
    // Reads the committed value into a_data.
    void Read(void* a_data);

private:
    fio_RelFileTrans& m_file;
    uint16_t m_size;
    zyn_RecordIDX_t m_idx;
    bool m_readOnly;
};
