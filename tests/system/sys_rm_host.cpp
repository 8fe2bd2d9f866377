// tlx-sys-rmhost: the resource manager's servant in a process of its own over a seeded migration
// catalogue (library "L1", drive "D1" on drive host "dh", partition "part1", pool "Data", medium
// "M0001L5") with the library and partition registered in the system state, which a started
// tlx-rm only does after a real inventory. The disk buffer's file system is a fixed 100,000,000
// bytes. It registers as the resource manager, and a probe under "TLX/test/rmprobe" whose
// GetVersion answers the servant's figures:
//   "queue=N libInUse=N libInUseMig=N partInUse=N partInUseMig=N dbTotal=N dbReserved=N
//   friReserved=N" and then one
//   " daemon<n>=<status>/<job id>/<resource number>@<host>" per agent daemon.
// With TLX_SYS_RMHOST_LA=<host> "L1" is registered with the library agent found by name on that
// host, and the probe also answers " libAvail=N" (the library's available drives).
// With TLX_SYS_RMHOST_DRIVE_DEVICE the drive host record of "D1" on "dh" names that control
// device. On TLS it holds the certificate of rm_tls_key_file.
// Remove on the resource manager ends the process (exit 0); a failed start exits 1.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "i_rm_impl.h"
#include "ipc.h"
#include "ipc_security.h"
#include "rm_test_seed.h"

namespace
{

const uint64_t c_diskBufferFS = 100000000;

class sys_RmProbe_i : public i_Component_i
{
public:
    explicit sys_RmProbe_i(i_ResourceManager_i& a_rm) : m_rm(a_rm) {}
    char* GetVersion() override
    {
        static const log_FunctionID s_fnID_("GetVersion", "sys_RmProbe_i", __FILE__, __LINE__);
        return ipc_ServantFrame(s_fnID_,
                                [&]
                                {
                                    rm_Queue& q = m_rm.Queue();
                                    rm_LibraryStatus l = q.m_SysState.GetLibStatus("L1");
                                    rm_PartitionStatus p = q.m_SysState.GetPartStatus("part1");
                                    std::ostringstream os;
                                    os << "queue=" << q.Size()
                                       << " libInUse=" << l.GetDrivesInUseAll()
                                       << " libInUseMig=" << l.GetDrivesInUseMig()
                                       << " partInUse=" << p.GetDrivesInUse()
                                       << " partInUseMig=" << p.GetDrivesInUseMig()
                                       << " dbTotal=" << m_rm.GetDBTotal()
                                       << " dbReserved=" << m_rm.GetDBReserved()
                                       << " friReserved=" << m_rm.GetFRIBufReserved();
                                    if (std::getenv("TLX_SYS_RMHOST_LA") != nullptr)
                                    {
                                        os << " libAvail=" << l.GetDrivesAvailable();
                                    }
                                    for (const rm_DaemonInfo& d : m_rm.DaemonList().Snapshot())
                                    {
                                        os << " daemon" << d.num << "="
                                           << static_cast<int>(d.status) << "/" << d.jobID << "/"
                                           << d.resNum << "@" << d.hostname;
                                    }
                                    return CORBA::string_dup(os.str().c_str());
                                });
    }

private:
    i_ResourceManager_i& m_rm;
};

} // namespace

int main(int argc, char** argv)
{
    try
    {
        ipc_SetTLSKeySetting("rm_tls_key_file");
        ipc_Corba::Init(true, true, argc, argv);
        ipc_Corba::ActivatePOA();
        auto* rm = new i_ResourceManager_i();
        if (!rm->IsStarted())
        {
            std::fprintf(stderr, "tlx-sys-rmhost: the servant did not start\n");
            return 1;
        }
        rm->SetFSSizeProbe(
            [](const cmn_Path&)
            {
                zyn_FileSystemSize_t s;
                s.bytesTotal = c_diskBufferFS;
                s.bytesFree = s.bytesAvail = c_diskBufferFS;
                return s;
            });
        cmn_CreatePath(g_cmn.dirs.diskbuf, 0700);
        rm->SetDBFSSize(true);
        const rm_test_Seed seed = rm_test_SeedMigration(*rm);
        rm_test_RegisterMigrationState(*rm, seed.libKey);
        const char* device = std::getenv("TLX_SYS_RMHOST_DRIVE_DEVICE");
        if (device != nullptr && *device != '\0')
        {
            tlx::i_DriveHost_t dh;
            dh.host = "dh";
            dh.driveName = "D1";
            dh.controlDevice = device;
            rm->UpdateDriveHost(dh);
        }
        const char* laHost = std::getenv("TLX_SYS_RMHOST_LA");
        if (laHost != nullptr && *laHost != '\0')
        {
            CORBA::Object_var obj = ipc_Corba::ResolveLA(laHost, "L1", true);
            tlx::i_LibraryAgent_var la = tlx::i_LibraryAgent::_narrow(obj);
            rm_Queue& q = rm->Queue();
            q.m_SysState.UnRegisterLib("L1");
            q.m_SysState.RegisterLib(
                rm_LibraryStatus(seed.libKey, "L1", 2, 2, 2, 2, 2, 2, 0, 1, la.in(), q.Host()));
        }
        rm->Queue().Init(100, 1, 1);
        ipc_Corba::RegisterMajorServant(rm);
        CORBA::Object_var ref = rm->_this();
        ipc_Corba::RegisterRM(ref);
        auto* probe = new sys_RmProbe_i(*rm);
        PortableServer::ObjectId_var id = ipc_Corba::Singleton().RootPOA()->activate_object(probe);
        probe->_remove_ref();
        CORBA::Object_var probeRef = probe->_this();
        ipc_Corba::Register({"TLX", "test", "rmprobe"}, probeRef);
        ipc_Corba::Run();
    }
    catch (const zyn_BaseException& e)
    {
        std::fprintf(stderr, "tlx-sys-rmhost: %s\n", e.GetFriendly().c_str());
        return 1;
    }
    catch (const CORBA::Exception& e)
    {
        std::fprintf(stderr, "tlx-sys-rmhost: %s\n", ipc_CORBAExceptionToString(e).c_str());
        return 1;
    }
    return 0;
}
