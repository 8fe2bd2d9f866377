// The configuration repository: per kind and name a directory of numbered revisions
// ("rev-1", "rev-2", ...) and "latest", a copy of the newest (see README.md). The system
// configuration lives in cfgSys, partitions in cfgPart/<name>, libraries, drives and pools in
// <cfg>/library/<name>, <cfg>/drive/<name>, <cfg>/pool/<name> (<cfg> is cfgSys's parent).
#pragma once

#include <cstdint>
#include <string>

#include "cfg_types.h"
#include "pf_file.h"

class cfg_Repository
{
public:
    // The name becomes a path component: it must be a plain name (no "/", no "..", no
    // control characters); only the system kind takes an empty name. The owner is unused.
    cfg_Repository(zyn_CfgFileType_e a_kind, const std::string& a_name, const std::string& a_owner);

    // The newest revision number; 0 while there is none.
    uint32_t GetLastRevNum() const;
    // The path of revision a_rev (0: "latest"). Fails when it does not exist.
    std::string GetCfgFile(uint32_t a_rev) const;
    // The path of the template of this kind (written from the record's defaults).
    std::string GetCfgTemplate() const;
    // Parses file contents read into a data block.
    void ParseToFile(const std::string& a_text, pf_File& a_file) const;
    template <class Block> void ParseToFile(const Block& a_block, pf_File& a_file) const
    {
        std::string text(reinterpret_cast<const char*>(a_block.get_buffer()), a_block.length());
        ParseToFile(text, a_file);
    }
    // Stores the file as the next revision, written atomically, and makes it "latest".
    uint32_t UploadCfg(const pf_File& a_file, const std::string& a_user);
    // Removes every revision of this configuration.
    void RemoveCfg();

    // The directory of this kind and name.
    const std::string& Dir() const { return m_dir; }

private:
    zyn_CfgFileType_e m_kind;
    std::string m_name;
    std::string m_dir;
};

// Whether a_name is usable as one path component (see cfg_Repository).
bool cfg_IsValidName(const std::string& a_name);
