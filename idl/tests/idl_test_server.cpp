// A trivial i_Component servant in its own process, for the loopback test.
// Usage: idl_test_server <naming name> <ORB arguments...>
// Binds itself under the name in the root naming context and serves until Remove.
#include "i_component.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <iostream>

namespace
{

class TestComponent_i : public POA_tlx::i_Component
{
public:
    explicit TestComponent_i(CORBA::ORB_ptr a_orb) : m_orb(CORBA::ORB::_duplicate(a_orb)) {}

    char* GetVersion() override { return CORBA::string_dup("idl-test-server 1"); }

    // Echoes its arguments back as an exception so the client can check the exception's wire form.
    void StartDebug(CORBA::Octet a_level, const char* a_output, const char* a_flags,
                    CORBA::ULong a_options) override
    {
        throw tlx::i_ZynException(tlx::et_ZYN_DF_ERROR, a_level, a_output, a_flags, a_options);
    }

    void StopDebug() override {}

    void SetCompletionStatus(tlx::i_CompletionStatus_e a_status) override { m_status = a_status; }

    void Remove() override { m_orb->shutdown(false); }

    tlx::i_CompletionStatus_e GetCompletionStatus() override { return m_status; }

private:
    CORBA::ORB_var m_orb;
    tlx::i_CompletionStatus_e m_status = tlx::i_UNKNOWN;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: idl_test_server NAME [ORB options]\n";
        return 2;
    }
    const std::string name = argv[1];
    try
    {
        CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
        CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
        PortableServer::POAManager_var mgr = poa->the_POAManager();
        mgr->activate();

        TestComponent_i* servant = new TestComponent_i(orb);
        PortableServer::ObjectId_var id = poa->activate_object(servant);
        servant->_remove_ref();
        CORBA::Object_var ref = poa->id_to_reference(id);

        CORBA::Object_var nsObj = orb->resolve_initial_references("NameService");
        CosNaming::NamingContext_var ns = CosNaming::NamingContext::_narrow(nsObj);
        CosNaming::Name n;
        n.length(1);
        n[0].id = CORBA::string_dup(name.c_str());
        n[0].kind = CORBA::string_dup("");
        ns->rebind(n, ref);

        orb->run();
        orb->destroy();
        return 0;
    }
    catch (const CORBA::Exception& e)
    {
        std::cerr << "idl_test_server: CORBA exception " << e._name() << "\n";
    }
    catch (const std::exception& e)
    {
        std::cerr << "idl_test_server: " << e.what() << "\n";
    }
    return 1;
}
