#pragma once
// The naming service as an in-memory registry, for tests that run the servant in this process.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ipc.h"

// Installed with ipc_Corba::SetRegistry; tests bind scripted peers.
class rm_TestRegistry : public ipc_NameRegistry
{
public:
    void Bind(const std::vector<std::string>& a_path, CORBA::Object_ptr a_obj) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_entries[a_path] = CORBA::Object::_duplicate(a_obj);
    }
    CORBA::Object_ptr Resolve(const std::vector<std::string>& a_path) override
    {
        std::lock_guard<std::mutex> l(m_x);
        auto it = m_entries.find(a_path);
        return it == m_entries.end() ? CORBA::Object::_nil()
                                     : CORBA::Object::_duplicate(it->second);
    }
    void Unbind(const std::vector<std::string>& a_path) override
    {
        std::lock_guard<std::mutex> l(m_x);
        m_entries.erase(a_path);
    }
    bool Has(const std::vector<std::string>& a_path)
    {
        std::lock_guard<std::mutex> l(m_x);
        return m_entries.count(a_path) > 0;
    }

private:
    std::mutex m_x;
    std::map<std::vector<std::string>, CORBA::Object_var> m_entries;
};
