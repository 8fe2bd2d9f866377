// Catalogue operations on library slots.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

// The record gets a_slot by non-const reference, so values it sets would reach the caller through
// the same argument. The log entry is written before Execute and thus shows the slot as it was
// sent.
void i_ResourceManager_i::AddSlot(tlx::i_Slot_t& a_slot)
{
    rm_OP_ID_m(AddSlot);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Adding Slot\n" << ipc_Log::LogSlot(a_slot));
                         dbo_AddSlot op(a_slot, *m_DBThread);
                         op.Execute();
                     });
}

// A slot is named here by three values together, its address, the library name and the slot type.
// SelectSlot takes the same three, so a caller can look at a slot first and then remove it with
// the same arguments.
void i_ResourceManager_i::RemoveSlot(const char* a_slotAddr, const char* a_libraryName,
                                     tlx::i_Type_t a_slotType)
{
    rm_OP_ID_m(RemoveSlot);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Both texts are converted before the record is built, so an error in
                         // either one ends the call before the database is asked for anything. As
                         // locals declared ahead of the record they also outlive it.
                         const std::string addr = rm_CatText(a_slotAddr, "slot address");
                         const std::string lib = rm_CatText(a_libraryName, "library name");
                         log_DBG_m(dbg_LOW, "Removing Slot:slotAddr " << addr << " LibraryName" << lib);
                         dbo_RemoveSlot op(addr, lib, a_slotType, *m_DBThread, false);
                         op.Execute();
                     });
}

// Takes the slot as const, so nothing comes back to the caller; SelectSlot reads the stored state
// again.
void i_ResourceManager_i::UpdateSlot(const tlx::i_Slot_t& a_slot)
{
    rm_OP_ID_m(UpdateSlot);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Updating Slot\n" << ipc_Log::LogSlot(a_slot));
                         dbo_UpdateSlot op(a_slot, *m_DBThread);
                         op.Execute();
                     });
}

// The returned pointer is the caller's to release, as the CORBA C++ mapping lays down for results
// handed out this way.
tlx::i_Slot_t* i_ResourceManager_i::SelectSlot(const char* a_slotAddr, const char* a_libraryName,
                                               tlx::i_Type_t a_slotType)
{
    rm_OP_ID_m(SelectSlot);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string addr = rm_CatText(a_slotAddr, "slot address");
                                const std::string lib = rm_CatText(a_libraryName, "library name");
                                log_DBG_m(dbg_LOW,
                                          "Select Slot  " << addr << " " << lib << " " << a_slotType);
                                // Two lambdas nest here: the outer one runs in the servant frame
                                // and prepares the arguments, the inner one fills the record that
                                // rm_CatResult hands it. The inner one uses the outer one's
                                // locals, so the conversions must come first.
                                return rm_CatResult<tlx::i_Slot_t>(
                                    [&](tlx::i_Slot_t& a_rec)
                                    {
                                        dbo_SelectSlot op(addr, lib, a_slotType, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// No filter and no limit is passed, so the size of the result depends on the catalogue;
// SelectSlotsByStatus is the narrower choice.
tlx::i_SlotSeq_t* i_ResourceManager_i::SelectAllSlots()
{
    rm_OP_ID_m(SelectAllSlots);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select All Slots");
                                return rm_CatResult<tlx::i_SlotSeq_t>(
                                    [&](tlx::i_SlotSeq_t& a_seq)
                                    {
                                        dbo_SelectAllSlots op(a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// The second argument is a media pool type and not a slot type as in SelectSlot. Both are
// tlx::i_Type_t, so the compiler does not notice a mix-up. Which slot comes next is decided by the
// dbo record.
tlx::i_Slot_t* i_ResourceManager_i::SelectNextFreeSlot(const char* a_libraryName,
                                                       tlx::i_Type_t a_mediaPoolType)
{
    rm_OP_ID_m(SelectNextFreeSlot);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string lib = rm_CatText(a_libraryName, "library name");
                                log_DBG_m(dbg_LOW, "SelectNextFreeSlot : lib " << lib << ", pool type "
                                                                               << a_mediaPoolType);
                                return rm_CatResult<tlx::i_Slot_t>(
                                    [&](tlx::i_Slot_t& a_rec)
                                    {
                                        dbo_SelectNextFreeSlot op(lib, a_mediaPoolType, a_rec,
                                                                  *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_SlotSeq_t* i_ResourceManager_i::SelectSlotsByStatus(tlx::i_Status_t a_status)
{
    rm_OP_ID_m(SelectSlotsByStatus);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                // The cast makes the log show the status as a number; the record
                                // below gets a_status unchanged.
                                log_DBG_m(dbg_LOW, "Select SlotsByStatus "
                                                       << static_cast<uint32_t>(a_status));
                                return rm_CatResult<tlx::i_SlotSeq_t>(
                                    [&](tlx::i_SlotSeq_t& a_seq)
                                    {
                                        dbo_SelectSlotsByStatus op(a_status, a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

// Returns one slot and not a sequence. The library name is the only thing the caller chooses; the
// test for a bad barcode lies in the dbo record.
tlx::i_Slot_t* i_ResourceManager_i::SelectFirstBadBarcodeSlot(const char* a_libraryName)
{
    rm_OP_ID_m(SelectFirstBadBarcodeSlot);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string lib = rm_CatText(a_libraryName, "library name");
                                log_DBG_m(dbg_LOW, "SelectFirstBadBarcodeSlot : lib " << lib);
                                return rm_CatResult<tlx::i_Slot_t>(
                                    [&](tlx::i_Slot_t& a_rec)
                                    {
                                        dbo_SelectFirstBadBarcodeSlot op(lib, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}
