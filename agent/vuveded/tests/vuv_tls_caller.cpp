// One call of the optical interface daemon from a process of its own, with the broker arguments
// given (a certificate of some role, none, or plain IIOP):
//   tlx-vuv-caller IOR OPERATION [broker arguments]
// Prints "answered: <result>" or "broker: <exception name>"; exit 0 unless the call could not be
// made at all.
#include "i_lif.h"

#include <omniORB4/sslContext.h>

#include <iostream>
#include <string>

namespace
{
long long CallOne(tlx::i_libsdkinterface_ptr a_lif, const std::string& a_op)
{
    if (a_op == "GetDrivename_ODA")
    {
        tlx::i_driveNameSeq_t_var names;
        return a_lif->GetDrivename_ODA(names.out());
    }
    if (a_op == "moveCartridge_ODA")
        return a_lif->moveCartridge_ODA(3001, 1001);
    if (a_op == "MountCartridgeByDriveName_ODA")
        return a_lif->MountCartridgeByDriveName_ODA("/dev/sdb");
    if (a_op == "UnmountCartridge_ODA")
        return a_lif->UnmountCartridge_ODA("/dev/sdb");
    if (a_op == "EjectCartridge_ODA")
        return a_lif->EjectCartridge_ODA("/dev/sdb", false) ? 1 : 0;
    if (a_op == "FormatMedium_ODA")
        return a_lif->FormatMedium_ODA("/dev/sdb", "001 CARTRIDGE0001AB");
    throw std::invalid_argument("unknown operation " + a_op);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: tlx-vuv-caller IOR OPERATION [broker arguments]\n";
        return 2;
    }
    const std::string ior = argv[1];
    const std::string op = argv[2];
    // The key files of the tests are not encrypted.
    sslContext::key_file_password = "";
    int orbArgc = argc - 2;
    argv[2] = argv[0];
    try
    {
        CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv + 2);
        omniORB::setClientCallTimeout(20000);
        CORBA::Object_var o = orb->string_to_object(ior.c_str());
        tlx::i_libsdkinterface_var lif = tlx::i_libsdkinterface::_unchecked_narrow(o);
        try
        {
            const long long result = CallOne(lif, op);
            std::cout << "answered: " << result << std::endl;
        }
        catch (const CORBA::Exception& e)
        {
            std::cout << "broker: " << e._name() << std::endl;
        }
        orb->destroy();
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    catch (const CORBA::Exception& e)
    {
        std::cerr << "broker set-up: " << e._name() << std::endl;
        return 1;
    }
    return 0;
}
