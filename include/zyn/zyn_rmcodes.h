// Codes carried in the numeric fields of the resource-manager records (i_rmtypes.idl).
#ifndef ZYN_RMCODES_H
#define ZYN_RMCODES_H

// Fixes the numbers that stand for media, library, slot, drive, partition and device states, some
// as single choices and some as bits to be combined. A media type divided by ten, remainder
// dropped, gives its family: 31 (mt_LTO_1) gives 3 (mf_LTO). New media types must keep to that
// pattern for it to hold.
enum zyn_MediaFamily_e
{
    mf_SENTINEL = -1,
    mf_UNKNOWN = 0,
    mf_AIT = 1,
    mf_DDS = 2,
    mf_LTO = 3,
    mf_DISK = 4,
    mf_MO = 5,
    mf_UDO = 6,
    mf_BD = 7,
    mf_CLOUD = 8,
    mf_ODA = 9
};

enum zyn_LibraryType_e
{
    lt_SENTINEL = -1,
    lt_UNKNOWN = 0,
    lt_SCSI = 1,
    lt_MANUAL = 2,
    lt_DUMMY = 3,
    lt_TCPIP = 4
};

// No name has the value 0, so a zeroed field matches no slot type.
enum zyn_SlotType_e
{
    st_SENTINEL = -1,
    st_TRANSPORT = 1,
    st_REPOSITORY = 2,
    st_IMPEXP = 3,
    st_DRIVE = 4
};

// Bits of i_Drive_t::capabilities.
enum zyn_DriveCapab_e
{
    dc_SENTINEL = -1,
    dc_UNKNOWN = 0,
    dc_WORM = 1,
    dc_CWO = 2
};

enum zyn_LibraryOption_e
{
    lopt_SENTINEL = -1,
    lopt_UNKNOWN = 0,
    lopt_PRIMARY = 1
};

// Bits of i_Partition_t::options and i_JobParams::partOptions.
enum zyn_PartitionOptions_e
{
    // As a bit mask -1 has every bit set, so compare with it before testing single options.
    pop_SENTINEL = -1,
    pop_UNKNOWN = 0,
    pop_SINGLEOPENVOL = 1,
    pop_CWO = 2,
    pop_NEVERRELEASE = 4,
    pop_NOFILESPLIT = 8,
    pop_ALLOWSETSPLIT = 16
};

// Zero means faulty here, not unknown, so a field merely zeroed reads as a fault.
enum zyn_EnvMonDevStatus_e
{
    dev_FAULTY = 0,
    dev_GOOD = 1,
    dev_NA = 2
};

// The MO_1 names are aliases of the MO_1X/MO_2X values.
enum zyn_MediaType_e
{
    mt_SENTINEL = -1,
    mt_UNKNOWN = 0,
    mt_AIT_1 = 11,
    mt_AIT_1_WORM = 12,
    mt_AIT_2 = 13,
    mt_AIT_2_WORM = 14,
    mt_AIT_3 = 15,
    mt_AIT_3_WORM = 16,
    mt_DDS_1 = 21,
    mt_DDS_2 = 22,
    mt_DDS_3 = 23,
    mt_DDS_4 = 24,
    mt_LTO_1 = 31,
    mt_LTO_2 = 32,
    mt_DISK = 40,
    mt_MO_1X = 50,
    mt_MO_1X_WORM = 51,
    mt_MO_2X = 52,
    mt_MO_2X_WORM = 53,
    mt_MO_4X = 54,
    mt_MO_4X_WORM = 55,
    mt_MO_8X = 56,
    mt_MO_8X_WORM = 57,
    mt_MO_14X = 58,
    mt_MO_14X_WORM = 59,
    mt_MO_1 = 50,
    mt_MO_1_WORM = 51,
    // Shares 52 with mt_MO_2X; a switch cannot have both as cases.
    mt_MO_1_CWO = 52,
    mt_UDO_1 = 60,
    mt_UDO_1_WORM = 61,
    mt_UDO_1_CWO = 62,
    mt_UDO_2 = 63,
    mt_UDO_2_WORM = 64,
    mt_UDO_2_CWO = 65,
    mt_BD_1 = 70,
    mt_BD_1_WORM = 71,
    mt_ODA_1 = 90,
    mt_ODA_1_WORM = 91
};

#endif
