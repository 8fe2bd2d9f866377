// Catalogue recovery from a direct-access volume (scripted MO drive) through the servant's
// RecoverFSC: from the FRI behind the data of a closed side and from its data, with the same
// entries reaching the catalogue stand-in.

#include "bea_da_testenv.h"
#include "bea_dadrive.h"
#include "bea_fri_testenv.h"
#include "i_bea_impl.h"
#include "scsi_io.h"

#include "peer_fsc.h"
#include "peer_pm.h"
#include "peer_script.h"

#include <gtest/gtest.h>

#include <tuple>

namespace
{

using Entry = std::tuple<UInt64_t, UInt64_t, UInt32_t, UInt32_t>;

std::vector<Entry> Keyed(const std::vector<df_CatalogEntry_t>& a_entries, size_t a_from)
{
    std::vector<Entry> out;
    for (size_t i = a_from; i < a_entries.size(); ++i)
        out.emplace_back(a_entries[i].idFile, a_entries[i].migId, a_entries[i].volNum,
                         a_entries[i].blockOffset);
    return out;
}

TEST(DAResync, FromTheFRIAndFromTheDataOfAClosedSide)
{
    bea_test::RMHost rmHost;
    bea_test::ScriptedDisk disk("daresync", bea_test::MOOptions());
    std::shared_ptr<bea_Drive> drive = std::make_shared<bea_DADrive>();
    auto* da = static_cast<bea_DADrive*>(drive.get());
    da->SetPauseScale(1);
    tlx::i_ResourceManager_var rm = rmHost.ref;
    da->SetRM(rm);
    drive->Open(disk.ID(), true, "UDO001", false);
    da->GetSCSIIO()->SetReadyBudget(3, 3, 1);
    bea_Medium* med = drive->GetMedium();
    med->SetMediumKey(UInt32_t(fri_test::s_mediumKey));
    bea_Volume* side = med->GetCurrentVolume();
    bea_VolInfo_t vi = bea_test::NewVolInfo(fri_test::s_block, 1);
    side->Init(vi);
    side->SeekPosition(side->GetDataBeginPos());

    df_FRI fri(vi.partID, vi.poolID, fri_test::s_block, false, vi.medVolID);
    // Blocks carry the volume's UUID, as the migration stamps them.
    std::vector<fri_test::Block> mig =
        fri_test::MigrationBlocks(7, {{71, 1000}, {72, 60000}, {73, 3000}});
    for (fri_test::Block& b : mig)
        std::memcpy(b.data() + 32, vi.medVolID.GetBytes(), 16);
    fri_test::WriteMigration(side, fri, 7, mig, 0, mig.size(), true);
    fri_test::CloseByHand(med, side, false);

    peer_Script script;
    auto* fsc = new peer_FSC_i(script);
    tlx::i_FSC_var fscRef = fsc->_this();
    auto* pm = new peer_PM_i(script);
    pm->SetFSC(fscRef);
    tlx::i_PartitionManager_var pmRef = pm->_this();
    rmHost.registry.Bind(ipc_Corba::PathPM(g_cmn.si.pmHostName, "dapart"), pmRef.in());

    i_BackEndAgent_i bea;
    tlx::i_Resource_t r = fri_test::Resource(side->GetVolumeNumber(), 0, 0, "UDO001");
    bea.InstallResources(drive, r, tlx::job_RESYNC, 0, 0);
    EXPECT_EQ(bea.RecoverFSC("dapart", false), tlx::i_SUCCEDED);
    const std::vector<Entry> fromFRI = Keyed(fsc->Entries(), 0);
    ASSERT_EQ(fromFRI.size(), 3u);
    EXPECT_EQ(std::get<0>(fromFRI[0]), 71u);
    EXPECT_EQ(std::get<0>(fromFRI[2]), 73u);
    EXPECT_EQ(bea.RecoverFSC("dapart", true), tlx::i_SUCCEDED);
    EXPECT_EQ(Keyed(fsc->Entries(), 3), fromFRI);
    EXPECT_EQ(rmHost.rm->stored, (std::vector<CORBA::Long>{73, 73}));

    rmHost.registry.Unbind(ipc_Corba::PathPM(g_cmn.si.pmHostName, "dapart"));
    for (PortableServer::ServantBase* s :
         {static_cast<PortableServer::ServantBase*>(fsc), static_cast<PortableServer::ServantBase*>(pm)})
    {
        PortableServer::POA_var poa = s->_default_POA();
        PortableServer::ObjectId_var id = poa->servant_to_id(s);
        poa->deactivate_object(id.in());
        s->_remove_ref();
    }
    ::unlink(df_FRIPath(vi.medVolID.ToString(), false).c_str());
    drive->Close();
}

} // namespace
