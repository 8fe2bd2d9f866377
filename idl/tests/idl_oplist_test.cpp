// The operation lists of the three served interfaces, in declaration order, read from the IDL text.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Throws when the file cannot be opened. googletest reports the exception as a failed test, where
// an empty text would lead to a misleading message later on.
std::string ReadFile(const std::string& a_path)
{
    std::ifstream in(a_path);
    if (!in)
    {
        throw std::runtime_error("cannot read " + a_path);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Copies the text without its comments, so that words, parentheses and semicolons inside them are
// not taken for declarations. Quoted strings get no special treatment: a // inside one starts a
// comment too. An unclosed comment drops the rest of the text.
std::string StripComments(const std::string& a_text)
{
    std::string out;
    for (size_t i = 0; i < a_text.size(); ++i)
    {
        if (a_text.compare(i, 2, "//") == 0)
        {
            // Moves to the line end itself, which the loop's increment then steps over. The
            // newline is therefore added by hand, or the last word of this line could fuse with
            // the first of the next.
            i = a_text.find('\n', i);
            if (i == std::string::npos)
            {
                break;
            }
            out += '\n';
        }
        else if (a_text.compare(i, 2, "/*") == 0)
        {
            i = a_text.find("*/", i + 2);
            if (i == std::string::npos)
            {
                break;
            }
            // i stands on the closing star. This step moves it to the slash and the loop's
            // increment moves it past.
            ++i;
        }
        else
        {
            out += a_text[i];
        }
    }
    return out;
}

// What ParseInterface extracts. The base stays empty for an interface without a colon clause, and
// ops keeps the order of the declarations.
struct Interface
{
    std::string base;
    std::vector<std::string> ops;
};

// Finds "interface NAME [: BASE] { ... };" and returns its base and the names of its operations
// (the identifier before each '(' at statement level).
Interface ParseInterface(const std::string& a_file, const std::string& a_name)
{
    // TLX_IDL_DIR has to be defined as a string when this is compiled. Comments go first, because
    // the searches below are plain text searches.
    const std::string text = StripComments(ReadFile(std::string(TLX_IDL_DIR) + "/" + a_file));
    const std::string key = "interface " + a_name;
    size_t pos = 0;
    while (true)
    {
        // Repeats until the name matches as a whole word. Searching for i_Component, for example,
        // would pass over an i_ComponentList and go on behind it. The first whole match must be
        // the definition, since the next brace is taken as the start of its body.
        pos = text.find(key, pos);
        if (pos == std::string::npos)
        {
            throw std::runtime_error(a_name + " not declared in " + a_file);
        }
        // At the very end of the text this reads the terminating zero, which a const std::string
        // allows and which counts as a word end.
        char next = text[pos + key.size()];
        if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_')
        {
            break;
        }
        pos += key.size();
    }
    const size_t open = text.find('{', pos);
    // The first "};" ends the body, so the interface must not contain a nested struct or enum that
    // closes the same way.
    const size_t close = text.find("};", open);
    Interface result;
    // The text between the name and the brace, such as " : i_Component ".
    std::string head = text.substr(pos + key.size(), open - pos - key.size());
    size_t colon = head.find(':');
    if (colon != std::string::npos)
    {
        std::istringstream hs(head.substr(colon + 1));
        // Extraction skips leading blanks and stops at the next one, so it yields a single base
        // name without surrounding space.
        hs >> result.base;
    }
    std::string body = text.substr(open + 1, close - open - 1);
    std::istringstream statements(body);
    std::string stmt;
    // Each piece up to a semicolon is one statement, even if it spans several lines. The remainder
    // after the last semicolon has no parenthesis and is skipped below.
    while (std::getline(statements, stmt, ';'))
    {
        // The first parenthesis opens the parameter list. The one in a raises clause comes later
        // in the statement and is not looked at.
        size_t paren = stmt.find('(');
        if (paren == std::string::npos)
        {
            continue;
        }
        size_t end = paren;
        // Steps back over blanks between the name and the parenthesis, so "GetHost (" and
        // "GetHost(" give the same result.
        while (end > 0 && std::isspace(static_cast<unsigned char>(stmt[end - 1])))
        {
            --end;
        }
        size_t begin = end;
        // Walks back over identifier characters to the start of the name. For "void GetHost (in
        // long x)", end is 12 and begin stops at 5, which yields GetHost and leaves out the return
        // type.
        while (begin > 0 && (std::isalnum(static_cast<unsigned char>(stmt[begin - 1])) ||
                             stmt[begin - 1] == '_'))
        {
            --begin;
        }
        result.ops.push_back(stmt.substr(begin, end - begin));
    }
    return result;
}

// Must list the operations in the order of the IDL text, since the comparison goes position by
// position. Adding, removing or moving an operation means editing this list, and a changed number
// also means editing the count in CountsMatchTheInterfaces.
const std::vector<std::string> c_rmOps = {
    "GetResources",
    "ExchangeResources",
    "GetCopyStatus",
    "GetHost",
    "GetNewMigId",
    "GetRecallResources",
    "ExchangeRecallResources",
    "ReleaseResource",
    "ReleaseRedundantResources",
    "ReleaseMagazineResources",
    "CancelGetResource",
    "UseNewResource",
    "ReserveDiskBuffer",
    "SetODAIPAddress",
    "GetODAIPAddress",
    "ValidateL10IPAddress",
    "AddCartridges",
    "waitForExchange",
    "WaitForJobsToComplete",
    "RemoveCartridges",
    "RemoveCartridgesByPolicy",
    "IsIEStationLocked",
    "ReleaseDiskBuffer",
    "ReserveFRIBuffer",
    "ReleaseFRIBuffer",
    "MediumLoaded",
    "MediumUnLoaded",
    "MediumEjected",
    "MediumEntered",
    "MediumToScratchPool",
    "MediumToBackupPool",
    "CheckFreeMedia",
    "VolumeFull",
    "VolumeFullEx",
    "VolumeEmpty",
    "VolumeUsage",
    "MarkMediumInUse",
    "ClearMediumInUse",
    "MediumStatusSet",
    "MediumStatusClear",
    "SetMediumUnusable",
    "MediumVolStatusSet",
    "MediumVolStatusClear",
    "MediumVolLockedSet",
    "MediumVolLockedClear",
    "DriveStatusSet",
    "DriveStatusClear",
    "MediaPoolStatusSet",
    "MediaPoolStatusClear",
    "CheckCopGen",
    "InventoryUpdateAll",
    "InventoryUpdate",
    "LibraryStatusSet",
    "LibraryStatusClear",
    "GetHWInfo",
    "GetDriveHWInfo",
    "SetDriveHWInfo",
    "Load",
    "Unload",
    "Exchange",
    "ExchangeMagazine",
    "LoadSlot",
    "HandleLAError",
    "AddPartition",
    "AddPartitionTemplate",
    "RemovePartition",
    "UpdatePartition",
    "UpdatePartTemplate",
    "SelectPartition",
    "SelectPartitionByUUID",
    "RMSelectPartitionByMediaSN",
    "UpdatePartitionPasswdByUuid",
    "ShowPartitionPasswordByUuid",
    "PartitionStatusSet",
    "PartitionStatusClear",
    "MaxRecoveredFileIdSet",
    "SelectAllPartition",
    "SelectAllCloudProviders",
    "SelectCloudProvider",
    "SelectCloudVolume",
    "SelectCloudVolumeByPoolKey",
    "SelectAllCloudVolumes",
    "GetCloudVolumeMigratedDataSize",
    "VerifyCloudCredentials",
    "RegisterPartition",
    "UnRegisterPartition",
    "GetNewJobID",
    "AddLibrary",
    "AddDrive",
    "AddDriveHost",
    "AddDiskSubsys",
    "AddSlot",
    "AddMediaPool",
    "AddMediaPoolTemplate",
    "AddCloudVolume",
    "AddMedium",
    "AddMediumVol",
    "AddMediaSet",
    "RemoveLibrary",
    "RemoveDrive",
    "RemoveDriveHost",
    "RemoveDSS",
    "RemoveSlot",
    "RemoveMediaPool",
    "RemoveMedium",
    "RemoveMediumVol",
    "UpdateCloudProvider",
    "RemoveCloudProvider",
    "UpdateLibrary",
    "UpdateDrive",
    "UpdateDriveIDs",
    "UpdateDriveHost",
    "UpdateDiskSubsys",
    "UpdateSlot",
    "UpdateMediaPool",
    "UpdateMedium",
    "InventoryUpdateMedium",
    "ChangeMediumBarcodes",
    "UpdateMediumVol",
    "SelectLibrary",
    "SelectAllLibraries",
    "SelectDrive",
    "SelectDriveByKey",
    "SelectDriveByAddr",
    "SelectDrivesByLibrary",
    "SelectAllDrives",
    "SelectDriveHost",
    "SelectAllDriveHosts",
    "SelectDSS",
    "SelectAllDSS",
    "SelectSlot",
    "SelectAllSlots",
    "SelectNextFreeSlot",
    "SelectFirstBadBarcodeSlot",
    "SelectSlotsByStatus",
    "SelectMediaPool",
    "SelectMediaPoolbyUUID",
    "SelectMediaPoolByType",
    "SelectMediaPoolByPartition",
    "SelectMediaPoolByKey",
    "SelectAllMediaPools",
    "ListAllMagazines",
    "SelectMedium",
    "SelectMediumByDrive",
    "SelectMediumByVolList",
    "SelectMediumByKey",
    "SelectMediumByMediaSetKey",
    "ForceCloseMedia",
    "SelectMediumByPool",
    "SelectMediumBySerialNo",
    "GetMediaLocation",
    "SelectAllMedia",
    "SelectAllMediaOrderedBySet",
    "SelectAllIOMagMedia",
    "GetMediaSetSize",
    "GetOMMCandidate",
    "GetOMMCandidates",
    "GetOfflineCandidates",
    "GetOMMCandidateCount",
    "GetOpenOMMCandidate",
    "GetOpenOMMCandidateCount",
    "GetHighestSetOMMCount",
    "GetCleaningCandidate",
    "GetCleaningCandidateCount",
    "GetCleaningCandidateCountForLib",
    "BarcodeIsDuplicate",
    "GetMisplacedMedium",
    "SelectMediumVol",
    "SelectMediumVolByKey",
    "SelectMediumVolByUUID",
    "SelectMediumVolByUdoId",
    "SelectAllMediumVol",
    "SelectAllMediumVolByBarcode",
    "SelectAllMediumVolByPart",
    "IsSomeVolumeUsed",
    "SelectAllUnrecoveredMedVol",
    "SetRecoveryFlag",
    "ClearRecoveryFlag",
    "GetAllResyncCandidates",
    "GetCloudResyncCount",
    "GetCloudResyncCandidates",
    "ClearCloudResync",
    "GetMediaPendingForResync",
    "RefreshAllPartRecoveryStatus",
    "MarkFSCRebuildFromMedia",
    "ExitPartRecovery",
    "GetAllJobs",
    "GetJob",
    "GetJobByMedium",
    "StartLA",
    "StopLA",
    "GetLA",
    "ReconfigureLibrary",
    "SetPriorityModifier",
    "SetPhase",
    "PoolInfo",
    "RegisterDaemon",
    "ReserveDaemon",
    "ReleaseDaemon",
    "SlotEmpty",
    "RefreshCfg",
    "SetBackupStatus",
    "ReportHWOperation",
    "ClearErrorByDrive",
    "GetErrorByDrive",
    "GetErrorByMedium",
    "CheckMedDriveCombValid",
    "ReserveNextMediaSeqNumber",
    "GetSkippedMedSeqList",
    "CorrectCloseTimes",
    "CloseOldGenMedia",
    "GetMaxBackupedSeqNum",
    "IsPoolPerLibraryOn",
    "IsMasterLibrary",
    "IsSlaveLibrary",
    "IsInventoryActive",
    "WaitInventoryComplete",
    "GetNemlockKeyItemUUID",
    "GetNemlockKeyItemNumber",
    "GetNumNemlockKeys",
    "SetNemlockResyncKey",
    "GetNemlockResyncKeyByNum",
    "GetNumResyncedKeys",
    "HandleNemlockChecksum",
    "CreateResyncPartitionKey",
    "NamespaceSearch",
    "SelectMigExclusionByPartitionUuid",
    "AddMigExclusion",
    "UpdateMigExclusion",
    "RemoveMigExclusion",
    "InitialiseBackgroundRecall",
    "ReserveBckgrndRecallResource",
    "ReleaseBckgrndRecallResource",
    "SelectBackgroundRecallMediaPart",
    "SelectBackgroundRecallMedia",
    "ResetBackgroundRecall",
    "AddUploadStat",
    "AddDownloadStat",
    "SelectMediaSetByKey",
    "SelectMediaSetById",
    "SelectAllMediaSets",
    "UpdateMediasetStatus",
    "AssignSetBarcode",
};
// ReportHWOperation stands here and in c_rmOps as well. Each list describes what its own interface
// declares, so the shared name is no duplicate.
const std::vector<std::string> c_beaOps = {
    "GetMediumSize",
    "GetVolumeSizes",
    "GetVolInfo",
    "Format",
    "ReadSector",
    "Init",
    "UseResources",
    "ReleaseResources",
    "UpdateResources",
    "ReportHWOperation",
    "Migrate",
    "Recall",
    "CloseMediumVolume",
    "ReadFastRecoveryInfo",
    "RecreateFastRecoveryInfo",
    "CheckFastRecoveryInfo",
    "VolDupRead",
    "VolDupWrite",
    "RecreateMIC",
    "Reserve",
    "Release",
    "AbortJob",
    "WaitJobEnd",
    "RecoverFSC",
    "RecoverFSCCloud",
    "AbortPolling",
    "GetUniqueID",
    "WriteMediaSetID",
    "GetHold",
};
// Unlike the two lists above, this one belongs to an interface that is expected to have no base.
const std::vector<std::string> c_lifOps = {
    "initLibrary_ODA",
    "GetLibInfo_ODA",
    "GetLibSlotConfig_ODA",
    "GetLibSlots_ODA",
    "GetDriveSlots_ODA",
    "GetDrivename_ODA",
    "LockIEStation_ODA",
    "UnLockIEStation_ODA",
    "GetLibraryStatus_ODA",
    "moveCartridge_ODA",
    "moveL30Cartridge_ODA",
    "GetL30DeviceMap",
    "SetSlotStatus_ODA",
    "GetODAdriveInfo",
    "GetODAMediumType",
    "GetODAMediumInfo",
    "IsMediumPresentinDrive_ODA",
    "FormatMedium_ODA",
    "FinalizeMedium_ODA",
    "GetDriveLog",
    "GetDriverLog",
    "FlushBufferToMedia_ODA",
    "GetODAFileRecordingInfo",
    "MountCartridgeByDriveName_ODA",
    "MountCartridgeByID_ODA",
    "UnmountCartridge_ODA",
    "UnmountCartridgeByID_ODA",
    "IsCartridgeMounted_ODA",
    "EjectCartridge_ODA",
};

// The operations that i_ResourceManager and i_BackEndAgent inherit. They are missing from those
// lists because ParseInterface reads only an interface's own body and does not follow its base.
const std::vector<std::string> c_componentOps = {"GetVersion", "StartDebug",
                                                 "StopDebug",  "SetCompletionStatus",
                                                 "Remove",     "GetCompletionStatus"};

void ExpectSameList(const std::vector<std::string>& a_expected,
                    const std::vector<std::string>& a_actual)
{
    // Stops on a different length, as the loop indexes both vectors. A missing or extra operation
    // is therefore reported by the two sizes only, without a name.
    ASSERT_EQ(a_expected.size(), a_actual.size());
    for (size_t i = 0; i < a_expected.size(); ++i)
    {
        // The position is counted from 1. After an operation has moved, the entries between its
        // old and new place are reported too, so the first message is the one to look at.
        EXPECT_EQ(a_expected[i], a_actual[i]) << "operation #" << (i + 1);
    }
}

// One row of the parameterised test. It holds pointers only, which is sound because the string
// literals and the namespace-level lists live as long as the program.
struct Case
{
    const char* file;
    const char* name;
    const char* base;
    const std::vector<std::string>* ops;
};

// googletest finds this function through the type's namespace, so it must stay in the same one as
// Case. Without it, failures would show the raw bytes of the struct, pointers included.
void PrintTo(const Case& a_case, std::ostream* a_os)
{
    *a_os << a_case.name;
}

// Carries no state of its own. It exists so that TEST_P can hand each test one Case.
class OperationListTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(OperationListTest, DeclaresTheOperationsInOrder)
{
    const Case& c = GetParam();
    // An unreadable file or a missing interface throws here and fails only the case concerned.
    Interface itf = ParseInterface(c.file, c.name);
    // One side is a std::string, so this compares the text and not the pointer.
    EXPECT_EQ(c.base, itf.base);
    ExpectSameList(*c.ops, itf.ops);
}

// The last argument names each case after its interface, giving test names that end in
// /i_BackEndAgent and not in an index. googletest accepts only letters, digits and underscores
// there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, OperationListTest,
    ::testing::Values(Case{"i_rm.idl", "i_ResourceManager", "i_Component", &c_rmOps},
                      Case{"i_bea.idl", "i_BackEndAgent", "i_Component", &c_beaOps},
                      Case{"i_lif.idl", "i_libsdkinterface", "", &c_lifOps},
                      Case{"i_component.idl", "i_Component", "", &c_componentOps}),
    [](const ::testing::TestParamInfo<Case>& a_info) { return std::string(a_info.param.name); });

// When an operation is added to the IDL and to its list together, the order test still passes, so
// the fixed numbers make a change in interface size a deliberate step. The instantiated cases
// carry the prefix Interfaces/, which keeps them apart from this plain test of the same suite
// name.
TEST(OperationListTest, CountsMatchTheInterfaces)
{
    EXPECT_EQ(243u, c_rmOps.size());
    EXPECT_EQ(29u, c_beaOps.size());
    EXPECT_EQ(29u, c_lifOps.size());
}

// The optical interface declares no user exception; the two others raise i_ZynException everywhere.
TEST(OperationListTest, RaisesClauses)
{
    const std::string lif = StripComments(ReadFile(std::string(TLX_IDL_DIR) + "/i_lif.idl"));
    // A search for the bare word, so an identifier that contains it would also make this fail.
    EXPECT_EQ(std::string::npos, lif.find("raises"));
    for (const char* file : {"i_rm.idl", "i_bea.idl"})
    {
        const std::string text = StripComments(ReadFile(std::string(TLX_IDL_DIR) + "/" + file));
        size_t ops = 0;
        size_t raises = 0;
        // Matches the clause exactly as spelled, with one space before the parenthesis and
        // i_ZynException as the only exception. Another spacing or a second exception in the list
        // is not counted and makes the totals disagree.
        for (size_t p = text.find("raises (i_ZynException)"); p != std::string::npos;
             p = text.find("raises (i_ZynException)", p + 1))
        {
            ++raises;
        }
        // Counts closing parentheses. An operation that raises has two, one for its parameters and
        // one for the raises clause, so 29 operations give 58 against 2 * 29.
        for (size_t p = text.find(')'); p != std::string::npos; p = text.find(')', p + 1))
        {
            ++ops;
        }
        // An operation without the clause adds one parenthesis and no match, which breaks the
        // balance. So would a parenthesis elsewhere in the IDL file, for example in a constant
        // expression.
        EXPECT_EQ(ops, 2 * raises) << file;
    }
}

} // namespace
