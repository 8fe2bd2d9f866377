#pragma once
// A library agent over a real SCSI medium changer (tlx::i_LibraryAgent): Load and Unload move a
// cartridge between a slot and a drive by MOVE MEDIUM, Inventory reads the element status with
// volume tags. Slots and drives are named by their element addresses in decimal (the catalogue's
// slot address and drive index). The other operations answer "not implemented".
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "i_LibraryAgent_notimpl.h"
#include "i_component_impl.h"

class scsi_IO;

class peer_ChangerLA_i : public virtual tlx_gen::i_LibraryAgent_NotImpl,
                         public virtual i_Component_i
{
public:
    // a_changer: the changer's device ("iscsi://…" or "/dev/sg…").
    peer_ChangerLA_i(const std::string& a_library, const std::string& a_changer);
    ~peer_ChangerLA_i() override;

    void Load(const char* a_srcSlot, CORBA::Long a_srcType, CORBA::Boolean a_srcFlip,
              const char* a_drive, const char* a_barcode, tlx::i_JobID_t a_jobID) override;
    void Unload(const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                CORBA::Boolean a_dstFlip, const char* a_barcode, tlx::i_JobID_t a_jobID) override;
    tlx::i_UpdateList_t* Inventory() override;

    // The element address named by a_text (decimal); zyn_Error ie_INVALID_ARG otherwise.
    static std::uint16_t Address(const char* a_text, const char* a_what);

    static const char* const s_className;

private:
    void Move(std::uint16_t a_from, std::uint16_t a_to, const std::string& a_barcode);

    std::string m_library;
    std::unique_ptr<scsi_IO> m_changer;
    std::uint16_t m_transport = 0;
    std::mutex m_x;
};
