#pragma once
// A library agent over a real SCSI medium changer (tlx::i_LibraryAgent): Load and Unload move a
// cartridge between a slot and a drive by MOVE MEDIUM, Inventory reads the element status with
// volume tags. Slots and drives are named by their element addresses in decimal (the catalogue's
// slot address and drive index). Enable, Reconfigure and BarcodeRescan only record; IsFailed
// answers what SetFailed said (false); Remove ends the broker loop. With a record file every
// Load, Unload, Enable, Reconfigure, BarcodeRescan, IsFailed and Remove is one line ("Unload 256
// 1025 TAPE01"). The other operations answer "not implemented".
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
    void Enable() override;
    void Reconfigure(const tlx::i_Library_t& a_library, CORBA::Boolean a_hard) override;
    void BarcodeRescan(CORBA::Boolean a_hard) override;
    CORBA::Boolean IsFailed() override;
    void Remove() override;

    void SetRecord(const std::string& a_file) { m_record = a_file; }
    void SetFailed(bool a_failed) { m_failed = a_failed; }

    // The element address named by a_text (decimal); zyn_Error ie_INVALID_ARG otherwise.
    static std::uint16_t Address(const char* a_text, const char* a_what);

    static const char* const s_className;

private:
    void Move(std::uint16_t a_from, std::uint16_t a_to, const std::string& a_barcode);
    void Record(const std::string& a_line);

    std::string m_library;
    std::unique_ptr<scsi_IO> m_changer;
    std::uint16_t m_transport = 0;
    std::mutex m_x;
    std::mutex m_recordX;
    std::string m_record;
    bool m_failed = false;
};
