/*
 * Fills an empty resource manager with a small fixed catalogue and later checks it by counting the
 * records of each kind. Records are added from the outside in, library before drives and slots,
 * pools before the media set, and the set before its media, because later ones name earlier ones.
 * The Add calls hand back keys and UUIDs in the record passed to them, and the seeding carries
 * these on. The expected counts are written out in the check, so a change to one function needs
 * the same change in the other.
 */
#include "rm_catalog_seed.h"

#include <string>

namespace
{

const char* const c_lib = "DEMOLIB";
const char* const c_barcodes[] = {"DEMO01L6", "DEMO02L6", "DEMO03L6"};

tlx::i_Drive_t Drive(const std::string& a_name, const std::string& a_index)
{
    tlx::i_Drive_t d{};
    d.libraryName = c_lib;
    d.driveName = a_name.c_str();
    d.driveIndex = a_index.c_str();
    d.mediaFamily = 3;
    d.drivePath = ("/dev/" + a_name).c_str();
    return d;
}

tlx::i_MediaPool_t Pool(const char* a_name, int32_t a_type)
{
    tlx::i_MediaPool_t p{};
    p.mediaPoolName = a_name;
    p.mediaPoolType = a_type;
    p.mediaFamily = 3;
    p.blockSize = 262144;
    p.numOfVolumes = 2;
    p.sizeOfVolume = 1000;
    return p;
}

} // namespace

void sys_SeedCatalogue(tlx::i_ResourceManager_ptr a_rm)
{
    tlx::i_Library_t lib{};
    lib.libraryName = c_lib;
    lib.host = "localhost";
    lib.controlDevice = "/dev/sg0";
    lib.mediaFamily = 3;
    a_rm->AddLibrary(lib);

    for (int i = 0; i < 2; ++i)
    {
        // Gives drive0 with index 256 and drive1 with index 257.
        tlx::i_Drive_t d = Drive("drive" + std::to_string(i), std::to_string(256 + i));
        a_rm->AddDrive(d);
        tlx::i_DriveHost_t h{};
        h.host = "localhost";
        h.driveName = d.driveName;
        h.controlDevice = d.drivePath;
        a_rm->AddDriveHost(h);
    }
    for (int i = 0; i < 4; ++i)
    {
        tlx::i_Slot_t s{};
        s.libraryName = c_lib;
        // Addresses 4096 to 4099; the media below use the first three, so the last slot stays
        // empty.
        s.slotAddr = std::to_string(4096 + i).c_str();
        s.slotType = 2;
        a_rm->AddSlot(s);
    }
    tlx::i_MediaPool_t scratch = Pool("scratch", 4);
    a_rm->AddMediaPool(scratch);
    tlx::i_MediaPool_t data = Pool("data", 1);
    a_rm->AddMediaPool(data);

    tlx::i_MediaSet_t set{};
    // Known only after AddMediaPool has filled it into data, so the pool has to be added first.
    set.mediaPoolKey = data.mediaPoolKey;
    a_rm->AddMediaSet(set);

    int slot = 4096;
    for (const char* bc : c_barcodes)
    {
        tlx::i_Medium_t m{};
        m.barcode = bc;
        m.poolUUIDString = data.poolUUIDString;
        m.libraryName = c_lib;
        // Counts up after use: DEMO01L6 lies in 4096, DEMO02L6 in 4097 and DEMO03L6 in 4098.
        m.slotAddr = std::to_string(slot++).c_str();
        m.slotType = 2;
        m.numOfVolumes = 2;
        m.mediaSetKey = static_cast<tlx::i_Index_t>(set.mediaSetKey);
        a_rm->AddMedium(m);
        for (int v = 1; v <= 2; ++v)
        {
            tlx::i_MediumVol_t vol{};
            vol.mediumBarcode = bc;
            vol.medVolNr = v;
            vol.medVolId = (std::string(bc) + "-" + std::to_string(v)).c_str();
            vol.volSize = 1000;
            a_rm->AddMediumVol(vol);
        }
    }
}

bool sys_CheckCatalogue(tlx::i_ResourceManager_ptr a_rm, std::ostream& a_out)
{
    tlx::i_LibrarySeq_t_var libs = a_rm->SelectAllLibraries();
    tlx::i_DriveSeq_t_var drives = a_rm->SelectDrivesByLibrary(c_lib);
    tlx::i_DriveHostSeq_t_var hosts = a_rm->SelectAllDriveHosts();
    tlx::i_SlotSeq_t_var slots = a_rm->SelectAllSlots();
    tlx::i_MediaPoolSeq_t_var pools = a_rm->SelectAllMediaPools();
    tlx::i_MediumSeq_t_var media = a_rm->SelectAllMedia();
    tlx::i_MediumVolSeq_t_var vols = a_rm->SelectAllMediumVol();
    tlx::i_Medium_t_var first = a_rm->SelectMedium(c_barcodes[0]);
    // The set's key is taken from the first medium, as the check does not know what key the
    // seeding was given.
    tlx::i_MediumSeq_t_var inSet =
        a_rm->SelectMediumByMediaSetKey(static_cast<tlx::i_DBKey_t>(first->mediaSetKey));
    a_out << "libraries:     " << libs->length() << "\n"
          << "drives:        " << drives->length() << "\n"
          << "drive hosts:   " << hosts->length() << "\n"
          << "slots:         " << slots->length() << "\n"
          << "media pools:   " << pools->length() << "\n"
          << "media:         " << media->length() << "\n"
          << "volumes:       " << vols->length() << "\n"
          << "media in set:  " << inSet->length() << "\n";
    // Exact counts, so records from elsewhere make it fail too. Three media with two volumes each
    // give the 6.
    return libs->length() == 1 && drives->length() == 2 && hosts->length() == 2 &&
           slots->length() == 4 && pools->length() == 2 && media->length() == 3 &&
           vols->length() == 6 && inSet->length() == 3 &&
           std::string(first->slotAddr.in()) == "4096";
}
