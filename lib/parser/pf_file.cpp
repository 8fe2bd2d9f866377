/*
 * Reads and writes the text form of configuration files: "key = values" lines and nested groups in
 * braces. ParseText hands each line to a LineParser and builds a tree of pf_Group, with a stack
 * for the open groups; ToText walks the tree back into text. NeedsQuotes and Quote depend on the
 * syntax that Atom reads, so a change to one side needs the other. Syntax errors carry origin and
 * line number. Files are written through a temporary file and a rename.
 */
#include "pf_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pf_error.h"

namespace
{

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Strips the carriage return too, so files with CRLF line ends parse like others.
std::string Trim(const std::string& a_s)
{
    size_t b = a_s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
    {
        return std::string();
    }
    size_t e = a_s.find_last_not_of(" \t\r");
    return a_s.substr(b, e - b + 1);
}

// A cursor over one line. The peeking methods skip blanks but consume nothing else; Name, Expect,
// Atom and Values move past what they accept and raise an error otherwise. Line and origin are
// held by reference and must outlive the parser.
class LineParser
{
public:
    LineParser(const std::string& a_line, const std::string& a_origin, int a_lineNo)
        : m_s(a_line), m_origin(a_origin), m_lineNo(a_lineNo)
    {
    }

    [[noreturn]] void Fail(const std::string& a_what) const
    {
        pf_RaiseError(pf_PARSER_ERROR,
                      m_origin + ", line " + std::to_string(m_lineNo) + ": " + a_what);
    }

    void SkipSpace()
    {
        while (m_pos < m_s.size() &&
               (m_s[m_pos] == ' ' || m_s[m_pos] == '\t' || m_s[m_pos] == '\r'))
        {
            ++m_pos;
        }
    }
    bool AtEnd()
    {
        SkipSpace();
        return m_pos >= m_s.size();
    }
    bool Peek(char c)
    {
        SkipSpace();
        return m_pos < m_s.size() && m_s[m_pos] == c;
    }
    bool PeekRange()
    {
        SkipSpace();
        // Valid at the end of the line too: compare() accepts a position equal to the size and
        // then finds no match. A single dot is no range, so 1.5 stays one value.
        return m_s.compare(m_pos, 2, "..") == 0;
    }

    std::string Name()
    {
        SkipSpace();
        size_t b = m_pos;
        while (m_pos < m_s.size() && IsNameChar(m_s[m_pos]))
        {
            ++m_pos;
        }
        if (b == m_pos)
        {
            Fail("expected a name");
        }
        return m_s.substr(b, m_pos - b);
    }

    void Expect(char c)
    {
        if (!Peek(c))
        {
            Fail(std::string("expected '") + c + "'");
        }
        ++m_pos;
    }

    // A quoted text or bare text up to ',' or '..' or the end of the line.
    std::string Atom()
    {
        SkipSpace();
        // Inside quotes, commas, ".." and outer blanks are plain text. The only way to give an
        // empty value is a pair of quotes, since bare text must not be empty.
        if (m_pos < m_s.size() && m_s[m_pos] == '"')
        {
            ++m_pos;
            std::string out;
            while (true)
            {
                if (m_pos >= m_s.size())
                {
                    Fail("unterminated quoted value");
                }
                char c = m_s[m_pos++];
                if (c == '"')
                {
                    return out;
                }
                if (c == '\\')
                {
                    if (m_pos >= m_s.size())
                    {
                        Fail("unterminated quoted value");
                    }
                    char e = m_s[m_pos++];
                    switch (e)
                    {
                    case 'n':
                        out += '\n';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    case '"':
                        out += '"';
                        break;
                    default:
                        // Fail doesn't return, so nothing falls out of the switch here.
                        Fail(std::string("unknown escape \\") + e);
                    }
                }
                else
                {
                    out += c;
                }
            }
        }
        size_t b = m_pos;
        // Bare text may contain blanks: "a b, c" gives "a b" and "c". A '#' is no comment at this
        // point but part of the value.
        while (m_pos < m_s.size() && m_s[m_pos] != ',' && m_s.compare(m_pos, 2, "..") != 0)
        {
            if (m_s[m_pos] == '"')
            {
                Fail("quote inside an unquoted value");
            }
            ++m_pos;
        }
        std::string v = Trim(m_s.substr(b, m_pos - b));
        if (v.empty())
        {
            Fail("empty value");
        }
        return v;
    }

    std::vector<pf_Value> Values()
    {
        std::vector<pf_Value> out;
        // "key =" is valid and means a list without values; it differs from a missing key, for
        // which Find returns null.
        if (AtEnd())
        {
            return out;
        }
        while (true)
        {
            pf_Value v;
            // For "1..5, 8" the first pass stores low 1 and high 5 with range set, and the second
            // stores low 8 alone. A trailing comma fails, because Atom then meets an empty value.
            v.low = Atom();
            if (PeekRange())
            {
                m_pos += 2;
                v.high = Atom();
                v.range = true;
            }
            out.push_back(v);
            if (AtEnd())
            {
                return out;
            }
            Expect(',');
        }
    }

    size_t Pos() const { return m_pos; }

private:
    const std::string& m_s;
    const std::string& m_origin;
    int m_lineNo;
    size_t m_pos = 0;
};

// The empty test comes first because front() and back() need at least one character. A value
// holding ".." has to be quoted, or it would be read back as a range.
bool NeedsQuotes(const std::string& a_v)
{
    if (a_v.empty() || a_v.front() == ' ' || a_v.front() == '\t' || a_v.back() == ' ' ||
        a_v.back() == '\t' || a_v.find("..") != std::string::npos)
    {
        return true;
    }
    for (char c : a_v)
    {
        if (c == ',' || c == '"' || c == '\\' || c == '#' || c == '{' || c == '}' ||
            static_cast<unsigned char>(c) < 0x20)
        {
            return true;
        }
    }
    return false;
}

std::string Quote(const std::string& a_v)
{
    if (!NeedsQuotes(a_v))
    {
        return a_v;
    }
    std::string out = "\"";
    for (char c : a_v)
    {
        // A newline must be escaped because ParseText splits the text at newlines before it looks
        // at quotes.
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// Entries come before subgroups whatever their order in the source was, and comment lines aren't
// kept in the tree, so rewriting a parsed file can change its layout.
void WriteGroup(std::ostringstream& a_os, const pf_Group& a_g, int a_depth)
{
    std::string indent(static_cast<size_t>(a_depth) * 2, ' ');
    for (const pf_Entry& e : a_g.Entries())
    {
        // Without values this leaves "key =", which Values reads back as an empty list.
        a_os << indent << e.key << " =";
        for (size_t i = 0; i < e.values.size(); ++i)
        {
            a_os << (i ? ", " : " ") << Quote(e.values[i].low);
            if (e.values[i].range)
            {
                a_os << ".." << Quote(e.values[i].high);
            }
        }
        a_os << "\n";
    }
    for (const pf_Group& g : a_g.SubGroups())
    {
        a_os << indent << g.Name() << " {\n";
        WriteGroup(a_os, g, a_depth + 1);
        a_os << indent << "}\n";
    }
}

} // namespace

const pf_Entry* pf_Group::Find(const std::string& a_key) const
{
    for (const pf_Entry& e : m_entries)
    {
        if (e.key == a_key)
        {
            return &e;
        }
    }
    return nullptr;
}

void pf_Group::Set(const std::string& a_key, const std::vector<pf_Value>& a_values)
{
    for (pf_Entry& e : m_entries)
    {
        if (e.key == a_key)
        {
            e.values = a_values;
            return;
        }
    }
    m_entries.push_back(pf_Entry{a_key, a_values, 0});
}

void pf_Group::Set(const std::string& a_key, const std::string& a_value)
{
    pf_Value v;
    v.low = a_value;
    Set(a_key, std::vector<pf_Value>{v});
}

void pf_Group::Remove(const std::string& a_key)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
    {
        if (it->key == a_key)
        {
            m_entries.erase(it);
            return;
        }
    }
}

// The pointers refer to elements of m_groups and hold until a group is added to or removed from
// this one. Unlike entry keys, group names may repeat; file order is kept.
std::vector<const pf_Group*> pf_Group::Groups(const std::string& a_name) const
{
    std::vector<const pf_Group*> out;
    for (const pf_Group& g : m_groups)
    {
        if (g.m_name == a_name)
        {
            out.push_back(&g);
        }
    }
    return out;
}

// Returns the first match; use Groups where a name may repeat.
const pf_Group* pf_Group::Group(const std::string& a_name) const
{
    for (const pf_Group& g : m_groups)
    {
        if (g.m_name == a_name)
        {
            return &g;
        }
    }
    return nullptr;
}

pf_Group* pf_Group::Group(const std::string& a_name)
{
    for (pf_Group& g : m_groups)
    {
        if (g.m_name == a_name)
        {
            return &g;
        }
    }
    return nullptr;
}

// Gets or creates the group, so writers needn't check whether it exists.
pf_Group& pf_Group::Need(const std::string& a_name)
{
    pf_Group* g = Group(a_name);
    return g ? *g : AddGroup(a_name);
}

pf_Group& pf_Group::AddGroup(const std::string& a_name)
{
    m_groups.emplace_back(a_name);
    // The reference holds only until the next AddGroup on the same parent, which may move the
    // vector's elements.
    return m_groups.back();
}

void pf_Group::RemoveGroups(const std::string& a_name)
{
    // Rebuilding the list by moves keeps the remaining groups in order without copying their
    // contents.
    std::vector<pf_Group> keep;
    for (pf_Group& g : m_groups)
    {
        if (g.m_name != a_name)
        {
            keep.push_back(std::move(g));
        }
    }
    m_groups.swap(keep);
}

void pf_File::ParseText(const std::string& a_text, const std::string& a_origin)
{
    // Parsed into a local tree and moved into m_root at the end, so a failed parse leaves the file
    // object as it was.
    pf_Group root;
    // The raw pointers stay valid because groups are added only to the innermost open one. That
    // may move its closed children, but not the open groups on the stack.
    std::vector<pf_Group*> stack{&root};
    std::istringstream in(a_text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line))
    {
        ++lineNo;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#')
        {
            continue;
        }
        LineParser p(line, a_origin, lineNo);
        // A closing brace must stand alone on its line; "} x" goes on to Name and fails there.
        if (t == "}")
        {
            // The root is always at the bottom of the stack and can't be closed.
            if (stack.size() == 1)
            {
                p.Fail("'}' without an open group");
            }
            stack.pop_back();
            continue;
        }
        std::string name = p.Name();
        if (p.Peek('{'))
        {
            p.Expect('{');
            if (!p.AtEnd())
            {
                p.Fail("text after '{'");
            }
            pf_Group& g = stack.back()->AddGroup(name);
            g.m_line = lineNo;
            stack.push_back(&g);
            continue;
        }
        p.Expect('=');
        pf_Entry e{name, p.Values(), lineNo};
        // A repeated key is an error rather than a list or an override; several values belong on
        // one line, separated by commas.
        if (stack.back()->Find(name))
        {
            p.Fail("entry '" + name + "' given twice");
        }
        stack.back()->m_entries.push_back(std::move(e));
    }
    // More than the root left means an unclosed group. The message gives the line where the
    // innermost one was opened, not the end of the file.
    if (stack.size() != 1)
    {
        pf_RaiseError(pf_PARSER_ERROR, a_origin + ", line " + std::to_string(stack.back()->m_line) +
                                           ": group '" + stack.back()->m_name + "' is not closed");
    }
    m_root = std::move(root);
    m_origin = a_origin;
}

void pf_File::Parse(const std::string& a_path)
{
    std::ifstream in(a_path, std::ios::binary);
    if (!in)
    {
        pf_RaiseError(pf_PARSER_ERROR,
                      "Cannot read configuration file " + a_path + ": " + std::strerror(errno));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    ParseText(ss.str(), a_path);
}

std::string pf_File::ToText() const
{
    std::ostringstream os;
    WriteGroup(os, m_root, 0);
    return os.str();
}

void pf_File::Write(const std::string& a_path) const
{
    pf_WriteFileAtomic(a_path, ToText());
}

// Readers of a_path see either the old content or the complete new one. On failure the temporary
// file is removed and the old file stays untouched.
void pf_WriteFileAtomic(const std::string& a_path, const std::string& a_text)
{
    // The temporary file lies beside the target because rename() can't cross file systems. Process
    // id and the address of the text object keep concurrent writers apart, and O_EXCL refuses a
    // name already in use.
    std::string tmp = a_path + ".tmp." + std::to_string(getpid()) + "." +
                      std::to_string(reinterpret_cast<uintptr_t>(&a_text));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        pf_RaiseError(pf_PARSER_ERROR, "Cannot create " + tmp + ": " + std::strerror(errno));
    }
    size_t done = 0;
    while (done < a_text.size())
    {
        // write() may take only part of the data, so the loop goes on from the number of bytes
        // done; a call interrupted by a signal is repeated.
        ssize_t n = write(fd, a_text.data() + done, a_text.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            int err = errno;
            close(fd);
            unlink(tmp.c_str());
            pf_RaiseError(pf_PARSER_ERROR, "Cannot write " + tmp + ": " + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename, so a crash can't leave the final name on a
    // file whose content was never stored. The error is kept aside because close() may change
    // errno.
    int syncRc = fsync(fd);
    int syncErr = errno;
    int closeRc = close(fd);
    if (syncRc != 0 || closeRc != 0)
    {
        int err = syncRc != 0 ? syncErr : errno;
        unlink(tmp.c_str());
        pf_RaiseError(pf_PARSER_ERROR, "Cannot write " + tmp + ": " + std::strerror(err));
    }
    if (rename(tmp.c_str(), a_path.c_str()) != 0)
    {
        int err = errno;
        unlink(tmp.c_str());
        pf_RaiseError(pf_PARSER_ERROR,
                      "Cannot rename " + tmp + " to " + a_path + ": " + std::strerror(err));
    }
}
