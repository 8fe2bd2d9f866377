/*
 * Checks how the sense data of a failed SCSI command becomes an error code, by two routes. The
 * fixture tests queue a failure on a scripted device, send a command through the IO object and
 * look at the code of the exception it throws. The ScsiSenseMap tests need no device: they build
 * sense bytes, parse them and call the mapping directly, which lets them vary the device type. A
 * queued failure must be in place before the command it is meant for, and the device must be
 * registered before it is opened.
 */
#include "scsi_io.h"
#include "scsi_script.h"
#include "scsi_sense.h"

#include "zyn_exception.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

// One row: the sense bytes the device returns and the code that Execute must throw for them.
struct SenseCase
{
    // In the rows, flags carries 0x80 for FILEMARK, 0x40 for EOM and 0x20 for ILI; the key stands
    // apart, without these bits.
    std::uint8_t key, asc, ascq, flags;
    int code; // 0: the command succeeds
    const char* what;
};

// One table of sense bytes -> error code, run through a scripted device.
const SenseCase s_cases[] = {
    {0x00, 0x00, 0x00, 0x00, 0, "no sense"},
    {0x01, 0x17, 0x01, 0x00, 0, "recovered error"},
    {0x08, 0x00, 0x00, 0x00, ie_MEDIUM_BLANK, "blank check"},
    {0x08, 0x00, 0x05, 0x00, ie_MEDIUM_EOD, "end of data"},
    {0x00, 0x00, 0x02, 0x40, ie_MEDIUM_EOM, "end of medium, block written"},
    {0x01, 0x00, 0x02, 0x40, ie_MEDIUM_EOM, "end of medium, recovered, block written"},
    {0x0D, 0x00, 0x02, 0x40, ie_MEDIUM_OVERFLOW, "volume overflow with EOM, block not written"},
    {0x0D, 0x00, 0x00, 0x00, ie_MEDIUM_OVERFLOW, "volume overflow"},
    {0x03, 0x00, 0x02, 0x40, ie_MEDIUM_MEDERR, "end of medium with a medium error"},
    {0x04, 0x00, 0x02, 0x40, ie_MEDIUM_HWERR, "end of medium with a hardware error"},
    {0x03, 0x0C, 0x00, 0x40, ie_MEDIUM_MEDERR, "write error at the end of medium"},
    // Under an error key the block was not written, whatever EOM, FILEMARK or ILI say.
    {0x05, 0x00, 0x02, 0x40, ie_NOT_SUPPORTED, "illegal request with EOM"},
    {0x05, 0x21, 0x00, 0x40, ie_MEDIUM_LBA_RANGE, "LBA out of range with EOM"},
    {0x0B, 0x00, 0x02, 0x40, ie_SCSI_HOST, "aborted command with EOM"},
    {0x0B, 0x00, 0x00, 0x80, ie_SCSI_HOST, "aborted command with FILEMARK"},
    {0x03, 0x11, 0x00, 0x80, ie_MEDIUM_MEDERR, "medium error with FILEMARK"},
    {0x03, 0x11, 0x00, 0x20, ie_MEDIUM_MEDERR, "medium error with ILI"},
    {0x04, 0x44, 0x00, 0x20, ie_MEDIUM_HWERR, "hardware error with ILI"},
    {0x04, 0x44, 0x00, 0x80, ie_MEDIUM_HWERR, "hardware error with FILEMARK"},
    {0x06, 0x29, 0x00, 0x40, ie_SCSI_UNIT_ATT, "unit attention with EOM"},
    {0x07, 0x27, 0x00, 0x40, ie_MEDIUM_PROTECTED, "write protected with EOM"},
    {0x02, 0x04, 0x01, 0x40, ie_SCSI_NOT_READY, "not ready with EOM"},
    {0x0E, 0x1D, 0x00, 0x40, ie_DATA_CORRUPTION, "miscompare with EOM"},
    {0x01, 0x00, 0x00, 0x80, ie_MEDIUM_FILEMARK, "recovered error with FILEMARK"},
    {0x01, 0x00, 0x00, 0x20, ie_MEDIUM_ILENGTH, "recovered error with ILI"},
    {0x00, 0x00, 0x02, 0x00, ie_MEDIUM_EOM, "early warning by ASC/ASCQ alone"},
    {0x00, 0x00, 0x04, 0x40, ie_MEDIUM_EOM, "beginning of partition"},
    {0x00, 0x00, 0x01, 0x80, ie_MEDIUM_FILEMARK, "file mark"},
    {0x00, 0x00, 0x00, 0x20, ie_MEDIUM_ILENGTH, "incorrect length"},
    {0x07, 0x27, 0x00, 0x00, ie_MEDIUM_PROTECTED, "write protected"},
    {0x03, 0x11, 0x00, 0x00, ie_MEDIUM_MEDERR, "medium error"},
    {0x04, 0x44, 0x00, 0x00, ie_MEDIUM_HWERR, "hardware error"},
    {0x05, 0x21, 0x00, 0x00, ie_MEDIUM_LBA_RANGE, "LBA out of range"},
    {0x05, 0x24, 0x00, 0x00, ie_NOT_SUPPORTED, "invalid field in CDB"},
    {0x05, 0x20, 0x00, 0x00, ie_NOT_SUPPORTED, "invalid operation code"},
    {0x02, 0x04, 0x01, 0x00, ie_SCSI_NOT_READY, "becoming ready"},
    {0x02, 0x3A, 0x00, 0x00, ie_SCSI_NO_MEDIUM, "no medium"},
    {0x02, 0x3A, 0x02, 0x00, ie_SCSI_NO_MEDIUM, "no medium, tray open"},
    {0x06, 0x28, 0x00, 0x00, ie_SCSI_UNIT_ATT, "medium may have changed"},
    {0x06, 0x29, 0x00, 0x00, ie_SCSI_UNIT_ATT, "power on"},
    {0x01, 0x32, 0x80, 0x00, ie_SCSI_LOW_SPARES, "low spares"},
    {0x03, 0x32, 0x00, 0x00, ie_SCSI_NO_SPARES, "no spares"},
    {0x02, 0x80, 0x00, 0x00, ie_SCSI_NO_NL_KEY_USED, "media lock: key needed"},
    {0x07, 0x80, 0x01, 0x00, ie_SCSI_NO_NL_KEY_NEEDED, "media lock: key not needed"},
    {0x07, 0x80, 0x02, 0x00, ie_SCSI_NO_NL_WRONG_KEY, "media lock: wrong key"},
    {0x07, 0x80, 0x03, 0x00, ie_SCSI_SECURITY_FAULT, "media lock: security fault"},
    {0x0B, 0x47, 0x00, 0x00, ie_SCSI_HOST, "aborted command"},
    {0x0E, 0x1D, 0x00, 0x00, ie_DATA_CORRUPTION, "miscompare"},
    {0x09, 0x00, 0x00, 0x00, ie_MEDIUM_HWERR, "vendor specific key"},
};

// READ(10), which the layer has no class for: any operation code goes through Execute.
struct Read10 : cdb_Command
{
    // The caller keeps ownership of a_buf, which must hold 512 bytes and outlive the Execute call.
    explicit Read10(std::uint8_t* a_buf) : cdb_Command("READ(10)", 0x28, 10, dir_IN)
    {
        UseBuffer(a_buf, 512);
    }
};

class ScsiSense : public ::testing::Test
{
protected:
    // The name has to be registered before Open, which finds the device by the part of the ID
    // behind "script:".
    void SetUp() override
    {
        m_dev = std::make_shared<scsi_ScriptedDevice>();
        scsi_ScriptedDevice::Register("sense", m_dev);
        m_io.SetDeviceID("script:sense");
        m_io.Open(false);
    }
    // The registry is shared by the whole process, so the name is given back before the next test
    // registers its own device under it.
    void TearDown() override { scsi_ScriptedDevice::Unregister("sense"); }

    std::shared_ptr<scsi_ScriptedDevice> m_dev;
    scsi_LnxSG m_io{"", true, false};
};

} // namespace

// All rows run on one open session, so an error such as not ready or unit attention must not spoil
// the row behind it.
TEST_F(ScsiSense, TableOfSenseBytesToErrorCodes)
{
    for (const SenseCase& c : s_cases)
    {
        SCOPED_TRACE(c.what);
        // The failure is queued for READ(10) alone. For example, key 0x03 with ASC 0x11 and flags
        // 0x20 must give ie_MEDIUM_MEDERR: the error key outranks ILI, while the same flag under
        // key 0x00 gives ie_MEDIUM_ILENGTH.
        m_dev->Fail({0x28}, c.key, c.asc, c.ascq, 0, 1, c.flags);
        std::uint8_t buf[512];
        Read10 read10(buf);
        // Code 0 stands for sense that is no failure: no sense at all, or a plain recovered error
        // such as 01/17/01, must not throw.
        if (c.code == 0)
        {
            EXPECT_NO_THROW(m_io.Execute(read10, 1000));
        }
        else
        {
            try
            {
                m_io.Execute(read10, 1000);
                // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave
                // the test at the first bad one.
                ADD_FAILURE() << "no error";
            }
            catch (const zyn_Error& e)
            {
                EXPECT_EQ(e.GetError(), c.code);
            }
            // The sense outlives the exception, so a caller that caught only the code can still
            // read the exact bytes and the operation code they belong to.
            const data_Sense_t* s = m_io.GetReportSense();
            EXPECT_EQ(s->cdbCode, 0x28);
            EXPECT_EQ(s->GetSenseKey(), c.key);
            EXPECT_EQ(s->asc, c.asc);
            EXPECT_EQ(s->ascq, c.ascq);
        }
    }
}

// The operation code takes part in the mapping: sense 0E/1D/00 gives ie_DATA_CORRUPTION on a
// READ(10) in the table, but ie_MEDIUM_BLANK on this VERIFY(10).
TEST_F(ScsiSense, BlankVerifyReportsAWrittenSectorAsBlankCheckCode)
{
    m_dev->Fail({0x2F}, 0x0E, 0x1D, 0x00);
    cdb_Verify10 v(0, 16);
    try
    {
        m_io.Execute(v, 1000);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_MEDIUM_BLANK);
    }
    // The queued failure is used up by the first command, so an equal one must now succeed; the
    // earlier error does not stick to the session.
    cdb_Verify10 ok(0, 16);
    EXPECT_NO_THROW(m_io.Execute(ok, 1000));
}

// The rule sets a status but no sense bytes. With nothing to map, the layer must report
// ie_SCSI_HOST and not take the command for a success.
TEST_F(ScsiSense, CheckConditionWithoutSenseIsATransportError)
{
    scsi_ScriptedDevice::Rule r;
    r.match = {0x00};
    r.status = st_CHECK_CONDITION;
    r.times = 1;
    m_dev->Add(r);
    try
    {
        m_io.TestUnitReady(true);
        FAIL();
    }
    catch (const zyn_Error& e)
    {
        EXPECT_EQ(e.GetError(), ie_SCSI_HOST);
    }
}

// Sense 08/00/00 alone does not tell a blank medium from the end of the data, so the device type
// decides. Without a type the mapping answers as for a disk.
TEST(ScsiSenseMap, BlankCheckOnATapeIsTheEndOfData)
{
    data_Sense_t s;
    const std::vector<std::uint8_t> raw = scsi_ScriptedDevice::Sense(0x08, 0x00, 0x00);
    s.Set(raw.data(), raw.size(), 0x08);
    EXPECT_EQ(scsi_MapSense(s, dt_TAPE), ie_MEDIUM_EOD);
    EXPECT_EQ(scsi_MapSense(s, dt_DISK), ie_MEDIUM_BLANK);
    EXPECT_EQ(scsi_MapSense(s, dt_MOD), ie_MEDIUM_BLANK);
    EXPECT_EQ(scsi_MapSense(s), ie_MEDIUM_BLANK);
}

// ASC 0x80 is vendor-specific: the media-lock meanings belong to the optical drives alone.
TEST(ScsiSenseMap, VendorAsc80IsMatchedForOpticalDrivesOnly)
{
    // No field for the ASC, which is 0x80 in all rows.
    struct Case
    {
        int deviceType;
        std::uint8_t key, ascq;
        int code;
    };
    // Tape and changer rows fall back to the meaning of the key. Key 0x07 with ASCQ 0x02 is a
    // wrong media-lock key on dt_MOD, but plain write protection on dt_TAPE.
    const Case cases[] = {
        {dt_DISK, 0x02, 0x00, ie_SCSI_NO_NL_KEY_USED},
        {dt_MOD, 0x07, 0x02, ie_SCSI_NO_NL_WRONG_KEY},
        {dt_ROM, 0x07, 0x03, ie_SCSI_SECURITY_FAULT},
        {dt_TAPE, 0x02, 0x00, ie_SCSI_NOT_READY},
        {dt_TAPE, 0x07, 0x02, ie_SCSI_PROTECTED},
        {dt_TAPE, 0x03, 0x01, ie_SCSI_MEDERR},
        {dt_MEDIUM_CHANGER, 0x04, 0x03, ie_SCSI_HWERR},
    };
    for (const Case& c : cases)
    {
        data_Sense_t s;
        const std::vector<std::uint8_t> raw = scsi_ScriptedDevice::Sense(c.key, 0x80, c.ascq);
        s.Set(raw.data(), raw.size(), 0);
        // The key is cast to int because a std::uint8_t would be printed as a character.
        EXPECT_EQ(scsi_MapSense(s, c.deviceType), c.code) << c.deviceType << "/" << int(c.key);
    }
}

// Both attentions have key 0x06 and differ in the ASC: 0x28 tells of a medium change, 0x2A of
// changed parameters. They map to the same ie_SCSI_UNIT_ATT, so code that must notice a new medium
// has to ask the predicate and not compare error codes.
TEST(ScsiSenseMap, MediumChangeAttention)
{
    data_Sense_t s;
    const std::vector<std::uint8_t> ua = scsi_ScriptedDevice::Sense(0x06, 0x28, 0x00);
    s.Set(ua.data(), ua.size(), 0);
    EXPECT_TRUE(scsi_IsMediumChangeAttention(s));
    const std::vector<std::uint8_t> other = scsi_ScriptedDevice::Sense(0x06, 0x2A, 0x01);
    // The same object is filled again, so Set must leave nothing of the former sense behind.
    s.Set(other.data(), other.size(), 0);
    EXPECT_FALSE(scsi_IsMediumChangeAttention(s));
    EXPECT_EQ(scsi_MapSense(s), ie_SCSI_UNIT_ATT);
}
