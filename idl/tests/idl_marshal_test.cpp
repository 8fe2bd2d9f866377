// Round trips of the big records through omniORB's memory stream, and the wire order of records.
#include "i_bea.h"
#include "i_jobdef.h"
#include "i_rmtypes.h"
#include "i_service.h"
#include "i_types.h"
#include "zyn_rmcodes.h"

#include <omniORB4/CORBA.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Strings are marshalled through the ORB's code set converters, so the ORB must exist.
class OrbEnvironment : public ::testing::Environment
{
public:
    // ORB_init gets no argument list, so no command line options reach the ORB and it starts with
    // its configured defaults. googletest calls this once, before the first test runs.
    void SetUp() override
    {
        int argc = 0;
        m_orb = CORBA::ORB_init(argc, nullptr);
    }
    // destroy shuts the ORB down once the last test has finished. The _var then only drops its
    // reference, because releasing a reference does not shut an ORB down.
    void TearDown() override { m_orb->destroy(); }

private:
    // Held for the whole test run, so that the ORB outlives the streams made inside the tests.
    CORBA::ORB_var m_orb;
};

// The initialiser runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership of the object, so it must not be deleted here. The variable itself is
// not read again.
const ::testing::Environment* const s_orbEnv =
    ::testing::AddGlobalTestEnvironment(new OrbEnvironment);

using Bytes = std::vector<unsigned char>;

// Returns a copy of the encoded bytes, because the buffer goes away with the local stream. Writing
// starts at offset 0 of a fresh stream, so an index into the result is also the offset that CDR
// alignment is counted from. The byte tables and patched offsets in the tests rely on this.
template <class T> Bytes Marshal(const T& a_value)
{
    // The stream writes in the host's byte order unless told otherwise.
    cdrMemoryStream s;
    a_value >>= s;
    const unsigned char* p = static_cast<const unsigned char*>(s.bufPtr());
    return Bytes(p, p + s.bufSize());
}

// Padding bytes (kAny) are whatever the stream's buffer held.
const int kAny = -1;

// The expected bytes are ints so that kAny, which is -1, can never equal a real byte value of 0 to
// 255.
void ExpectWire(const std::vector<int>& a_expected, const Bytes& a_actual)
{
    // A different length ends the comparison here, which keeps the loop from indexing past the
    // shorter vector. ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(a_expected.size(), a_actual.size());
    for (size_t i = 0; i < a_expected.size(); ++i)
    {
        if (a_expected[i] != kAny)
        {
            EXPECT_EQ(a_expected[i], a_actual[i]) << "byte " << i;
        }
    }
}

// Writes the value and reads it back from the same stream, which keeps separate positions for
// writing and reading. T needs a default constructor, since the result is built empty and then
// filled. A caller that passes a_wire also gets the encoded bytes, copied out before the read
// begins.
template <class T> T RoundTrip(const T& a_value, Bytes* a_wire = nullptr)
{
    cdrMemoryStream s;
    a_value >>= s;
    if (a_wire != nullptr)
    {
        const unsigned char* p = static_cast<const unsigned char*>(s.bufPtr());
        a_wire->assign(p, p + s.bufSize());
    }
    T out;
    out <<= s;
    // Asks whether one more item of one byte could still be read. A yes means that the reader
    // consumed less than the writer produced, which field comparisons alone could miss.
    EXPECT_FALSE(s.checkInputOverrun(1, 1)) << "bytes left after reading the record";
    return out;
}

// Passes numbers, flags and enumerators through unchanged, so that EXPECT_FIELD can treat them
// like strings. For a String_member the non-template overload below is the better match and is
// chosen instead.
template <class T> T Cmp(T a_v)
{
    return a_v;
}
// Comparing std::string objects compares the text. The raw pointers of an original and its decoded
// copy would differ even when the text is the same.
std::string Cmp(const CORBA::String_member& a_s)
{
    return std::string(a_s.in());
}

// The #f puts the field's name into the failure message, so one failing line in a long list can be
// told from its neighbours.
#define EXPECT_FIELD(a, b, f) EXPECT_EQ(Cmp((a).f), Cmp((b).f)) << #f

// Fills the record with values chosen to expose mistakes: the strings differ from one another, and
// the seven res flags alternate between true and false, so a reader that takes two neighbouring
// flags in the wrong order is noticed. Tests change single fields of the returned copy.
tlx::i_Resource_t FullResource()
{
    tlx::i_Resource_t r;
    r.resNum = 3;
    r.poolKey = 101;
    // The string member takes ownership of the pointer and frees it later, so it is handed a heap
    // copy made by string_dup.
    r.poolUUID = CORBA::string_dup("6f1c2a90-0000-4000-8000-000000000001");
    r.poolType = tlx::i_pt_WORM;
    r.libraryName = CORBA::string_dup("lib1");
    r.libraryHost = CORBA::string_dup("host-a");
    r.driveKey = 7;
    r.driveCtrlDevice = CORBA::string_dup("/dev/sg3");
    r.driveIndex = CORBA::string_dup("256");
    r.driveHost = CORBA::string_dup("host-b");
    // All 32 bits are set, so the loss of any high bit shows in the comparison.
    r.mediumKey = 0xFFFFFFFFu;
    r.barcode = CORBA::string_dup("UDO001A");
    r.barcode2 = CORBA::string_dup("UDO001B");
    r.cloudVolKey = -5;
    r.blockSize = 65536;
    r.mediumFamily = mf_UDO;
    r.load = true;
    r.loadSlotAddr = CORBA::string_dup("1001");
    r.loadSlotType = st_REPOSITORY;
    r.unloadSlotAddr = CORBA::string_dup("1002");
    r.unloadSlotType = st_IMPEXP;
    r.unloadBarcode = CORBA::string_dup("UDO002A");
    r.unloadBarcode2 = CORBA::string_dup("UDO002B");
    r.unloadMedVolNr = 2;
    r.medVolNr = 1;
    r.medVolId = CORBA::string_dup("vol-uuid");
    r.medVolType = 1;
    r.medEODPos = 123456;
    r.dssKey = 9;
    r.fileId = 4242;
    r.blockOffset = 77;
    // Eight different bytes: a field cut to 32 bits would come back as 0x05060708, and swapped
    // halves would show as well.
    r.splitOffset = 0x0102030405060708ULL;
    r.mediaSetKey = 12;
    r.resRequested = true;
    r.resAllocated = false;
    r.resAssigned = true;
    r.resReleased = false;
    r.resBeaStarted = true;
    r.resProcessed = false;
    r.resMedOpComplete = true;
    return r;
}

// Uses EXPECT throughout, so one run reports every field that differs. A field added to the record
// needs a line here and a value in FullResource, or it goes unchecked by name.
void ExpectSameResource(const tlx::i_Resource_t& a, const tlx::i_Resource_t& b)
{
    EXPECT_FIELD(a, b, resNum);
    EXPECT_FIELD(a, b, poolKey);
    EXPECT_FIELD(a, b, poolUUID);
    EXPECT_FIELD(a, b, poolType);
    EXPECT_FIELD(a, b, libraryName);
    EXPECT_FIELD(a, b, libraryHost);
    EXPECT_FIELD(a, b, driveKey);
    EXPECT_FIELD(a, b, driveCtrlDevice);
    EXPECT_FIELD(a, b, driveIndex);
    EXPECT_FIELD(a, b, driveHost);
    EXPECT_FIELD(a, b, mediumKey);
    EXPECT_FIELD(a, b, barcode);
    EXPECT_FIELD(a, b, barcode2);
    EXPECT_FIELD(a, b, cloudVolKey);
    EXPECT_FIELD(a, b, blockSize);
    EXPECT_FIELD(a, b, mediumFamily);
    EXPECT_FIELD(a, b, load);
    EXPECT_FIELD(a, b, loadSlotAddr);
    EXPECT_FIELD(a, b, loadSlotType);
    EXPECT_FIELD(a, b, unloadSlotAddr);
    EXPECT_FIELD(a, b, unloadSlotType);
    EXPECT_FIELD(a, b, unloadBarcode);
    EXPECT_FIELD(a, b, unloadBarcode2);
    EXPECT_FIELD(a, b, unloadMedVolNr);
    EXPECT_FIELD(a, b, medVolNr);
    EXPECT_FIELD(a, b, medVolId);
    EXPECT_FIELD(a, b, medVolType);
    EXPECT_FIELD(a, b, medEODPos);
    EXPECT_FIELD(a, b, dssKey);
    EXPECT_FIELD(a, b, fileId);
    EXPECT_FIELD(a, b, blockOffset);
    EXPECT_FIELD(a, b, splitOffset);
    EXPECT_FIELD(a, b, mediaSetKey);
    EXPECT_FIELD(a, b, resRequested);
    EXPECT_FIELD(a, b, resAllocated);
    EXPECT_FIELD(a, b, resAssigned);
    EXPECT_FIELD(a, b, resReleased);
    EXPECT_FIELD(a, b, resBeaStarted);
    EXPECT_FIELD(a, b, resProcessed);
    EXPECT_FIELD(a, b, resMedOpComplete);
}

TEST(MarshalTest, ResourceRoundTrip)
{
    const tlx::i_Resource_t in = FullResource();
    Bytes wire;
    tlx::i_Resource_t out = RoundTrip(in, &wire);
    ExpectSameResource(in, out);
    // Encoding the decoded copy again and comparing whole buffers also covers a field that has no
    // line in ExpectSameResource.
    EXPECT_EQ(wire, Marshal(out));
}

// The records come from the same template, so resNum, set to the index, is what reveals a changed
// order.
TEST(MarshalTest, ResourceListRoundTripKeepsOrder)
{
    tlx::i_ResourceList_t list;
    list.length(3);
    for (CORBA::ULong i = 0; i < list.length(); ++i)
    {
        list[i] = FullResource();
        list[i].resNum = static_cast<tlx::i_Index_t>(i);
    }
    // The middle record carries 4+1 bytes for its barcode where its neighbours carry 4+8. The last
    // record is therefore decoded correctly only if the lengths are followed.
    list[1].barcode = CORBA::string_dup("");
    tlx::i_ResourceList_t out = RoundTrip(list);
    // Must stop the test on a mismatch, because the loop below runs to out.length() and uses the
    // same index on list.
    ASSERT_EQ(3u, out.length());
    for (CORBA::ULong i = 0; i < out.length(); ++i)
    {
        ExpectSameResource(list[i], out[i]);
    }
}

// Empty strings travel as length 1 (the terminating zero), empty sequences as a count of 0.
TEST(MarshalTest, EmptyStringsAndSequences)
{
    tlx::i_Resource_t empty = FullResource();
    // The pointers let one loop blank the 13 strings that FullResource sets, in place. The numbers
    // and flags keep their values.
    for (CORBA::String_member* f :
         {&empty.poolUUID, &empty.libraryName, &empty.libraryHost, &empty.driveCtrlDevice,
          &empty.driveIndex, &empty.driveHost, &empty.barcode, &empty.barcode2, &empty.loadSlotAddr,
          &empty.unloadSlotAddr, &empty.unloadBarcode, &empty.unloadBarcode2, &empty.medVolId})
    {
        *f = CORBA::string_dup("");
    }
    Bytes wire;
    tlx::i_Resource_t out = RoundTrip(empty, &wire);
    ExpectSameResource(empty, out);
    // Each empty string is its length and the terminating zero.
    EXPECT_LT(wire.size(), Marshal(FullResource()).size());

    // A new sequence has length 0. Its count is four zero bytes, which read the same in either
    // byte order.
    tlx::i_ResourceList_t none;
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Marshal(none));
    EXPECT_EQ(0u, RoundTrip(none).length());

    tlx::StringList names;
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Marshal(names));
    names.length(2);
    names[0] = CORBA::string_dup("");
    names[1] = CORBA::string_dup("x");
    // The count takes bytes 0 to 3, and the first string takes 4 to 8 as length 1 plus its zero.
    // Three padding bytes bring the next length to offset 12, and "x" with its zero ends the data
    // at 18 bytes. Nothing pads the end.
    ExpectWire({2, 0, 0, 0, 1, 0, 0, 0, 0, kAny, kAny, kAny, 2, 0, 0, 0, 'x', 0}, Marshal(names));

    tlx::i_nlKeyItem_t key;
    // The C++ mapping gives plain members no initial value, so the flags are set before the record
    // is marshalled. The nlKey sequence needs no such step, as it starts out empty.
    key.archEnable = key.systEnable = key.keyIsSet = false;
    tlx::i_nlKeyItem_t keyOut = RoundTrip(key);
    EXPECT_EQ(0u, keyOut.nlKey.length());
    key.nlKey.length(16);
    for (CORBA::ULong i = 0; i < 16; ++i)
    {
        // Gives the bytes 0xF0 to 0xFF, which have the top bit set. The last one, at index 15, is
        // checked after the round trip.
        key.nlKey[i] = static_cast<CORBA::Octet>(0xF0 + i);
    }
    keyOut = RoundTrip(key);
    ASSERT_EQ(16u, keyOut.nlKey.length());
    EXPECT_EQ(0xFF, keyOut.nlKey[15]);
}

// Covers a record that mixes strings, counters, times and floats. One string is empty and
// lastVerification is negative, so both of these cases pass through the middle of the record.
TEST(MarshalTest, MediumVolRoundTrip)
{
    tlx::i_MediumVol_t v;
    v.mediumBarcode = CORBA::string_dup("LTO123L2");
    v.mediumBarcode2 = CORBA::string_dup("");
    v.medVolNr = 1;
    v.medVolId = CORBA::string_dup("a3b1");
    v.status = 0x2;
    v.volType = 1;
    v.volUsed = 99;
    v.volSize = 200000;
    v.accessNr = 11;
    v.writeNr = 12;
    v.owriteNr = 13;
    v.initTime = 1000;
    v.closeTime = 2000;
    v.accessTime = 3000;
    v.writeTime = 4000;
    v.owriteTime = 5000;
    v.lastVerification = -1;
    v.udoID = CORBA::string_dup("udo-77");
    v.endOfData = 4096;
    v.lastRequestTime = 6000;
    // 0.25 and 1.5 have exact binary forms, so the floats can be compared for equality with no
    // tolerance.
    v.pReadRetryRate = 0.25f;
    v.pWriteRelocRate = 1.5f;
    v.volLocked = true;
    Bytes wire;
    tlx::i_MediumVol_t o = RoundTrip(v, &wire);
    EXPECT_FIELD(v, o, mediumBarcode);
    EXPECT_FIELD(v, o, mediumBarcode2);
    EXPECT_FIELD(v, o, medVolNr);
    EXPECT_FIELD(v, o, medVolId);
    EXPECT_FIELD(v, o, status);
    EXPECT_FIELD(v, o, volType);
    EXPECT_FIELD(v, o, volUsed);
    EXPECT_FIELD(v, o, volSize);
    EXPECT_FIELD(v, o, accessNr);
    EXPECT_FIELD(v, o, writeNr);
    EXPECT_FIELD(v, o, owriteNr);
    EXPECT_FIELD(v, o, initTime);
    EXPECT_FIELD(v, o, closeTime);
    EXPECT_FIELD(v, o, accessTime);
    EXPECT_FIELD(v, o, writeTime);
    EXPECT_FIELD(v, o, owriteTime);
    EXPECT_FIELD(v, o, lastVerification);
    EXPECT_FIELD(v, o, udoID);
    EXPECT_FIELD(v, o, endOfData);
    EXPECT_FIELD(v, o, lastRequestTime);
    EXPECT_FIELD(v, o, pReadRetryRate);
    EXPECT_FIELD(v, o, pWriteRelocRate);
    EXPECT_FIELD(v, o, volLocked);
    // The two rates are 32-bit floats and the record ends with the one-byte flag.
    ASSERT_FALSE(wire.empty());
    // CDR writes a true boolean as a single byte of value 1.
    EXPECT_EQ(1, wire.back());
    float rate = 0;
    // A boolean needs no alignment, so no padding lies between the last float and the flag, and
    // the float starts five bytes before the end. The copy goes through memcpy because a byte
    // buffer must not be read through a float pointer.
    std::memcpy(&rate, &wire[wire.size() - 1 - 4], 4);
    EXPECT_EQ(1.5f, rate);
}

// The 64-bit fields have bits set above the lower half: cut to 32 bits, jobID would become 1,
// migID 2 and bufId 0.
TEST(MarshalTest, JobParamsRoundTrip)
{
    tlx::i_JobParams j;
    j.jobID = 0xFFFFFFFF00000001ULL;
    j.migID = 0x8000000000000002ULL;
    j.jobPriority = -3;
    j.priorityModifier = 40;
    j.partName = CORBA::string_dup("part1");
    j.partUUID = CORBA::string_dup("");
    // Two option bits combined, as the field holds a set of flags and not a single choice.
    j.partOptions = pop_NOFILESPLIT | pop_CWO;
    j.jobType = tlx::job_BCKGRND_RECALL;
    j.bufType = tlx::i_REMOTE_BUF;
    j.bufId = 1ULL << 40;
    j.startTime = 1700000000;
    j.phase = 2;
    j.copies = 4;
    j.status = tlx::job_FORCED_ABORT;
    tlx::i_JobParams o = RoundTrip(j);
    EXPECT_FIELD(j, o, jobID);
    EXPECT_FIELD(j, o, migID);
    EXPECT_FIELD(j, o, jobPriority);
    EXPECT_FIELD(j, o, priorityModifier);
    EXPECT_FIELD(j, o, partName);
    EXPECT_FIELD(j, o, partUUID);
    EXPECT_FIELD(j, o, partOptions);
    EXPECT_FIELD(j, o, jobType);
    EXPECT_FIELD(j, o, bufType);
    EXPECT_FIELD(j, o, bufId);
    EXPECT_FIELD(j, o, startTime);
    EXPECT_FIELD(j, o, phase);
    EXPECT_FIELD(j, o, copies);
    EXPECT_FIELD(j, o, status);

    tlx::i_JobParamsSeq_t seq;
    seq.length(2);
    // Each assignment makes a deep copy, so changing jobType in the second element leaves j and
    // the first element as they were.
    seq[0] = j;
    seq[1] = j;
    seq[1].jobType = tlx::job_MIGRATION;
    tlx::i_JobParamsSeq_t seqOut = RoundTrip(seq);
    ASSERT_EQ(2u, seqOut.length());
    EXPECT_EQ(tlx::job_BCKGRND_RECALL, seqOut[0].jobType);
    EXPECT_EQ(tlx::job_MIGRATION, seqOut[1].jobType);
}

// Builds the sector form used by the round trip, cut and wire tests. The byte table in
// MediumPosSector spells out these numbers, so a change here must be made there too.
tlx::i_MediumPos_t SectorPos()
{
    tlx::i_SectorPos_t sp;
    sp.medVolNum = 2;
    sp.mediumKey = 0x11223344;
    sp.blockOffset = 5;
    tlx::i_MediumPos_t p;
    p.dataType = 6;
    // Setting the member also sets the discriminator to i_Sector, so the two cannot disagree.
    p.position.sectorPos(sp);
    p.splitOffset = 0x100;
    p.splitSize = 0x200;
    return p;
}

// The cloud counterpart of SectorPos, matched by the byte table in
// MediumPosCloudCarriesOnlyTheCloudMember. Its union member takes 16 bytes against 12 for the
// sector form, and that changes the padding that follows.
tlx::i_MediumPos_t CloudPos()
{
    tlx::i_CloudPos_t cp;
    cp.cloudVolKey = 0x0A0B0C0D;
    cp.blockNumber = 9;
    cp.containerSize = 0x0102030405060708ULL;
    tlx::i_MediumPos_t p;
    p.dataType = 7;
    p.position.cloudPos(cp);
    p.splitOffset = 1;
    p.splitSize = 2;
    return p;
}

TEST(MarshalTest, MediumPosSectorCase)
{
    tlx::i_MediumPos_t in = SectorPos();
    tlx::i_MediumPos_t out = RoundTrip(in);
    // Checked with ASSERT because sectorPos() may be called only while the discriminator selects
    // it.
    ASSERT_EQ(tlx::i_Sector, out.position._d());
    EXPECT_EQ(2, out.position.sectorPos().medVolNum);
    EXPECT_EQ(0x11223344u, out.position.sectorPos().mediumKey);
    EXPECT_EQ(5u, out.position.sectorPos().blockOffset);
    EXPECT_FIELD(in, out, dataType);
    EXPECT_FIELD(in, out, splitOffset);
    EXPECT_FIELD(in, out, splitSize);
}

TEST(MarshalTest, MediumPosCloudCase)
{
    tlx::i_MediumPos_t in = CloudPos();
    tlx::i_MediumPos_t out = RoundTrip(in);
    // As in the sector case, the discriminator has to be right before cloudPos() may be read.
    ASSERT_EQ(tlx::i_Cloud, out.position._d());
    EXPECT_EQ(0x0A0B0C0Du, out.position.cloudPos().cloudVolKey);
    EXPECT_EQ(9u, out.position.cloudPos().blockNumber);
    EXPECT_EQ(0x0102030405060708ULL, out.position.cloudPos().containerSize);
    EXPECT_FIELD(in, out, dataType);
    EXPECT_FIELD(in, out, splitOffset);
    EXPECT_FIELD(in, out, splitSize);
}

// A message cut inside the union's member is refused with MARSHAL, and the union holds the member
// it began to read (freed with it; the generated code alone would lose it).
TEST(MarshalTest, AUnionCutInsideItsMemberHoldsWhatItBeganToRead)
{
    for (const tlx::i_MediumPos_t& in : {SectorPos(), CloudPos()})
    {
        const Bytes wire = Marshal(in);
        const size_t memberAt = 8; // after dataType and the discriminator
        // Cuts after 9 to 19 bytes. The sector member ends at offset 20 and the cloud member at
        // 24, so each cut falls inside the member for both forms, after a complete discriminator.
        for (size_t cut = memberAt + 1; cut < memberAt + 12; ++cut)
        {
            cdrMemoryStream s;
            // Copies the raw prefix without a count in front, so the offsets, and with them the
            // alignment, stay those of the original message.
            s.put_octet_array(wire.data(), static_cast<int>(cut));
            tlx::i_MediumPos_t out;
            EXPECT_THROW(out <<= s, CORBA::MARSHAL) << "cut at " << cut;
            ASSERT_EQ(in.position._d(), out.position._d()) << "cut at " << cut;
            // Setting the discriminator a union holds is allowed only while it holds a member.
            EXPECT_NO_THROW(out.position._d(in.position._d())) << "cut at " << cut;
        }
    }
}

// The middle list is left empty, so a zero count stands between two filled lists. Sector and cloud
// entries also sit side by side, which makes neighbouring elements differ in layout.
TEST(MarshalTest, CopiesPosNestedSequences)
{
    tlx::i_CopiesPos_v_t copies;
    copies.length(3);
    copies[0].length(2);
    copies[0][0] = SectorPos();
    copies[0][1] = CloudPos();
    copies[2].length(1);
    copies[2][0] = CloudPos();
    tlx::i_CopiesPos_v_t out = RoundTrip(copies);
    // The length checks come before the indexing they protect, and a wrong length ends the test.
    ASSERT_EQ(3u, out.length());
    ASSERT_EQ(2u, out[0].length());
    EXPECT_EQ(0u, out[1].length());
    ASSERT_EQ(1u, out[2].length());
    EXPECT_EQ(tlx::i_Sector, out[0][0].position._d());
    EXPECT_EQ(tlx::i_Cloud, out[0][1].position._d());
    EXPECT_EQ(tlx::i_Cloud, out[2][0].position._d());
}

// The wire layout pins the field order: little-endian CDR as the memory stream writes it on this
// host, each value aligned to its size.
class WireOrderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cdrMemoryStream probe;
        if (probe.marshal_byte_swap())
        {
            // A skip raised in SetUp also keeps the test body from running, so the byte tables are
            // not compared at all in that case.
            GTEST_SKIP() << "expected bytes are written for a little-endian stream";
        }
    }
};

// The string "ab" is sent as length 3, counting its zero, and ends at offset 11. One padding byte
// then brings mediaPoolKey to 12. The empty barcode closes the record at 25 bytes with no padding
// after it.
TEST_F(WireOrderTest, MediaSet)
{
    tlx::i_MediaSet_t m;
    m.mediaSetKey = 0x01020304;
    m.mediaSetId = CORBA::string_dup("ab");
    m.mediaPoolKey = 7;
    // The highest and lowest bits are set, so the byte order shows at both ends: 01 00 00 80.
    m.status = 0x80000001u;
    m.barcode = CORBA::string_dup("");
    const std::vector<int> expected = {
        0x04, 0x03, 0x02, 0x01,                  // mediaSetKey
        0x03, 0x00, 0x00, 0x00, 'a',  'b', 0x00, // mediaSetId
        kAny,                                    // alignment
        0x07, 0x00, 0x00, 0x00,                  // mediaPoolKey
        0x01, 0x00, 0x00, 0x80,                  // status
        0x01, 0x00, 0x00, 0x00, 0x00,            // barcode ""
    };
    ExpectWire(expected, Marshal(m));
}

// The header of 8 bytes and the cloud member of 16 end at offset 24, already a multiple of 8, so
// splitOffset follows without padding. The total is 40 bytes, which leaves no room for a sector
// member.
TEST_F(WireOrderTest, MediumPosCloudCarriesOnlyTheCloudMember)
{
    const std::vector<int> expected = {
        0x07, 0x00, 0x00, 0x00,                         // dataType
        0x01, 0x00, 0x00, 0x00,                         // discriminator i_Cloud
        0x0D, 0x0C, 0x0B, 0x0A,                         // cloudVolKey
        0x09, 0x00, 0x00, 0x00,                         // blockNumber
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // containerSize
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // splitOffset
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // splitSize
    };
    ExpectWire(expected, Marshal(CloudPos()));
}

// The sector member ends at 8+12 = 20, and the 64-bit splitOffset must start at a multiple of 8,
// so four padding bytes come first. The total is again 40 bytes.
TEST_F(WireOrderTest, MediumPosSector)
{
    const std::vector<int> expected = {
        0x06, 0x00, 0x00, 0x00,                         // dataType
        0x00, 0x00, 0x00, 0x00,                         // discriminator i_Sector
        0x02, 0x00, 0x00, 0x00,                         // medVolNum
        0x44, 0x33, 0x22, 0x11,                         // mediumKey
        0x05, 0x00, 0x00, 0x00,                         // blockOffset
        kAny, kAny, kAny, kAny,                         // alignment to 8
        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // splitOffset
        0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // splitSize
    };
    ExpectWire(expected, Marshal(SectorPos()));
}

// A value outside an enumeration's range is refused while reading, never handed on.
TEST(MarshalTest, EnumOutOfRangeIsMarshalError)
{
    // The UUID and name strings are not set, since string members start out as empty strings. The
    // offset worked out for status below depends on that.
    tlx::i_CloudProvider_t p;
    p.cloudKey = 1;
    p.vendorid = 2;
    p.type = tlx::i_DATA_PROVIDER;
    p.status = tlx::cs_ACTIVE;
    p.avgUpload = p.avgDownload = 0;
    Bytes wire = Marshal(p);
    // cloudKey, vendorid, type, UUIDString "", name "" -> status starts at offset 12 + 5 + 3 pad +
    // 5 + 3 pad.
    const size_t statusAt = 28;
    // Confirms that the computed offset really hits the status value before it is overwritten. If
    // a field were added in front of it, the test would stop here and not corrupt something else.
    ASSERT_EQ(2, wire[statusAt]);
    // One above the value of cs_ACTIVE, which was just read as 2.
    wire[statusAt] = 3;
    cdrMemoryStream s;
    s.put_octet_array(wire.data(), static_cast<int>(wire.size()));
    tlx::i_CloudProvider_t out;
    EXPECT_THROW(out <<= s, CORBA::MARSHAL);
}

// Context and text are both strings, so they get different contents: swapped constructor arguments
// or swapped reads would compile but fail here.
TEST(MarshalTest, ExceptionMembersInOrder)
{
    tlx::i_ZynException e(tlx::et_ZYN_DF_ERROR, 1234, "ctx", "text", 99);
    EXPECT_EQ(tlx::et_ZYN_DF_ERROR, e.exType);
    EXPECT_EQ(1234, e.errorCode);
    EXPECT_STREQ("ctx", e.errorContext.in());
    EXPECT_STREQ("text", e.errorText.in());
    EXPECT_EQ(99u, e.blockOffset);
    cdrMemoryStream s;
    e >>= s;
    tlx::i_ZynException o;
    o <<= s;
    EXPECT_EQ(tlx::et_ZYN_DF_ERROR, o.exType);
    EXPECT_EQ(1234, o.errorCode);
    EXPECT_STREQ("ctx", o.errorContext.in());
    EXPECT_STREQ("text", o.errorText.in());
    EXPECT_EQ(99u, o.blockOffset);
    // The repository id belongs to the exception's type and is not one of the members read from
    // the stream. CORBA peers recognise a user exception by this string, so renaming the module or
    // the exception changes what they see.
    EXPECT_STREQ("IDL:tlx/i_ZynException:1.0", o._rep_id());
}

// Looks at selected fields after the round trip: the two enumerations, the character, one string
// and one number. For the remaining fields it relies on RoundTrip's check that no bytes are left
// over.
TEST(MarshalTest, VolInfoRoundTrip)
{
    tlx::i_VolInfo_t v;
    v.volNum = 1;
    v.type = tlx::i_VOL_ECMA;
    v.mediumType = mt_ODA_1_WORM;
    v.implID = CORBA::string_dup("impl");
    v.size = 25000;
    v.sysVolNum = 2;
    // Only mediaSetID takes the new string itself. Assigning one string member to another copies
    // the text, so the four fields do not share a pointer.
    v.medVolID = v.poolID = v.partID = v.mediaSetID = CORBA::string_dup("");
    v.blockSize = 4096;
    v.accessNum = v.appendNum = v.owriteNum = 0;
    v.accessTime = v.appendTime = v.owriteTime = v.initTime = v.closeTime = 0;
    v.udoID = CORBA::string_dup("u");
    v.endOfData = 5;
    v.medSeq = 6;
    v.status = 7;
    v.pooltype = 'W';
    v.partname = CORBA::string_dup("part");
    tlx::i_VolInfo_t o = RoundTrip(v);
    EXPECT_EQ(tlx::i_VOL_ECMA, o.type);
    EXPECT_EQ(mt_ODA_1_WORM, o.mediumType);
    EXPECT_EQ('W', o.pooltype);
    EXPECT_STREQ("part", o.partname.in());
    EXPECT_EQ(5u, o.endOfData);
}

// These values are used as plain numbers by more than one party, so inserting an enumerator in the
// middle would silently shift the ones after it. The SENTINEL checks catch that for the lists they
// close.
TEST(CodesTest, SharedValues)
{
    EXPECT_EQ(9, mf_ODA);
    EXPECT_EQ(-1, mf_SENTINEL);
    // Two names for one value, so a switch cannot have a case for both.
    EXPECT_EQ(mt_MO_1X, mt_MO_1);
    EXPECT_EQ(mt_MO_2X, mt_MO_1_CWO);
    EXPECT_EQ(3, st_IMPEXP);
    EXPECT_EQ(16, pop_ALLOWSETSPLIT);
    EXPECT_EQ(36, tlx::i_CLOUD_RECALL_IN_PROGRESS);
    EXPECT_EQ(21, tlx::job_SENTINEL);
    EXPECT_EQ(15, tlx::i_SENTINEL);
}

} // namespace
