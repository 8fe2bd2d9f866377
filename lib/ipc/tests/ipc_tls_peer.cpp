// Both ends of the TLS test, each a process whose TLS settings come from the services.cfg of its
// root (TLX_ROOT):
//   ipc_tls_peer serve IORFILE
//       serves i_Component with the table: StartDebug by the management role only (a key
//       operation), every other operation by every role; writes its reference to IORFILE, ends on
//       Remove
//   ipc_tls_peer call IORFILE OPERATION [SECRET-ROLE] [broker arguments]
//       calls GetVersion, StartDebug or Remove; with SECRET-ROLE the operation carries a secret
//       that only that role may receive. Prints "answered: <result>", "refused: <error text>" or
//       "broker: <exception>"; exit 0 unless the call could not be made at all.
#include <fstream>
#include <iostream>
#include <sstream>

#include "ipc.h"
#include "ipc_access.h"
#include "ipc_security.h"

namespace
{

class TLSServant : public i_Component_i
{
public:
    char* GetVersion() override
    {
        static const log_FunctionID s_fnID_("GetVersion", "TLSServant", __FILE__, __LINE__);
        return ipc_ServantFrame(
            s_fnID_, [&]
            { return CORBA::string_dup(("debug calls=" + std::to_string(m_debugCalls)).c_str()); });
    }
    void StartDebug(CORBA::Octet, const char*, const char*, CORBA::ULong) override
    {
        static const log_FunctionID s_fnID_("StartDebug", "TLSServant", __FILE__, __LINE__);
        ipc_ServantFrame(s_fnID_, [&] { ++m_debugCalls; });
    }

private:
    std::atomic<int> m_debugCalls{0};
};

int Serve(const std::string& a_iorFile, int a_argc, char** a_argv)
{
    ipc_Access::SetRules({{"StartDebug", ipc_ROLE_MGR, ipc_ACC_KEYS}});
    ipc_Corba::Init(false, true, a_argc, a_argv);
    ipc_Corba::ActivatePOA();
    auto* servant = new TLSServant;
    ipc_Corba::RegisterMajorServant(servant);
    CORBA::Object_var ref = servant->_this();
    CORBA::String_var ior = ipc_Corba::Singleton()->object_to_string(ref);
    {
        std::ofstream out(a_iorFile + ".new");
        out << ior.in() << "\n";
    }
    std::rename((a_iorFile + ".new").c_str(), a_iorFile.c_str());
    ipc_Corba::Run();
    return 0;
}

int Call(const std::string& a_iorFile, const std::string& a_op, const std::string& a_secretRole,
         int a_argc, char** a_argv)
{
    if (!a_secretRole.empty())
        ipc_SetSecretCalls({{a_op.c_str(), ipc_RoleByName(a_secretRole)}});
    ipc_Corba::Init(false, true, a_argc, a_argv);
    std::ifstream in(a_iorFile);
    std::string ior;
    in >> ior;
    CORBA::Object_var o = ipc_Corba::Singleton()->string_to_object(ior.c_str());
    tlx::i_Component_var comp = tlx::i_Component::_narrow(o);
    try
    {
        if (a_op == "GetVersion")
        {
            CORBA::String_var v = comp->GetVersion();
            std::cout << "answered: " << v.in() << std::endl;
        }
        else if (a_op == "StartDebug")
        {
            comp->StartDebug(1, "", "", 0);
            std::cout << "answered: StartDebug" << std::endl;
        }
        else if (a_op == "Remove")
        {
            comp->Remove();
            std::cout << "answered: Remove" << std::endl;
        }
        else
        {
            std::cerr << "unknown operation " << a_op << std::endl;
            return 10;
        }
    }
    catch (const tlx::i_ZynException& e)
    {
        std::cout << "refused: " << e.errorCode << " " << e.errorContext.in() << std::endl;
    }
    catch (const CORBA::Exception& e)
    {
        std::cout << "broker: " << ipc_CORBAExceptionToString(e) << std::endl;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: ipc_tls_peer serve IORFILE | call IORFILE OPERATION [ROLE]\n";
        return 10;
    }
    const std::string mode = argv[1];
    try
    {
        log_EventLog events(cmp_TEST, "ipc_tls_peer", false);
        if (mode == "serve")
            return Serve(argv[2], argc - 2, argv + 2);
        if (mode == "call" && argc >= 4)
        {
            const bool role = argc >= 5 && argv[4][0] != '-';
            return Call(argv[2], argv[3], role ? argv[4] : "", argc - (role ? 4 : 3),
                        argv + (role ? 4 : 3));
        }
    }
    catch (const zyn_BaseException& e)
    {
        std::cerr << mode << ": " << e.GetFriendly() << std::endl;
        return 1;
    }
    catch (const CORBA::Exception& e)
    {
        std::cerr << mode << ": " << ipc_CORBAExceptionToString(e) << std::endl;
        return 1;
    }
    std::cerr << "usage: ipc_tls_peer serve IORFILE | call IORFILE OPERATION [ROLE]\n";
    return 10;
}
