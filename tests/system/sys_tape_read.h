#pragma once
// A tape read back block by block through the agent's own tape drive: the volume header, the
// data blocks up to a file mark or the end of data, then (closed volume) the blocks behind it.

#include <memory>
#include <string>
#include <vector>

#include "bea_drive.h"
#include "bea_medium.h"
#include "bea_volume.h"

struct sys_TapeContent
{
    std::string volID; // of the header
    std::vector<std::string> data;
    std::vector<std::string> behindMark;
    bool fileMark = false;
    int end = 0; // the code that ended the reading
};

inline sys_TapeContent sys_ReadTape(const std::string& a_url, const std::string& a_barcode,
                                    UInt32_t a_blockSize)
{
    sys_TapeContent c;
    std::unique_ptr<bea_Drive> drive(bea_Drive::CreateDrive(3));
    drive->Open(a_url, false, a_barcode, false);
    bea_Volume* vol = drive->GetMedium()->GetVolume(1);
    vol->Rewind();
    vol->ReadVolInfoFromHeader();
    c.volID = vol->GetVolumeID().ToString();
    vol->Rewind();
    vol->SeekFileMark(1);
    std::vector<UInt8_t> b(a_blockSize);
    std::vector<std::string>* into = &c.data;
    for (;;)
    {
        try
        {
            vol->Read(b.data());
            into->emplace_back(reinterpret_cast<char*>(b.data()), b.size());
        }
        catch (const zyn_Error& e)
        {
            if (e.GetError() == ie_MEDIUM_FILEMARK && !c.fileMark)
            {
                c.fileMark = true;
                into = &c.behindMark;
                continue;
            }
            c.end = e.GetError();
            break;
        }
    }
    drive->Close();
    return c;
}
