/*
 * Answers which device nodes a library has, from the live system or from a fixed table. The base
 * class lists directories of "/dev" and sysfs on each call, while L30DeviceTable overrides the
 * three queries with its own vectors. One provider at a time sits in s_devices behind s_x. Callers
 * fetch it with GetL30Devices, take a node list from it and hand that list to DiskOfGeneric or
 * GenericOfDisk, which query nothing themselves.
 */
#include "DiduL30Devices.h"

#include "oda_paths.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Didu
{
namespace
{
std::mutex s_x;
std::shared_ptr<L30Devices> s_devices;

// A directory that cannot be opened gives an empty list, just like an empty one. The sort is
// needed because readdir promises no order.
std::vector<std::string> ListDir(const std::string& a_dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(a_dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = ::readdir(d))
    {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// "sg12" -> 12; -1 for anything else.
long GenericNumber(const std::string& a_name)
{
    // One to four digits may follow the prefix, so "sg9999" is the largest and n cannot overflow;
    // "sg" and "sg1a" give -1.
    if (a_name.size() < 3 || a_name.compare(0, 2, "sg") != 0 || a_name.size() > 6)
        return -1;
    long n = 0;
    for (std::size_t i = 2; i < a_name.size(); ++i)
    {
        if (a_name[i] < '0' || a_name[i] > '9')
            return -1;
        n = n * 10 + (a_name[i] - '0');
    }
    return n;
}
} // namespace

L30Devices::~L30Devices() = default;

std::vector<std::string> L30Devices::DevEntries() const
{
    return ListDir(oda_Path("/dev"));
}

// sysfs: /sys/class/scsi_generic/sgN/device/block/<sdX> names the disk the generic node serves.
std::vector<GenericNode> L30Devices::GenericNodes() const
{
    // Pairs sort by number first, which puts sg2 before sg10; by name alone sg10 would come first.
    std::vector<std::pair<long, std::string>> sg;
    for (const std::string& n : ListDir("/sys/class/scsi_generic"))
    {
        const long num = GenericNumber(n);
        if (num >= 0)
            sg.emplace_back(num, n);
    }
    std::sort(sg.begin(), sg.end());
    std::vector<GenericNode> nodes;
    for (const auto& s : sg)
    {
        GenericNode node;
        node.generic = "/dev/" + s.second;
        for (const std::string& b :
             ListDir("/sys/class/scsi_generic/" + s.second + "/device/block"))
        {
            // The first valid "sd" name wins; with none, disk stays empty and the node is still
            // listed.
            if (b.compare(0, 2, "sd") == 0 && oda_IsValidName(b))
            {
                node.disk = "/dev/" + b;
                break;
            }
        }
        nodes.push_back(node);
    }
    return nodes;
}

std::string L30Devices::DeviceID(const std::string& a_node) const
{
    return a_node;
}

std::vector<std::string> L30DeviceTable::DevEntries() const
{
    return entries;
}
std::vector<GenericNode> L30DeviceTable::GenericNodes() const
{
    return nodes;
}
std::string L30DeviceTable::DeviceID(const std::string& a_node) const
{
    for (const auto& i : ids)
        if (i.first == a_node)
            return i.second;
    return a_node;
}

// Adds to what the table already holds, and lines read before a bad one stay in it.
bool L30DeviceTable::ReadFile(const std::string& a_path, std::string& a_why)
{
    std::ifstream in(a_path);
    if (!in)
    {
        a_why = "cannot open " + a_path;
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
    {
        std::istringstream words(line);
        std::string kind, a, b, extra;
        words >> kind >> a >> b >> extra;
        if (kind.empty() || kind[0] == '#')
            continue;
        if (kind == "entry" && !a.empty() && b.empty())
            entries.push_back(a);
        else if (kind == "node" && !a.empty() && extra.empty())
            nodes.push_back({a, b});
        else if (kind == "id" && !a.empty() && !b.empty() && extra.empty())
            ids.emplace_back(a, b);
        else
        {
            a_why = a_path + ": line " + std::to_string(n) + " not understood";
            return false;
        }
    }
    return true;
}

void SetL30Devices(std::shared_ptr<L30Devices> a_devices)
{
    std::lock_guard<std::mutex> lock(s_x);
    s_devices = std::move(a_devices);
}

std::shared_ptr<const L30Devices> GetL30Devices()
{
    std::lock_guard<std::mutex> lock(s_x);
    // Made on first use and again after a reset with null. A caller's shared pointer keeps its
    // provider alive even if another is installed meanwhile.
    if (!s_devices)
        s_devices = std::make_shared<L30Devices>();
    return s_devices;
}

std::string DiskOfGeneric(const std::vector<GenericNode>& a_nodes, const std::string& a_generic)
{
    for (const GenericNode& n : a_nodes)
        if (n.generic == a_generic)
            return n.disk;
    return std::string();
}

std::string GenericOfDisk(const std::vector<GenericNode>& a_nodes, const std::string& a_disk)
{
    // Nodes without a disk hold an empty string, so an empty a_disk would otherwise match the
    // first of them.
    if (a_disk.empty())
        return std::string();
    for (const GenericNode& n : a_nodes)
        if (n.disk == a_disk)
            return n.generic;
    return std::string();
}
} // namespace Didu
