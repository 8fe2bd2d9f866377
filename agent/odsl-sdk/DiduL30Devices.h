#pragma once
// The device nodes of a ZOV-E30 library: the entries of "/dev", the generic nodes with the disk
// devices they serve (the relation sg_map prints), and the identifier the SCSI layer opens for a
// node. Production reads "/dev" and sysfs; tests install a table naming tgtd LUNs.

#include <memory>
#include <string>
#include <vector>

namespace Didu
{
struct GenericNode
{
    std::string generic; // "/dev/sg3"
    std::string disk;    // "/dev/sdc"; empty when the node serves no disk
};

class L30Devices
{
public:
    virtual ~L30Devices();
    // Names of the entries of "/dev" (below the system root).
    virtual std::vector<std::string> DevEntries() const;
    // Generic nodes in ascending number, each with its disk device, as sg_map lists them.
    virtual std::vector<GenericNode> GenericNodes() const;
    // What the SCSI layer opens for a node path.
    virtual std::string DeviceID(const std::string& a_node) const;
};

// A fixed table (tests): entries of "/dev", generic nodes, and node paths to device identifiers
// (such as "iscsi://127.0.0.1:3261/iqn…/2"); a node without an identifier opens as its path.
class L30DeviceTable : public L30Devices
{
public:
    std::vector<std::string> entries;
    std::vector<GenericNode> nodes;
    std::vector<std::pair<std::string, std::string>> ids;

    std::vector<std::string> DevEntries() const override;
    std::vector<GenericNode> GenericNodes() const override;
    std::string DeviceID(const std::string& a_node) const override;

    // Reads a table file of lines "entry NAME", "node GENERIC [DISK]" and "id NODE DEVICE-ID"
    // (blank lines and lines beginning with "#" are skipped); false with the reason otherwise.
    bool ReadFile(const std::string& a_path, std::string& a_why);
};

// The provider in use; a null pointer restores the production one.
void SetL30Devices(std::shared_ptr<L30Devices> a_devices);
std::shared_ptr<const L30Devices> GetL30Devices();

// The disk device of a generic node (exact match on the node), empty when none.
std::string DiskOfGeneric(const std::vector<GenericNode>& a_nodes, const std::string& a_generic);
// The generic node of a disk device (exact match), empty when none.
std::string GenericOfDisk(const std::vector<GenericNode>& a_nodes, const std::string& a_disk);
} // namespace Didu
