#pragma once
// A Sony ODA cartridge: several discs behind one file system, presented as a medium with one
// volume. Type, serial number and capacity come from the optical interface daemon.

#include "bea_medium.h"

#include <sys/stat.h>

#include <string>
#include <vector>

class bea_ODSMedium : public bea_Medium
{
public:
    explicit bea_ODSMedium(std::string a_devicePath);
    ~bea_ODSMedium() override;

    void Init() override { Refresh(); }
    void ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos) override;
    UInt32_t ReadCurrentVolume() override { return 1; }
    void SetDirty(bool) override {}
    bool IsDirty() override { return false; }
    void Format(std::vector<UInt32_t> a_volSizes) override;
    void AppendVolume(UInt32_t) override {}
    Int32_t GetRMType() override { return Int32_t(m_mediumType); }
    Int32_t GetRMFamily() override { return Int32_t(m_mediumFamily); }

    void SetSerialNumber(const std::string& a_medSerNo);
    std::string GetSerialNumber() { return m_serialNum; }
    // Whether the cartridge's mount directory is still the directory it was mounted on when the
    // medium was read (device and inode): an unmounted cartridge leaves the mount point behind,
    // a directory of the file system below it.
    bool MountedOnItsDirectory() const;

    // Decodes the drive SDK's medium type octet: 1 write-once, 0 rewritable, -1 not known.
    static int DecodeType(UInt8_t a_code);

protected:
    void Refresh() override;

    static const char* const s_className;

private:
    const std::string m_devicePath;
    bool m_mediumChanged = false;
    bool m_mountKnown = false;
    dev_t m_mountDev = 0;
    ino_t m_mountIno = 0;
};
