#pragma once
// A library agent over a real SCSI medium changer (tlx::i_LibraryAgent): Load, Unload, Exchange
// (the drive's cartridge to the destination slot, then the source slot's into the drive) and
// LoadSlot (one element to another) move cartridges by MOVE MEDIUM, Inventory and IOElementStatus
// read the element status with volume tags. Slots and drives are named by their element addresses
// in decimal (the catalogue's slot address and drive index). ExchangeMagazine and ServiceDrive
// move nothing and are recorded. Enable, Reconfigure and BarcodeRescan only record; IncFailedOp
// counts, and IsFailed answers true once the count has reached the limit (SetFailedLimit; 0:
// never) or when SetFailed said so; GetmoveError answers SetMoveError's value; an operation named
// to SetFailing fails every call with zyn_Error 15001 before it moves anything; Remove ends the
// broker loop. With a record file every call but UpdateDriveIDs is one line ("Unload 256 1025
// TAPE01"). The other operations answer "not implemented".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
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
    void Exchange(const char* a_srcSlot, CORBA::Long a_srcType, CORBA::Boolean a_srcFlip,
                  const char* a_drive, const char* a_dstSlot, CORBA::Long a_dstType,
                  CORBA::Boolean a_dstFlip, const char* a_srcBarcode, const char* a_dstBarcode,
                  tlx::i_JobID_t a_jobID) override;
    void ExchangeMagazine(const char* a_srcSlot, CORBA::Long a_srcType, const char* a_magSlot,
                          const char* a_destSlot, CORBA::Long a_destType, const char* a_srcBarcode,
                          const char* a_magBarcode, tlx::i_JobID_t a_jobID) override;
    void LoadSlot(const char* a_magSlot, const char* a_destSlot, const char* a_srcBarcode) override;
    void ServiceDrive(const char* a_drive, tlx::i_JobID_t a_jobID) override;
    tlx::i_UpdateList_t* Inventory() override;
    void Enable() override;
    void Reconfigure(const tlx::i_Library_t& a_library, CORBA::Boolean a_hard) override;
    void BarcodeRescan(CORBA::Boolean a_hard) override;
    CORBA::Boolean IsFailed() override;
    void IncFailedOp() override;
    CORBA::Long GetmoveError() override;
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
    void SetFailedLimit(int a_limit) { m_failedLimit = a_limit; }
    void SetMoveError(CORBA::Long a_error) { m_moveError = a_error; }
    void SetFailing(const std::string& a_operation) { m_failing.insert(a_operation); }

    // The element address named by a_text (decimal); zyn_Error ie_INVALID_ARG otherwise.
    static std::uint16_t Address(const char* a_text, const char* a_what);

    static const char* const s_className;

private:
    void Move(std::uint16_t a_from, std::uint16_t a_to, const std::string& a_barcode);
    void Record(const std::string& a_line);
    // Raises the scripted failure of the operation, if any.
    void FailIfScripted(const char* a_operation);
    // The elements of one type as the agent answers them (lock m_x held by the caller).
    void ReadElements(int a_type, tlx::i_UpdateList_t& a_list);

    std::string m_library;
    std::unique_ptr<scsi_IO> m_changer;
    std::uint16_t m_transport = 0;
    std::mutex m_x;
    std::mutex m_recordX;
    std::string m_record;
    bool m_failed = false;
    int m_failedLimit = 0;
    std::atomic<int> m_failedOps{0};
    CORBA::Long m_moveError = 0;
    std::set<std::string> m_failing;
    std::atomic<bool> m_ieOpen{false};
    std::atomic<bool> m_ieLocked{true};
    std::uint16_t m_hiddenFirst = 1;
    std::uint16_t m_hiddenLast = 0;
};
