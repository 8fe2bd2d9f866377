#pragma once
// The one volume of a Sony ODA cartridge. The optical interface daemon mounts the cartridge's file
// system; the volume keeps its header (".header"), one data file per migration and the FRI file
// as ordinary files in the mount directory. Positions are byte counts within the current data file.

#include "bea_volume.h"

#include "cmn_path.h"
#include "i_rm.h"

#include <string>

class bea_ODSVolume : public bea_Volume
{
public:
    bea_ODSVolume(const std::string& a_devicePath, bea_Medium* a_medium, UInt32_t a_volNum,
                  UInt32_t a_size);
    ~bea_ODSVolume() override;

    // Size of the volume header image in ".header".
    static constexpr UInt32_t s_hdrImageSize = 180;
    // Packs and unpacks that image (little-endian, fields back to back).
    static void PackHeader(const bea_VolInfo_t& a_info, UInt8_t* a_image);
    static void UnpackHeader(const UInt8_t* a_image, bea_VolInfo_t& a_info);

    // The mount directory of the cartridge (lib/odasdk's one name for it); zyn_Error
    // ie_INVALID_ARG when the serial number cannot name a directory.
    cmn_Path MountDir() const;

    UInt64_t GetPosition() override;
    UInt32_t GetDataBeginPos() override { return 0; }
    bool IsBlankVolume() override;
    void SetFileName(std::string a_name) override { m_fileName = a_name; }
    void Write(const UInt8_t*) override {}
    void WriteFile(cmn_File* a_file, const UInt8_t* a_buf) override;
    void ReadFile(cmn_File* a_file, UInt8_t* a_buf) override;
    void Erase() override {}
    void EraseAll() override;
    void WriteFileMarks(UInt32_t) override {}
    void Flush() override;
    void SeekEOD() override {}
    void Rewind() override {}
    void SeekPosition(UInt64_t) override {}
    void SeekFileMark(Int32_t) override {}
    using bea_Volume::GetNextBlockPosition;
    using bea_Volume::GetPrevBlockPosition;
    UInt32_t GetPrevBlockPosition(UInt32_t) override { return 1; }
    UInt32_t GetNextBlockPosition(UInt32_t) override { return 1; }
    bool IsSideA() override { return true; }
    bool IsSideB() override { return false; }
    void Init(bea_VolInfo_t& a_volInfo) override;
    bool MustDumpFRI(UInt32_t* a_checkOffset) override;
    void MarkEOD() override {}
    bool IsClosed() override;
    void ReadVolInfoFromHeader() override;

    virtual void GetRM();
    virtual void WriteVolHdr(bea_VolInfo_t& a_volInfo);
    using bea_Volume::WriteVolHdr;
    virtual void SetCalcPosition(UInt32_t a_pos) { m_calcPos = a_pos; }

    // Margin kept free on the last disc besides the FRI (KiB).
    static constexpr UInt32_t s_friSafetyKB = 1048576;

protected:
    void WriteRaw(const UInt8_t*, UInt32_t) override {}
    void ReadRaw(UInt8_t*, UInt32_t) override {}
    void ReadEstimSizes() override;

    static const char* const s_className;

private:
    cmn_Path HeaderPath() const { return MountDir() + ".header"; }
    // Opens a_file below the mount directory (made when not there), then checks that the
    // directory is still the cartridge's mount: a file it made in the mount point of an
    // unmounted cartridge is off the cartridge, taken away again, and the open fails.
    void OpenOnCartridge(cmn_File& a_file);

    const std::string m_devicePath;
    tlx::i_ResourceManager_var m_rm;
    std::string m_fileName;
};
