// The host's services.cfg as every daemon reads it: one "key = value" entry a line, blank lines
// and lines that begin with "#" skipped, a "#" word after the value starting a comment. A line
// that is none of these, or a key no daemon knows, becomes a warning naming its line; the line
// sets nothing.
#ifndef ZYN_SERVICES_H
#define ZYN_SERVICES_H

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The keys of services.cfg, for every daemon of a host.
inline const std::vector<std::string>& zyn_ServicesKeys()
{
    static const std::vector<std::string> s_keys = {
        "hostname",
        "server",
        "masterserver",
        "endpoint",
        "rm_port",
        "vuveded_port",
        "bea_base_port",
        "rm_tls_key_file",
        "bea_tls_key_file",
        "vuveded_tls_key_file",
        "threadPerConnectionPolicy",
        "threadPerConnectionUpperLimit",
        "threadPerConnectionLowerLimit",
        "maxServerThreadPoolSize",
        "threadPoolWatchConnection",
        "maxServerThreadPerConnection",
        "tls_ca_file",
        "tls_key_file",
        "tls_verify",
        "key_hosts",
    };
    return s_keys;
}

struct zyn_ServicesEntry
{
    std::string key;
    std::string value;
    unsigned line;
};

struct zyn_Services
{
    std::vector<zyn_ServicesEntry> entries; // in file order
    std::vector<std::string> warnings;      // "<file> line N: ..."

    // The last value of a_key; "" when the file does not set it.
    std::string Get(const std::string& a_key) const
    {
        for (auto e = entries.rbegin(); e != entries.rend(); ++e)
            if (e->key == a_key)
                return e->value;
        return "";
    }
    bool Has(const std::string& a_key) const
    {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const zyn_ServicesEntry& e) { return e.key == a_key; });
    }
};

// a_text read as services.cfg; a_name names the file in the warnings.
inline zyn_Services zyn_ParseServices(const std::string& a_text, const std::string& a_name)
{
    zyn_Services s;
    std::istringstream in(a_text);
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line))
    {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
        {
            if (word[0] == '#')
                break;
            w.push_back(word);
        }
        if (w.empty())
            continue;
        const std::string where = a_name + " line " + std::to_string(number) + ": ";
        // "key = value", the value also directly after the "=".
        std::string key, value;
        bool read = false;
        if (w.size() == 3 && w[1] == "=")
        {
            key = w[0];
            value = w[2];
            read = true;
        }
        else if (w.size() == 2 && w[1].size() > 1 && w[1][0] == '=')
        {
            key = w[0];
            value = w[1].substr(1);
            read = true;
        }
        if (!read)
        {
            const bool glued = w[0].find('=') != std::string::npos;
            s.warnings.push_back(where + "cannot read \"" + line + "\"" +
                                 (glued ? " (write a blank between the key and \"=\")"
                                        : " (an entry is \"key = value\", one word each)") +
                                 "; the line is ignored");
            continue;
        }
        const auto& keys = zyn_ServicesKeys();
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
        {
            s.warnings.push_back(where + "unknown key \"" + key + "\"; the line is ignored");
            continue;
        }
        s.entries.push_back({key, value, number});
    }
    return s;
}

// The file a_path; a missing or unreadable file sets nothing and warns of nothing.
inline zyn_Services zyn_ReadServices(const std::string& a_path)
{
    std::ifstream in(a_path);
    if (!in)
        return zyn_Services();
    std::ostringstream text;
    text << in.rdbuf();
    return zyn_ParseServices(text.str(), a_path);
}

#endif
