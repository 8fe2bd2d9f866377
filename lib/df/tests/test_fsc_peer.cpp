// The catalogue peer fed by the recoverers, asked over CORBA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmn.h"
#include "df_fri.h"
#include "df_recover.h"
#include "df_testenv.h"
#include "df_threads.h"
#include "peer_fsc.h"
#include "tlx_naming_fixture.h"
#include "tlx_test_tmp.h"

namespace
{
const uint32_t s_bs = 8192;

// Calls reach the peer in two ways: through the object reference from _this(), which goes over
// CORBA, and through the plain m_fsc pointer, which is used to read its entries and as a catalogue
// sink.
class DfFscPeer : public tlx_NamingFixture
{
protected:
    void SetUp() override
    {
        tlx_NamingFixture::SetUp();
        m_root = tlx_TestTempDir("tlx_df_fsc_");
        ASSERT_FALSE(m_root.empty());
        g_cmn.dirs.SetRoot(m_root);
        ASSERT_EQ(0, std::system(("mkdir -p '" + g_cmn.dirs.diskbuf.Str() + "' '" +
                                  g_cmn.dirs.cloudFri.Str() + "'")
                                     .c_str()));
        m_fsc = new peer_FSC_i(m_script);
        m_id = RootPoa()->activate_object(m_fsc);
        // Activation gives the POA its own reference to the servant, so the one from new is
        // dropped here. From then on m_fsc is a borrowed pointer, to be used only until TearDown
        // deactivates the object.
        m_fsc->_remove_ref();
    }
    void TearDown() override
    {
        RootPoa()->deactivate_object(m_id);
        std::system(("rm -rf '" + m_root + "'").c_str());
        g_cmn.dirs.SetRoot("");
    }

    std::string m_root;
    peer_Script m_script;
    peer_FSC_i* m_fsc = nullptr;
    PortableServer::ObjectId_var m_id;
};

TEST_F(DfFscPeer, CloudFRIReachesTheCatalogueAndRecoversFromIt)
{
    const cmn_UUID_t cloud = cmn_UUID_t::New(), pool = cmn_UUID_t::New(), part = cmn_UUID_t::New();
    std::vector<std::vector<uint8_t>> blocks;
    {
        df_MigrationPacker p(55, s_bs,
                             [&](uint8_t* b, uint32_t n) { blocks.emplace_back(b, b + n); });
        std::vector<uint8_t> data(20000, 0x5A);
        // Ids 300 to 324 make 25 files, which is where the 25 entries and the highest id 324 below
        // come from.
        for (uint64_t id = 300; id < 325; ++id)
            p.AddFile(id, data.data(), data.size());
        // Finish passes on the last, partly filled block, so it has to come before blocks.size()
        // is read for the volume start.
        p.Finish();
    }
    tlx::i_FSC_var fsc = m_fsc->_this();
    { // the cloud migration's FRI step
        df_FRI fri(part, pool, s_bs, true, cloud);
        fri.MediumVolumeStart(cloud, 55, 1, 8, uint32_t(blocks.size()), fsc.in(),
                              tlx::i_ResourceManager::_nil());
        df_test_CloudScan(fri, blocks);
        uint64_t size = 0;
        fri.CloseTmpFRI(size);
        // The sink has to be set before the flush, since the flush is what delivers the entries.
        // The temporary FRI is closed before that.
        fri.SetCatalogSink(m_fsc);
        fri.FlushTmpFRIToFSC();
    }
    EXPECT_EQ(25u, m_fsc->Entries().size());
    EXPECT_EQ(324u, fsc->GetMaxFileID()); // over CORBA

    // Catalogue recovery from the cloud FRI into a fresh catalogue.
    peer_Script script2;
    // This peer starts empty and is never activated, so the entries it ends up with can only come
    // from the recoverer, through the sink pointer.
    peer_FSC_i fresh(script2);
    uint64_t counter = 0;
    df_BlockReader rd(blk_FRI_c, bbt_DISK_FRI, s_bs, 0);
    df_FSCRecoverer rec(fsc.in(), counter, rd, 8, cloud, part, pool);
    rec.SetCatalogSink(&fresh);
    (new blk_DiskFRIReader(rd.GetMgr(), "55", cloud))->Start();
    rec.Unpack();
    EXPECT_TRUE(rec.ExistsFRSt());
    EXPECT_EQ(324u, counter);
    ASSERT_EQ(25u, fresh.Entries().size());
    EXPECT_EQ(8u, fresh.Entries()[0].mediumKey);
    EXPECT_EQ(300u, fresh.Entries()[0].idFile);

    // A scripted answer takes precedence over the value derived from the entries: the same call
    // gave 324 before and gives 7 now.
    m_script.Answer("GetMaxFileID", tlx::i_FileID_t(7));
    EXPECT_EQ(7u, fsc->GetMaxFileID());
}
} // namespace
