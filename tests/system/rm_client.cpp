// A small client of the resource manager for the process tests and the demo:
//   tlx-rm-client status   prints the answers of the status queries
//   tlx-rm-client remove   stops the resource manager
//   tlx-rm-client mif      serves a management-daemon stand-in on this host until stopped
//   tlx-rm-client seed     builds a demo catalogue through the interface and reads it back
//   tlx-rm-client call OP [ARG [IOR]]
//                          one call as an attacker would make it (the key, removal, registration
//                          and cloud operations below); prints "OP: answered", "OP: exception
//                          CODE: TEXT" or "OP: broker: TEXT" and exits 0; RegisterDaemon
//                          registers IOR as the agent (nil without it)
// The naming service comes from TLX_NAMING, as for the daemons; TLX_RM_IOR, when set, is the
// resource manager's reference (no naming service).

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "cmn.h"
#include "i_ManagementInterface_notimpl.h"
#include "i_rm.h"
#include "ipc.h"
#include "rm_catalog_seed.h"

namespace
{

// Management daemon stand-in: reports the calls the resource manager makes at start-up and
// answers the pool monitor's round.
class DemoMIF : public virtual tlx_gen::i_ManagementInterface_NotImpl
{
public:
    void RestartBackgroundRecall() override
    {
        std::cout << "mif: RestartBackgroundRecall" << std::endl;
    }
    // The pool monitor asks every round; no job of this stand-in is ever to be aborted.
    void CheckForJobAborts() override {}
};

int ServeMIF()
{
    auto* mif = new DemoMIF();
    PortableServer::ObjectId_var id = ipc_Corba::Singleton().RootPOA()->activate_object(mif);
    mif->_remove_ref();
    CORBA::Object_var ref = ipc_Corba::Singleton().RootPOA()->id_to_reference(id);
    ipc_Corba::Register(ipc_Corba::PathMIF(g_cmn.si.hostName), ref);
    // SIGTERM and SIGINT are blocked in every thread (main); this one takes them and ends the loop.
    std::thread stopper(
        []
        {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            sigaddset(&set, SIGINT);
            int sig = 0;
            sigwait(&set, &sig);
            ipc_Corba::Shutdown();
        });
    stopper.detach();
    std::cout << "mif: serving" << std::endl;
    ipc_Corba::Run();
    return 0;
}

int Status(tlx::i_ResourceManager_ptr a_rm)
{
    CORBA::String_var version = a_rm->GetVersion();
    std::cout << "version:               " << version.in() << "\n"
              << "inventory active:      " << (a_rm->IsInventoryActive() ? "yes" : "no") << "\n"
              << "pool per library:      " << (a_rm->IsPoolPerLibraryOn() ? "yes" : "no") << "\n"
              << "ie station locked:     " << (a_rm->IsIEStationLocked() ? "yes" : "no") << "\n";
    tlx::i_DriveSeq_t_var drives = a_rm->SelectAllDrives();
    std::cout << "drives:                " << drives->length() << "\n";
    try
    {
        tlx::i_DriveHWInfoSeq_t_var info = a_rm->GetDriveHWInfo();
        std::cout << "drive hardware info:   " << info->length() << "\n";
    }
    catch (const tlx::i_ZynException& e)
    {
        std::cout << "drive hardware info:   " << e.errorContext.in() << ": " << e.errorText.in()
                  << " (code " << e.errorCode << ")\n";
    }
    return 0;
}

// One call of the access tests; ARG is the UUID, barcode, daemon number or partition name it
// names, a_ior the reference a registration names.
int Call(tlx::i_ResourceManager_ptr a_rm, const std::string& a_op, const std::string& a_arg,
         const std::string& a_ior)
{
    try
    {
        if (a_op == "ShowPartitionPasswordByUuid")
        {
            CORBA::String_var nemLock, key;
            a_rm->ShowPartitionPasswordByUuid(a_arg.c_str(), nemLock.out(), key.out());
        }
        else if (a_op == "UpdatePartitionPasswdByUuid")
            a_rm->UpdatePartitionPasswdByUuid(a_arg.c_str(), "", "");
        else if (a_op == "RemoveMedium")
            a_rm->RemoveMedium(a_arg.c_str());
        else if (a_op == "RegisterDaemon")
        {
            CORBA::Object_var obj = a_ior.empty()
                                        ? CORBA::Object::_nil()
                                        : ipc_Corba::Singleton()->string_to_object(a_ior.c_str());
            tlx::i_BackEndAgent_var agent = tlx::i_BackEndAgent::_unchecked_narrow(obj);
            a_rm->RegisterDaemon(agent.in(), static_cast<tlx::i_Count_t>(std::stoul(a_arg)));
        }
        else if (a_op == "UpdateCloudProvider")
        {
            tlx::i_CloudProvider_t p{};
            p.cloudKey = static_cast<tlx::i_DBKey_t>(std::stoul(a_arg));
            p.UUIDString = CORBA::string_dup("");
            p.name = CORBA::string_dup("rogue");
            p.username = CORBA::string_dup("");
            p.password = CORBA::string_dup("");
            p.params = CORBA::string_dup("");
            a_rm->UpdateCloudProvider(p);
        }
        else if (a_op == "AddPartition")
        {
            tlx::i_Partition_t p{};
            p.partitionName = a_arg.c_str();
            p.fsHost = g_cmn.si.hostName.c_str();
            p.fsMountpoint = ("/fs/" + a_arg).c_str();
            p.fsID = ("fsid-" + a_arg).c_str();
            p.nemlockPasswd = p.archiveKey = p.partitionUUIDString = "";
            p.options = 5;
            CORBA::String_var uuid = a_rm->AddPartition(p);
        }
        else if (a_op == "SelectAllMedia")
            tlx::i_MediumSeq_t_var all = a_rm->SelectAllMedia();
        else if (a_op == "Remove")
            a_rm->Remove();
        else
        {
            std::cerr << "unknown operation " << a_op << std::endl;
            return 2;
        }
        std::cout << a_op << ": answered" << std::endl;
    }
    catch (const tlx::i_ZynException& e)
    {
        std::cout << a_op << ": exception " << e.errorCode << ": " << e.errorContext.in()
                  << std::endl;
    }
    catch (const CORBA::Exception& e)
    {
        std::cout << a_op << ": broker: " << ipc_CORBAExceptionToString(e) << std::endl;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if ((cmd != "status" && cmd != "remove" && cmd != "mif" && cmd != "seed" && cmd != "call") ||
        (cmd == "call" && argc < 3))
    {
        std::cerr << "usage: tlx-rm-client status|remove|mif|seed|call OP [ARG [IOR]]" << std::endl;
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (cmd == "mif")
    {
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    try
    {
        // TLX_RM_IOR: the resource manager's reference itself, the naming service left aside.
        const std::string ior = cmn_GetEnvVariable("TLX_RM_IOR");
        ipc_Corba::Init(ior.empty(), true, 0, nullptr);
        if (cmd == "mif")
        {
            ipc_Corba::ActivatePOA();
            return ServeMIF();
        }
        CORBA::Object_var obj = ior.empty() ? ipc_Corba::ResolveRM(true)
                                            : ipc_Corba::Singleton()->string_to_object(ior.c_str());
        tlx::i_ResourceManager_var rm = tlx::i_ResourceManager::_narrow(obj);
        if (CORBA::is_nil(rm))
        {
            std::cerr << "The resource manager is not registered." << std::endl;
            return 1;
        }
        int rc = 0;
        if (cmd == "call")
        {
            rc = Call(rm, argv[2], argc > 3 ? argv[3] : "0", argc > 4 ? argv[4] : "");
        }
        else if (cmd == "seed")
        {
            sys_SeedCatalogue(rm);
            rc = sys_CheckCatalogue(rm, std::cout) ? 0 : 1;
        }
        else
        {
            rc = cmd == "status" ? Status(rm) : (rm->Remove(), 0);
        }
        ipc_Corba::Shutdown();
        ipc_Corba::Run();
        return rc;
    }
    catch (const zyn_BaseException& e)
    {
        std::cerr << "Error: " << e << std::endl;
    }
    catch (const tlx::i_ZynException& e)
    {
        std::cerr << "Error: " << e.errorContext.in() << ": " << e.errorText.in() << std::endl;
    }
    catch (const CORBA::Exception& e)
    {
        std::cerr << "Error: " << ipc_CORBAExceptionToString(e) << std::endl;
    }
    return 1;
}
