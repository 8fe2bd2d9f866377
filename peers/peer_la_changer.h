#pragma once
// A library agent over a real SCSI medium changer (tlx::i_LibraryAgent): Load and Unload move a
// cartridge between a slot and a drive by MOVE MEDIUM, Inventory reads the element status with
// volume tags. Slots and drives are named by their element addresses in decimal (the catalogue's
// slot address and drive index). Enable, Reconfigure and BarcodeRescan only record; IsFailed
// answers what SetFailed said (false); Remove ends the broker loop. With a record file every
// Load, Unload, Enable, Reconfigure, BarcodeRescan, IsFailed and Remove is one line ("Unload 256
// 1025 TAPE01"). The other operations answer "not implemented".
#include <atomic>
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

    // The import/export station: IOElementStatus reads the import/export elements (volume tags);
    // while the station is open (SetStationOpen, as an operator has it) it and a lock fail with
    // 12056 (ie_SCSI_IE_OPEN). LockUnlockIEStation keeps the lock state; moveMedium and LoadSlot
    // move by MOVE MEDIUM. Storage elements in the hidden range are left out of Inventory: the
    // world outside the library, from which a test plays the operator with OperatorMove.
    tlx::i_UpdateList_t* IOElementStatus() override;
    void LockUnlockIEStation(CORBA::Boolean a_lock) override;
    void moveMedium(const char* a_srcSlot, CORBA::Long a_srcType, const char* a_dstSlot,
                    CORBA::Long a_dstType, const char* a_barcode) override;
    void LoadSlot(const char* a_magSlot, const char* a_destSlot, const char* a_srcBarcode) override;
    void SetStationOpen(bool a_open) { m_ieOpen = a_open; }
    bool StationLocked() const { return m_ieLocked; }
    void SetHiddenRange(std::uint16_t a_first, std::uint16_t a_last)
    {
        m_hiddenFirst = a_first;
        m_hiddenLast = a_last;
    }
    void OperatorMove(std::uint16_t a_from, std::uint16_t a_to) { Move(a_from, a_to, "operator"); }

    void SetRecord(const std::string& a_file) { m_record = a_file; }
    void SetFailed(bool a_failed) { m_failed = a_failed; }

    // The element address named by a_text (decimal); zyn_Error ie_INVALID_ARG otherwise.
    static std::uint16_t Address(const char* a_text, const char* a_what);

    static const char* const s_className;

private:
    void Move(std::uint16_t a_from, std::uint16_t a_to, const std::string& a_barcode);
    void Record(const std::string& a_line);
    // The elements of one type as the agent answers them (lock m_x held by the caller).
    void ReadElements(int a_type, tlx::i_UpdateList_t& a_list);

    std::string m_library;
    std::unique_ptr<scsi_IO> m_changer;
    std::uint16_t m_transport = 0;
    std::mutex m_x;
    std::mutex m_recordX;
    std::string m_record;
    bool m_failed = false;
    std::atomic<bool> m_ieOpen{false};
    std::atomic<bool> m_ieLocked{true};
    std::uint16_t m_hiddenFirst = 1;
    std::uint16_t m_hiddenLast = 0;
};
