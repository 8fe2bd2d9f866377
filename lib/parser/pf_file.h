// A configuration file in parsed form, and its one text syntax (see README.md).
#pragma once

#include <string>
#include <vector>

// One value of an entry: a single value or a range low..high.
struct pf_Value
{
    std::string low;
    std::string high;
    bool range = false;
    bool operator==(const pf_Value& a_o) const
    {
        return low == a_o.low && high == a_o.high && range == a_o.range;
    }
};

// "key = v1, v2, ..." with the line it came from (0 when made in memory).
struct pf_Entry
{
    std::string key;
    std::vector<pf_Value> values;
    int line = 0;
};

// A named group of entries and nested groups, in file order.
class pf_Group
{
public:
    pf_Group() = default;
    explicit pf_Group(const std::string& a_name) : m_name(a_name) {}

    const std::string& Name() const { return m_name; }
    int Line() const { return m_line; }

    // The entry of that key, or null.
    const pf_Entry* Find(const std::string& a_key) const;
    // Replaces the values of the entry (adding it at the end when missing).
    void Set(const std::string& a_key, const std::vector<pf_Value>& a_values);
    void Set(const std::string& a_key, const std::string& a_value);
    void Remove(const std::string& a_key);

    // The nested groups of that name, in order.
    std::vector<const pf_Group*> Groups(const std::string& a_name) const;
    // The first nested group of that name, or null.
    const pf_Group* Group(const std::string& a_name) const;
    pf_Group* Group(const std::string& a_name);
    // The first nested group of that name, added when missing.
    pf_Group& Need(const std::string& a_name);
    pf_Group& AddGroup(const std::string& a_name);
    void RemoveGroups(const std::string& a_name);

    const std::vector<pf_Entry>& Entries() const { return m_entries; }
    const std::vector<pf_Group>& SubGroups() const { return m_groups; }

private:
    friend class pf_File;
    std::string m_name;
    int m_line = 0;
    // Entries are written before the nested groups.
    std::vector<pf_Entry> m_entries;
    std::vector<pf_Group> m_groups;
};

class pf_File
{
public:
    pf_File() = default;

    // Reads and parses the file; a missing file or a syntax error raises zyn_Error 3000
    // naming the file and line.
    void Parse(const std::string& a_path);
    // Parses text; a_origin names it in error messages.
    void ParseText(const std::string& a_text, const std::string& a_origin = "configuration");
    // The file in the syntax Parse reads.
    std::string ToText() const;
    // Writes the file atomically (temporary file in the same directory, then rename).
    void Write(const std::string& a_path) const;

    pf_Group& Root() { return m_root; }
    const pf_Group& Root() const { return m_root; }
    const std::string& Origin() const { return m_origin; }

private:
    pf_Group m_root;
    std::string m_origin;
};

// Writes a_text to a_path atomically: a temporary file beside it, flushed, then renamed.
void pf_WriteFileAtomic(const std::string& a_path, const std::string& a_text);
