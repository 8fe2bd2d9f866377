// Helpers shared by the database library's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "rm_dberror.h"
#include "rmdb.h"

// A fresh directory under the system's temporary directory, removed at the end of the test.
class rmdb_TempDir
{
public:
    rmdb_TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rmdb-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
        {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = tmpl;
    }
    ~rmdb_TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& a_name) const { return m_path + "/" + a_name; }

private:
    std::string m_path;
};

// The code of the own exception that a_fn raises; -1 when it raises nothing.
inline int rmdb_CodeOf(const std::function<void()>& a_fn, std::string* a_text = nullptr)
{
    try
    {
        a_fn();
    }
    catch (const zyn_BaseException& e)
    {
        if (a_text)
        {
            *a_text = e.GetFriendly();
        }
        return e.GetError();
    }
    return -1;
}

// Runs a function as a record: on the worker inside a transaction of a group, or (a_writes
// false) as a read record on a read connection of the calling thread.
class rmdb_FnOp : public rm_DBOperation
{
public:
    rmdb_FnOp(std::function<void(rm_SqlDB&)> a_fn, rm_DBThread& a_t, bool a_writes = true)
        : rm_DBOperation(a_t), m_fn(std::move(a_fn)), m_writes(a_writes)
    {
    }

protected:
    void Run(rm_SqlDB& a_db) override { m_fn(a_db); }
    bool Writes() const override { return m_writes; }

private:
    std::function<void(rm_SqlDB&)> m_fn;
    bool m_writes;
};

inline void rmdb_RunOn(rm_DBThread& a_t, std::function<void(rm_SqlDB&)> a_fn, bool a_writes = true)
{
    rmdb_FnOp op(std::move(a_fn), a_t, a_writes);
    op.Execute();
}

// A started database thread on a new file in a temporary directory.
class rmdb_Fixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_thread = std::make_unique<rm_DBThread>(m_dir.File("rm.db"));
        m_thread->Start();
    }
    void TearDown() override { m_thread->Shutdown(); }
    rm_DBThread& T() { return *m_thread; }

    rmdb_TempDir m_dir;
    std::unique_ptr<rm_DBThread> m_thread;
};
