/*
 * Maps a configuration kind and name to a directory and keeps numbered revisions in it. The
 * constructor validates the name and fixes the directory, and the other methods work on that path.
 * UploadCfg writes a temporary file, links it to the next free revision number and then renames it
 * to "latest". The mutex serialises uploads and removals within the process, while link() settles
 * races between processes. Templates are generated from default-constructed records rather than
 * kept as fixed text.
 */
#include "cfg_repository.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cfg_records.h"
#include "cmn_global.h"
#include "pf_error.h"

namespace
{

// Not recursive: GetLastRevNum runs while UploadCfg holds it, so that method must not lock it too.
std::mutex s_mx;

// Libraries, drives and pools live beside the system configuration: <cfg>/library/<name>, ...
std::string DevRoot()
{
    return g_cmn.dirs.cfgSys.GetParent().Str();
}

// Returns null for the system and partition kinds, which the constructor places itself, and for
// unknown kinds, which it then rejects.
const char* KindDir(zyn_CfgFileType_e a_kind)
{
    switch (a_kind)
    {
    case cft_LIBRARY:
        return "library";
    case cft_DRIVE:
        return "drive";
    case cft_POOL:
        return "pool";
    default:
        return nullptr;
    }
}

// Creates each level in turn: "/a/b" gives "/a/" and then "/a/b/". An existing level is no error,
// so repeated and concurrent calls work.
void MakeDirs(const std::string& a_path)
{
    std::string cur;
    std::stringstream ss(a_path);
    std::string part;
    if (!a_path.empty() && a_path[0] == '/')
    {
        cur = "/";
    }
    while (std::getline(ss, part, '/'))
    {
        if (part.empty())
        {
            continue;
        }
        cur += part + "/";
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
        {
            pf_RaiseError(pf_PARSER_ERROR,
                          "Cannot create directory " + cur + ": " + std::strerror(errno));
        }
    }
}

// Accepts "rev-" followed by digits only, which keeps "latest" and temporary files out of the
// numbering. Zero is refused because callers use 0 for "none" or "latest".
bool ParseRev(const char* a_name, uint32_t& a_rev)
{
    if (strncmp(a_name, "rev-", 4) != 0 || !a_name[4])
    {
        return false;
    }
    uint64_t v = 0;
    for (const char* p = a_name + 4; *p; ++p)
    {
        // Tested before multiplying, this limits v to 429496729, so the next step gives at most
        // 4294967299. That fits 64 bits, and the range check after the loop rejects what exceeds
        // 32 bits.
        if (*p < '0' || *p > '9' || v > 0xFFFFFFFFull / 10)
        {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFull)
    {
        return false;
    }
    a_rev = static_cast<uint32_t>(v);
    return true;
}

std::string TemplateText(zyn_CfgFileType_e a_kind)
{
    pf_File f;
    const std::string user = "template";
    switch (a_kind)
    {
    case cft_SYSTEM:
        cfg_Server().Revert(f, user);
        break;
    case cft_LIBRARY:
        cfg_RMLibrary().Revert(f, user);
        break;
    case cft_DRIVE:
        cfg_RMDrive().Revert(f, user);
        break;
    case cft_PARTITION:
        cfg_PMCfg().Revert(f, user);
        break;
    default:
        // Kinds without a record here, such as pools, get a template that holds just the file
        // type.
        f.Root().Set("file_type", std::to_string(static_cast<int>(a_kind)));
        break;
    }
    return f.ToText();
}

} // namespace

bool cfg_IsValidName(const std::string& a_name)
{
    // ".." is refused anywhere, so "a..b" is invalid as well.
    if (a_name.empty() || a_name.size() > 255 || a_name.find('/') != std::string::npos ||
        a_name.find("..") != std::string::npos || a_name == ".")
    {
        return false;
    }
    for (char c : a_name)
    {
        // The cast matters where char is signed: bytes above 0x7f, as in UTF-8 names, would
        // otherwise be negative and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        {
            return false;
        }
    }
    return true;
}

cfg_Repository::cfg_Repository(zyn_CfgFileType_e a_kind, const std::string& a_name,
                               const std::string&)
    : m_kind(a_kind), m_name(a_name)
{
    std::lock_guard<std::mutex> lk(s_mx);
    if (a_kind == cft_SYSTEM)
    {
        if (!a_name.empty() && !cfg_IsValidName(a_name))
        {
            pf_RaiseError(pf_PARSER_ERROR, "Invalid configuration name '" + a_name + "'");
        }
        // A named system configuration gets its own subdirectory below the unnamed one.
        m_dir = a_name.empty() ? g_cmn.dirs.cfgSys.Str() : (g_cmn.dirs.cfgSys + a_name).Str();
        return;
    }
    if (!cfg_IsValidName(a_name))
    {
        pf_RaiseError(pf_PARSER_ERROR, "Invalid configuration name '" + a_name + "'");
    }
    if (a_kind == cft_PARTITION)
    {
        m_dir = (g_cmn.dirs.cfgPart + a_name).Str();
    }
    else if (const char* kd = KindDir(a_kind))
    {
        m_dir = DevRoot() + "/" + kd + "/" + a_name;
    }
    else
    {
        pf_RaiseError(pf_PARSER_ERROR,
                      "Unknown configuration kind " + std::to_string(static_cast<int>(a_kind)));
    }
}

// Scans the directory on each call, so revisions stored by other processes count. A directory that
// can't be opened gives 0, which makes the first upload rev-1.
uint32_t cfg_Repository::GetLastRevNum() const
{
    DIR* d = opendir(m_dir.c_str());
    if (!d)
    {
        return 0;
    }
    uint32_t last = 0;
    while (struct dirent* e = readdir(d))
    {
        uint32_t rev = 0;
        if (ParseRev(e->d_name, rev) && rev > last)
        {
            last = rev;
        }
    }
    closedir(d);
    return last;
}

std::string cfg_Repository::GetCfgFile(uint32_t a_rev) const
{
    std::string path =
        m_dir + "/" + (a_rev == 0 ? std::string("latest") : "rev-" + std::to_string(a_rev));
    if (access(path.c_str(), R_OK) != 0)
    {
        pf_RaiseError(pf_PARSER_ERROR,
                      "No configuration revision " + path + ": " + std::strerror(errno));
    }
    return path;
}

// Rewrites the template on each call, so edits to that file don't last. A drive template (kind 2)
// ends up as templates/2.cfg.
std::string cfg_Repository::GetCfgTemplate() const
{
    std::string dir = DevRoot() + "/templates";
    MakeDirs(dir);
    std::string path = dir + "/" + std::to_string(static_cast<int>(m_kind)) + ".cfg";
    pf_WriteFileAtomic(path, TemplateText(m_kind));
    return path;
}

void cfg_Repository::ParseToFile(const std::string& a_text, pf_File& a_file) const
{
    // The text has no path of its own, so the directory serves as the origin in error messages.
    a_file.ParseText(a_text, m_dir);
}

uint32_t cfg_Repository::UploadCfg(const pf_File& a_file, const std::string& a_user)
{
    // Works on a copy so that the caller's file keeps its own file_user.
    pf_File copy = a_file;
    copy.Root().Set("file_user", a_user);
    std::string text = copy.ToText();
    std::lock_guard<std::mutex> lk(s_mx);
    MakeDirs(m_dir);
    std::string tmp = m_dir + "/.upload." + std::to_string(getpid());
    // The content is complete before any revision name points to it, so a reader never finds a
    // half-written revision.
    pf_WriteFileAtomic(tmp, text);
    // link() never replaces an existing revision, also against another process.
    uint32_t rev = GetLastRevNum();
    for (;;)
    {
        if (rev == 0xFFFFFFFFu)
        {
            unlink(tmp.c_str());
            pf_RaiseError(pf_PARSER_ERROR, "No revision number left in " + m_dir);
        }
        ++rev;
        std::string path = m_dir + "/rev-" + std::to_string(rev);
        // If the last revision is 3, rev-4 is tried first; when another process has just taken it,
        // link() reports EEXIST and the loop goes on to rev-5.
        if (link(tmp.c_str(), path.c_str()) == 0)
        {
            break;
        }
        if (errno != EEXIST)
        {
            // Saved because unlink() may overwrite errno before the message is built.
            int err = errno;
            unlink(tmp.c_str());
            pf_RaiseError(pf_PARSER_ERROR, "Cannot store " + path + ": " + std::strerror(err));
        }
    }
    // The rename replaces "latest" in one step and uses up the temporary name; "latest" and the
    // new revision are then two names of one file.
    if (rename(tmp.c_str(), (m_dir + "/latest").c_str()) != 0)
    {
        int err = errno;
        unlink(tmp.c_str());
        pf_RaiseError(pf_PARSER_ERROR, "Cannot update " + m_dir + "/latest: " + std::strerror(err));
    }
    return rev;
}

void cfg_Repository::RemoveCfg()
{
    std::lock_guard<std::mutex> lk(s_mx);
    DIR* d = opendir(m_dir.c_str());
    if (!d)
    {
        if (errno == ENOENT)
        {
            return;
        }
        pf_RaiseError(pf_PARSER_ERROR, "Cannot open " + m_dir + ": " + std::strerror(errno));
    }
    while (struct dirent* e = readdir(d))
    {
        uint32_t rev = 0;
        // Files with other names are left alone.
        if (ParseRev(e->d_name, rev) || strcmp(e->d_name, "latest") == 0)
        {
            std::string path = m_dir + "/" + e->d_name;
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
            {
                int err = errno;
                closedir(d);
                pf_RaiseError(pf_PARSER_ERROR, "Cannot remove " + path + ": " + std::strerror(err));
            }
        }
    }
    closedir(d);
    if (m_kind != cft_SYSTEM || !m_name.empty())
    {
        // The result is ignored: with foreign files inside, the directory simply stays. The
        // unnamed system directory is kept because named system configurations live below it.
        rmdir(m_dir.c_str());
    }
}
