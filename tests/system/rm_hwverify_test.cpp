// The start-up hardware verification of the daemon tlx-rm (TLX_AUTOCFG_HW_DEVICES=1) over a
// catalogue seeded in its database file, against the device list of the host's service-daemon
// stand-in that lives in this test. The library agents of the verified and the added library
// are stand-ins here too, found by name. Start-up brings the catalogue in line with the devices
// (library verified and renamed for its role, library added, libraries and drives without a
// device disabled, revisions written); a second inventory with automatic configuration changes
// nothing; the eight hardware operations answer over IIOP.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cmn.h"
#include "cmn_media.h"
#include "i_rm.h"
#include "ipc_corba.h"
#include "peer_la.h"
#include "peer_service.h"
#include "rmdb.h"
#include "sys_rm_fixture.h"

namespace
{

using S = std::string;

const char* const c_host = "hwhost";
const unsigned c_timeout = 120; // seconds; only a hung process reaches it
const uint32_t c_lto = 3;       // media family of every device here
const uint32_t c_disabled = 0x4;

tlx::i_Device_t Device(uint32_t a_type, uint32_t a_target, const S& a_id, const S& a_name,
                       const S& a_serial)
{
    tlx::i_Device_t d = peer_Device(a_type, 0, a_target, a_id, a_name, a_serial, c_host);
    d.vendorID = "ACME";
    d.productID = a_type == 8 ? "Stacker" : "Tape-9";
    d.productRevision = "R2";
    d.mediaFamily = c_lto;
    return d;
}

tlx::i_Device_t Changer(const S& a_id, const S& a_serial, uint32_t a_slots, uint32_t a_mailslots,
                        std::vector<uint32_t> a_targets)
{
    tlx::i_Device_t d = Device(8, 0, a_id, "/dev/" + a_id, a_serial);
    d.numSlots = a_slots;
    d.numMailslots = a_mailslots;
    peer_SetDriveTargets(d, a_targets);
    return d;
}

// The devices of the host: changer sgA (drive targets 1 and 2, only 1 present) answers to
// LIB1 by its control device; changer sgB with the drive at target 3 is new; a disk is ignored.
tlx::i_DeviceSeq_t Devices()
{
    const std::vector<tlx::i_Device_t> list = {
        Changer("sgA", "LIBSN-A", 4, 1, {1, 2}),    Device(7, 1, "tapeA1", "/dev/nst1", "DRV-A1"),
        Changer("sgB", "LIBSN-B", 2, 0, {3}),       Device(7, 3, "tapeB3", "/dev/nst3", "DRV-B3"),
        Device(0, 5, "disk5", "/dev/sda", "DSK-5"),
    };
    tlx::i_DeviceSeq_t seq;
    seq.length(static_cast<CORBA::ULong>(list.size()));
    for (size_t i = 0; i < list.size(); ++i)
    {
        seq[static_cast<CORBA::ULong>(i)] = list[i];
    }
    return seq;
}

// Empty storage elements "1".."n", what a library agent's inventory of an empty library shows.
tlx::i_UpdateList_t EmptySlots(uint32_t a_count)
{
    tlx::i_UpdateList_t elems;
    elems.length(a_count);
    for (CORBA::ULong i = 0; i < a_count; ++i)
    {
        elems[i].type = 2;
        elems[i].slot = std::to_string(i + 1).c_str();
        elems[i].isFull = false;
        elems[i].barcode = elems[i].library = elems[i].barcode2 = elems[i].serialNum = "";
    }
    return elems;
}

struct Event
{
    S status, category, object, text;
};

class RmHwVerifyTest : public sys_RmFixture
{
protected:
    RmHwVerifyTest() : sys_RmFixture(c_host) {}

    void SetUp() override
    {
        sys_RmFixture::SetUp();
        m_hostLA = new peer_LA_i(m_hostScript);
        m_hostLA->SetInventory(EmptySlots(4));
        tlx::i_LibHWInfo_t info{};
        info.libName = "Host";
        info.intCabTemp = 27;
        info.overTemp = false;
        info.frontFan = info.rearFan = 1;
        info.updateTime = 1700000000;
        m_hostLA->SetHWInfo(info);
        Serve(m_hostLA, ipc_Corba::PathLA(c_host, "Host"));
        m_attachedLA = new peer_LA_i(m_attachedScript);
        m_attachedLA->SetInventory(EmptySlots(2));
        Serve(m_attachedLA, ipc_Corba::PathLA(c_host, "Attached"));
    }
    std::map<S, S> Env() const
    {
        return sys_RmFixture::Env({{"TLX_OPERATION_MODE", std::to_string(TLX_NORMAL_MODE)},
                                   {"TLX_AUTOCFG_HW_DEVICES", "1"},
                                   {"TLX_DEBUG", "2"}});
    }
    S Output() const { return RMOutput(); }

    // The catalogue before start: LIB1 (known by its control device only, on another host)
    // with D1 (stale identity, index and host record) and D2 (no device), slots 1-3 and 5;
    // LIB3 with D3 and two slots, no device at all; one offline medium.
    void Seed()
    {
        rm_DBThread db(m_dirs.db + "tlx-rm.db");
        db.Start();
        auto lib = [&](const char* a_name, const char* a_ctrl, const char* a_scsi)
        {
            tlx::i_Library_t l{};
            l.libraryName = a_name;
            l.host = "oldhost";
            l.controlDevice = a_ctrl;
            l.libraryType = 1;
            l.mediaFamily = c_lto;
            l.productID = l.serialNo = l.vendorID = l.firmwareRev = l.IPAddress = "";
            l.scsiID = a_scsi;
            dbo_AddLibrary(l, db).Execute();
        };
        auto drive = [&](const char* a_name, const char* a_lib, const char* a_index,
                         const char* a_scsi, const char* a_serial)
        {
            tlx::i_Drive_t d{};
            d.libraryName = a_lib;
            d.driveName = a_name;
            d.driveIndex = a_index;
            d.mediaFamily = c_lto;
            d.firmwareRev = d.vendorID = d.productID = "";
            d.scsiID = a_scsi;
            d.serialNo = a_serial;
            d.drivePath = "/dev/old";
            int32_t libKey = 0;
            dbo_AddDrive(d, libKey, db).Execute();
        };
        auto slot = [&](const char* a_lib, const char* a_addr)
        {
            tlx::i_Slot_t s{};
            s.libraryName = a_lib;
            s.slotAddr = a_addr;
            s.slotType = 2;
            dbo_AddSlot(s, db).Execute();
        };
        lib("LIB1", "sgA", "");
        lib("LIB3", "sgC", "sgC");
        drive("D1", "LIB1", "7", "oldA1", "DRV-A1");
        drive("D2", "LIB1", "2", "tapeA2", "DRV-A2");
        drive("D3", "LIB3", "1", "tapeC1", "DRV-C1");
        tlx::i_DriveHost_t h;
        h.host = "oldhost";
        h.driveName = "D1";
        h.controlDevice = "oldA1";
        dbo_AddDriveHost(h, db).Execute();
        for (const char* a : {"1", "2", "3", "5"})
        {
            slot("LIB1", a);
        }
        slot("LIB3", "1");
        slot("LIB3", "2");
        tlx::i_Medium_t m{};
        m.barcode = "MED001L5";
        m.barcode2 = m.diskSubsysName = m.location = m.mediumSerialNo = m.initDriveName = "";
        m.poolUUIDString = m.driveName = m.libraryName = m.slotAddr = "";
        m.mediumType = 31;
        dbo_AddMedium(m, db).Execute();
        db.Shutdown();
    }

    // Every catalogue record the run may touch, one line each, as read over CORBA.
    static S Catalogue(tlx::i_ResourceManager_ptr a_rm)
    {
        std::set<S> lines;
        tlx::i_LibrarySeq_t_var libs = a_rm->SelectAllLibraries();
        for (CORBA::ULong i = 0; i < libs->length(); ++i)
        {
            const tlx::i_Library_t& l = libs[i];
            std::ostringstream o;
            o << "library " << l.libraryKey << " " << l.libraryName.in() << " status=" << l.status
              << " host=" << l.host.in() << " ctrl=" << l.controlDevice.in()
              << " type=" << l.libraryType << " family=" << l.mediaFamily
              << " options=" << l.options << " product=" << l.productID.in()
              << " serial=" << l.serialNo.in() << " vendor=" << l.vendorID.in()
              << " firmware=" << l.firmwareRev.in() << " scsi=" << l.scsiID.in()
              << " ip=" << l.IPAddress.in();
            lines.insert(o.str());
        }
        tlx::i_DriveSeq_t_var drives = a_rm->SelectAllDrives();
        for (CORBA::ULong i = 0; i < drives->length(); ++i)
        {
            const tlx::i_Drive_t& d = drives[i];
            std::ostringstream o;
            o << "drive " << d.driveKey << " " << d.driveName.in() << "@" << d.libraryName.in()
              << ":" << d.driveIndex.in() << " status=" << d.status << " family=" << d.mediaFamily
              << " caps=" << d.capabilities << " firmware=" << d.firmwareRev.in()
              << " scsi=" << d.scsiID.in() << " vendor=" << d.vendorID.in()
              << " product=" << d.productID.in() << " serial=" << d.serialNo.in()
              << " path=" << d.drivePath.in();
            lines.insert(o.str());
        }
        tlx::i_SlotSeq_t_var slots = a_rm->SelectAllSlots();
        for (CORBA::ULong i = 0; i < slots->length(); ++i)
        {
            lines.insert("slot " + S(slots[i].libraryName.in()) + ":" + slots[i].slotAddr.in() +
                         " type=" + std::to_string(slots[i].slotType) +
                         " status=" + std::to_string(slots[i].status));
        }
        tlx::i_DriveHostSeq_t_var hosts = a_rm->SelectAllDriveHosts();
        for (CORBA::ULong i = 0; i < hosts->length(); ++i)
        {
            lines.insert("drivehost " + S(hosts[i].driveName.in()) + " " + hosts[i].host.in() +
                         " " + hosts[i].controlDevice.in());
        }
        S out;
        for (const S& l : lines)
        {
            out += l + "\n";
        }
        return out;
    }
    // The revision files of libraries and drives in the repository: relative path -> content.
    std::map<S, S> Revisions() const
    {
        namespace fs = std::filesystem;
        std::map<S, S> out;
        const fs::path base = m_dirs.cfgSys.GetParent().Str();
        for (const char* kind : {"library", "drive"})
        {
            std::error_code ec;
            if (!fs::exists(base / kind, ec))
            {
                continue;
            }
            for (const auto& e : fs::recursive_directory_iterator(base / kind))
            {
                if (e.is_regular_file())
                {
                    out[fs::relative(e.path(), base).string()] = sys_ReadFile(e.path().string());
                }
            }
        }
        return out;
    }
    // The operator events so far, in order.
    std::vector<Event> Events() const
    {
        std::vector<Event> out;
        std::istringstream in(sys_ReadFile(m_dirs.log + "tlx_events.log"));
        S line;
        while (std::getline(in, line))
        {
            std::vector<S> f;
            size_t pos = 0;
            for (int k = 0; k < 8; ++k)
            {
                const size_t bar = line.find('|', pos);
                if (bar == S::npos)
                {
                    break;
                }
                f.push_back(line.substr(pos, bar - pos));
                pos = bar + 1;
            }
            if (f.size() == 8)
            {
                out.push_back({f[3], f[5], f[7], line.substr(pos)});
            }
        }
        return out;
    }
    // How many events have this status, object and text (the category "INVENTORY").
    size_t Count(const std::vector<Event>& a_events, const S& a_status, const S& a_object,
                 const S& a_text) const
    {
        size_t n = 0;
        for (const Event& e : a_events)
        {
            n += e.status == a_status && e.category == "INVENTORY" && e.object == a_object &&
                         e.text == a_text
                     ? 1
                     : 0;
        }
        return n;
    }
    static S Dump(const std::vector<Event>& a_events)
    {
        S out;
        for (const Event& e : a_events)
        {
            out += e.status + "|" + e.category + "|" + e.object + "|" + e.text + "\n";
        }
        return out;
    }
    static size_t Errors(const std::vector<Event>& a_events)
    {
        size_t n = 0;
        for (const Event& e : a_events)
        {
            n += e.status == "ERROR" || e.status == "CRITICAL" ? 1 : 0;
        }
        return n;
    }
    // "key name@library" of every drive of the catalogue, and of every entry of the hardware
    // information cache.
    static std::multiset<S> CatalogueDrives(tlx::i_ResourceManager_ptr a_rm)
    {
        std::multiset<S> out;
        tlx::i_DriveSeq_t_var drives = a_rm->SelectAllDrives();
        for (CORBA::ULong i = 0; i < drives->length(); ++i)
        {
            out.insert(std::to_string(drives[i].driveKey) + " " + drives[i].driveName.in() + "@" +
                       drives[i].libraryName.in());
        }
        return out;
    }
    static std::multiset<S> CacheEntries(tlx::i_ResourceManager_ptr a_rm)
    {
        std::multiset<S> out;
        tlx::i_DriveHWInfoSeq_t_var hw = a_rm->GetDriveHWInfo();
        for (CORBA::ULong i = 0; i < hw->length(); ++i)
        {
            out.insert(std::to_string(hw[i].drvKey) + " " + hw[i].drvName.in() + "@" +
                       hw[i].libName.in());
        }
        return out;
    }
    static tlx::i_Drive_t_var Drive(tlx::i_ResourceManager_ptr a_rm, const char* a_name)
    {
        return a_rm->SelectDrive(a_name);
    }

    peer_Script m_hostScript;
    peer_LA_i* m_hostLA = nullptr;
    peer_Script m_attachedScript;
    peer_LA_i* m_attachedLA = nullptr;
};

TEST_F(RmHwVerifyTest, StartUpBringsTheCatalogueInLineAndASecondRunChangesNothing)
{
    Seed();
    m_svc->SetDevices(Devices());
    tlx::i_ResourceManager_var rm = StartRM(TLX_RM_PATH, Env(), c_timeout);
    ASSERT_FALSE(CORBA::is_nil(rm)) << Output();
    // Start-up ends with the background-recall restart, after the inventory.
    ASSERT_TRUE(sys_WaitStartUpEnd(*m_rm, m_mifScript, c_timeout)) << Output();
    ASSERT_EQ(m_mifScript.Count("RestartBackgroundRecall"), 1u) << Output();
    ASSERT_EQ(m_svcScript.Count("GetSCSIDevices"), 1u);
    EXPECT_EQ(m_svcScript.Calls("GetSCSIDevices")[0].args, std::vector<S>{"cached"});
    EXPECT_EQ(m_svcScript.Count("Execute"), 0u); // both agents were found by name

    // Libraries: LIB1 took its device's identity and, as the first master, the name "Host";
    // sgB became the slave library "Attached"; LIB3 has no device and is disabled.
    tlx::i_Library_t_var host = rm->SelectLibrary("Host");
    EXPECT_EQ(host->status, 0u);
    EXPECT_STREQ(host->host.in(), c_host);
    EXPECT_STREQ(host->controlDevice.in(), "sgA");
    EXPECT_STREQ(host->scsiID.in(), "sgA");
    EXPECT_STREQ(host->serialNo.in(), "LIBSN-A");
    EXPECT_STREQ(host->vendorID.in(), "ACME");
    EXPECT_STREQ(host->productID.in(), "Stacker");
    EXPECT_EQ(host->options & 0x1u, 0x1u);
    tlx::i_Library_t_var attached = rm->SelectLibrary("Attached");
    EXPECT_EQ(attached->status, 0u);
    EXPECT_STREQ(attached->serialNo.in(), "LIBSN-B");
    EXPECT_STREQ(attached->host.in(), c_host);
    EXPECT_EQ(attached->options & 0x1u, 0u);
    tlx::i_Library_t_var lib3 = rm->SelectLibrary("LIB3");
    EXPECT_EQ(lib3->status & c_disabled, c_disabled);
    EXPECT_EQ(tlx::i_LibrarySeq_t_var(rm->SelectAllLibraries())->length(), 3u);

    // Drives: D1 verified (index, identity, host record), D2 without device disabled in the
    // verified library, D3 disabled with its library, the new device added to "Attached" under
    // the lowest free name number.
    const S added = zyn_MediaFamilyToText(c_lto) + "4";
    tlx::i_Drive_t_var d1 = Drive(rm, "D1");
    EXPECT_STREQ(d1->libraryName.in(), "Host");
    EXPECT_STREQ(d1->driveIndex.in(), "1");
    EXPECT_STREQ(d1->scsiID.in(), "tapeA1");
    EXPECT_STREQ(d1->drivePath.in(), "/dev/nst1");
    EXPECT_EQ(d1->status & c_disabled, 0u);
    tlx::i_Drive_t_var d2 = Drive(rm, "D2");
    EXPECT_STREQ(d2->libraryName.in(), "Host");
    EXPECT_EQ(d2->status & c_disabled, c_disabled);
    tlx::i_Drive_t_var d3 = Drive(rm, "D3");
    EXPECT_EQ(d3->status & c_disabled, c_disabled);
    tlx::i_Drive_t_var d4 = Drive(rm, added.c_str());
    EXPECT_STREQ(d4->libraryName.in(), "Attached");
    EXPECT_STREQ(d4->driveIndex.in(), "1");
    EXPECT_STREQ(d4->serialNo.in(), "DRV-B3");
    EXPECT_EQ(d4->capabilities, 3u);
    EXPECT_EQ(tlx::i_DriveSeq_t_var(rm->SelectAllDrives())->length(), 4u);
    tlx::i_DriveHost_t_var h1 = rm->GetHost(d1->driveKey);
    EXPECT_STREQ(h1->host.in(), c_host);
    EXPECT_STREQ(h1->controlDevice.in(), "tapeA1");
    tlx::i_DriveHost_t_var h4 = rm->GetHost(d4->driveKey);
    EXPECT_STREQ(h4->controlDevice.in(), "tapeB3");

    // Slots follow the devices' counts; the disabled library keeps its own.
    const S catalogue = Catalogue(rm);
    for (const char* s : {"slot Host:1 type=2", "slot Host:4 type=2", "slot Host:1 type=3",
                          "slot Attached:1 type=2", "slot Attached:2 type=2", "slot LIB3:2 type=2"})
    {
        EXPECT_NE(catalogue.find(S(s) + " "), S::npos) << s << "\n" << catalogue;
    }
    EXPECT_EQ(catalogue.find("slot Host:5 "), S::npos) << catalogue;

    // Revisions: first revisions of the verified and added records, none for disabled ones.
    const std::map<S, S> revisions = Revisions();
    std::set<S> revNames;
    for (const auto& r : revisions)
    {
        revNames.insert(r.first);
    }
    EXPECT_EQ(revNames,
              (std::set<S>{"drive/D1/latest", "drive/D1/rev-1", "drive/" + added + "/latest",
                           "drive/" + added + "/rev-1", "library/Attached/latest",
                           "library/Attached/rev-1", "library/Host/latest", "library/Host/rev-1"}));
    EXPECT_NE(revisions.at("library/Host/rev-1").find("tlx-rm@" + S(c_host)), S::npos)
        << revisions.at("library/Host/rev-1");

    // The events of the run.
    const std::vector<Event> events = Events();
    const S dump = Dump(events);
    EXPECT_EQ(Count(events, "INFO", "Host", "Library record in RMDB updated."), 1u) << dump;
    EXPECT_EQ(Count(events, "INFO", "Host", "Library configuration added (rev. 1)."), 1u) << dump;
    EXPECT_EQ(Count(events, "WARNING", "LIB3", "Library disabled."), 1u) << dump;
    EXPECT_EQ(Count(events, "INFO", "D1", "Drive record in RMDB updated."), 1u) << dump;
    EXPECT_EQ(Count(events, "INFO", "D1", "Drive configuration added (rev. 1)."), 1u) << dump;
    EXPECT_EQ(Count(events, "WARNING", "D2", "Drive disabled."), 1u) << dump;
    EXPECT_EQ(Count(events, "WARNING", "D3", "Drive disabled."), 0u) << dump;
    EXPECT_EQ(Count(events, "INFO", "Attached", "Library added to RMDB."), 1u) << dump;
    EXPECT_EQ(Count(events, "INFO", "Attached", "2 repository slots added to RMDB."), 1u) << dump;
    EXPECT_EQ(Count(events, "INFO", added, "Drive added to RMDB."), 1u) << dump;
    EXPECT_EQ(Count(events, "INFO", added, "Drive configuration added (rev. 1)."), 1u) << dump;
    EXPECT_EQ(Errors(events), 0u) << dump;
    EXPECT_NE(dump.find("Hardware and media inventory finished."), S::npos) << dump;

    // The inventory after the run reconfigured both agents for the libraries' new records.
    ASSERT_EQ(m_hostScript.Count("Reconfigure"), 1u);
    EXPECT_EQ(m_hostScript.Calls("Reconfigure")[0].args, (std::vector<S>{"Host", "true"}));
    EXPECT_EQ(m_hostScript.Count("Inventory"), 1u);
    ASSERT_EQ(m_attachedScript.Count("Reconfigure"), 1u);
    EXPECT_EQ(m_attachedScript.Calls("Reconfigure")[0].args, (std::vector<S>{"Attached", "true"}));

    // The first refresh of the hardware information cache followed the run: one entry per
    // catalogue drive.
    EXPECT_EQ(CacheEntries(rm), CatalogueDrives(rm));

    // A second inventory with automatic configuration over the same devices: the run finds
    // everything in line. The disabled library is the one the inventory reports as failed.
    const size_t eventsBefore = events.size();
    tlx::i_StringList_t names;
    names.length(0);
    try
    {
        rm->InventoryUpdateAll(names, false, true, false, true, false, false);
        ADD_FAILURE() << "the disabled library is not reported";
    }
    catch (const tlx::i_ZynException& e)
    {
        const S text = S(e.errorContext.in()) + ": " + e.errorText.in();
        EXPECT_EQ(e.errorCode, 15007) << text;
        EXPECT_NE(text.find("following libraries: LIB3"), S::npos) << text;
        EXPECT_EQ(text.find("Host"), S::npos) << text;
    }
    EXPECT_EQ(m_svcScript.Count("GetSCSIDevices"), 2u);
    EXPECT_EQ(m_hostScript.Count("Reconfigure"), 2u);
    EXPECT_EQ(Catalogue(rm), catalogue);
    EXPECT_EQ(Revisions(), revisions);
    const std::vector<Event> after = Events();
    const std::vector<Event> fresh(after.begin() + static_cast<long>(eventsBefore), after.end());
    // Only what the run reports each time: the drive and the library without a device, and
    // the role of the device that the disabled library is tried against.
    EXPECT_EQ(Dump(fresh),
              "WARNING|INVENTORY|D2|Drive disabled.\n"
              "WARNING|RM||Couldn't determine role of the library (Vendor ID: 'ACME, Product "
              "ID: 'Stacker'). Library will be configured as slave.\n"
              "WARNING|INVENTORY|LIB3|Library disabled.\n");

    // The hardware information cache still holds one entry per catalogue drive.
    EXPECT_EQ(CacheEntries(rm), CatalogueDrives(rm));
    tlx::i_DriveSeq_t_var drives = rm->SelectAllDrives();

    // The eight hardware operations over IIOP. A failed report of D1 (no reaction asked)
    // carries its temperature into the cache and is an error record of drive and medium.
    tlx::i_Medium_t_var medium = rm->SelectMedium("MED001L5");
    tlx::i_HWOperation_t op{};
    op.operation = 1;
    op.originCtrlDevice = op.driveCtrlDevice = "tapeA1";
    op.SCSIOperation = 0x0A;
    op.status = tlx::i_FAILED;
    op.senseKey = 0x0B;
    op.asc = op.ascq = 0;
    op.hwId = "";
    op.barcode = "MED001L5";
    op.driveName = "D1";
    op.powerConsumptionRatio = op.readRetryRate = op.writeRelocRate = 0;
    op.temperature = 41;
    op.libraryKey = host->libraryKey;
    op.driveKey = d1->driveKey;
    op.mediumKey = medium->mediumKey;
    op.mediumFamily = c_lto;
    op.medVolNr = 1;
    op.blockOffset = 0;
    op.time = 1700000100;
    try
    {
        rm->ReportHWOperation(op);
        tlx::i_HWOperationSeq_t_var byDrive = rm->GetErrorByDrive("D1");
        ASSERT_EQ(byDrive->length(), 1u);
        EXPECT_EQ(byDrive[0].senseKey, 0x0Bu);
        tlx::i_HWOperationSeq_t_var byMedium = rm->GetErrorByMedium("MED001L5");
        EXPECT_EQ(byMedium->length(), 1u);
        rm->ClearErrorByDrive("D1");
        EXPECT_EQ(tlx::i_HWOperationSeq_t_var(rm->GetErrorByDrive("D1"))->length(), 0u);
        EXPECT_EQ(tlx::i_HWOperationSeq_t_var(rm->GetErrorByMedium("NOSUCH01"))->length(), 0u);
        EXPECT_TRUE(rm->CheckMedDriveCombValid(medium->mediumKey, d1->driveKey));

        tlx::i_DriveHWInfo_t entry{};
        entry.drvKey = d1->driveKey;
        entry.drvName = entry.libName = "";
        entry.currMedSide.mediumKey = medium->mediumKey;
        entry.currMedSide.medVolNr = 1;
        entry.valid = true;
        rm->SetDriveHWInfo(entry);
        tlx::i_HWInfo_t_var info = rm->GetHWInfo("Host");
        EXPECT_STREQ(info->library.libName.in(), "Host");
        EXPECT_EQ(info->library.intCabTemp, 27u);
        ASSERT_EQ(info->drives.length(), 2u); // D1 and D2
        bool seen = false;
        for (CORBA::ULong i = 0; i < info->drives.length(); ++i)
        {
            if (info->drives[i].drvKey != d1->driveKey)
            {
                continue;
            }
            seen = true;
            EXPECT_EQ(info->drives[i].temperature, 41u);
            EXPECT_EQ(info->drives[i].updateTime, 1700000100u);
            EXPECT_TRUE(info->drives[i].valid);
            EXPECT_EQ(info->drives[i].currMedSide.mediumKey, medium->mediumKey);
        }
        EXPECT_TRUE(seen);
        EXPECT_EQ(tlx::i_DriveHWInfoSeq_t_var(rm->GetDriveHWInfo())->length(), drives->length());
    }
    catch (const tlx::i_ZynException& e)
    {
        ADD_FAILURE() << e.errorCode << " " << e.errorContext.in() << ": " << e.errorText.in();
    }
    EXPECT_EQ(m_hostScript.Count("GetHWInfo"), 1u);

    int status = -1;
    ASSERT_TRUE(sys_RemoveAndWait(rm, *m_rm, c_timeout, status)) << Output();
    EXPECT_EQ(status, 0) << Output();
}

} // namespace
