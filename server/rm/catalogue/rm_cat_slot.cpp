// Catalogue operations on library slots.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

// Slot requests come in here and go out as one database operation each. Apart from RemoveSlot, a
// method names the operation as a template argument of rm_CatChange or rm_CatSelect and passes a
// callable that checks or converts the arguments, logs them and returns them as a tuple.
// RemoveSlot builds and executes its operation itself inside ipc_ServantFrame, because it passes a
// further flag. The methods keep no state of their own and share the m_DBThread connection.
void i_ResourceManager_i::AddSlot(tlx::i_Slot_t& a_slot)
{
    rm_OP_ID_m(AddSlot);
    rm_CatChange<dbo_AddSlot>(s_fnID_, *m_DBThread,
                              [&]
                              {
                                  rm_CatName(a_slot.libraryName.in(), "library name");
                                  rm_CatBarcode(a_slot.slotAddr.in(), "slot address", true);
                                  log_DBG_m(dbg_LOW, "Adding Slot\n" << ipc_Log::LogSlot(a_slot));
                                  // make_tuple copies the slot, so the operation gets a record of
                                  // its own and not a reference to the caller's a_slot.
                                  return std::make_tuple(a_slot);
                              });
}

void i_ResourceManager_i::RemoveSlot(const char* a_slotAddr, const char* a_libraryName,
                                     tlx::i_Type_t a_slotType)
{
    rm_OP_ID_m(RemoveSlot);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string addr = rm_CatText(a_slotAddr, "slot address");
                         const std::string lib = rm_CatText(a_libraryName, "library name");
                         log_DBG_m(dbg_LOW,
                                   "Removing Slot:slotAddr " << addr << " LibraryName" << lib);
                         // The type belongs to the slot's identity: storage slot 1 and
                         // import/export slot 1 of one library share the address "1". The last
                         // argument is false for requests, while CfgVerifyLibrary passes true when
                         // it drops slots its device no longer has.
                         dbo_RemoveSlot op(addr, lib, a_slotType, *m_DBThread, false);
                         op.Execute();
                     });
}

void i_ResourceManager_i::UpdateSlot(const tlx::i_Slot_t& a_slot)
{
    rm_OP_ID_m(UpdateSlot);
    rm_CatChange<dbo_UpdateSlot>(s_fnID_, *m_DBThread,
                                 [&]
                                 {
                                     // Without a key the address only finds the slot.
                                     if (a_slot.slotKey != 0)
                                     {
                                         // With a key the address is a value to be stored, so it
                                         // gets the same check as in AddSlot. A slot with key 17
                                         // is checked, one with key 0 is not.
                                         rm_CatBarcode(a_slot.slotAddr.in(), "slot address", true);
                                     }
                                     log_DBG_m(dbg_LOW, "Updating Slot\n"
                                                            << ipc_Log::LogSlot(a_slot));
                                     return std::make_tuple(a_slot);
                                 });
}

tlx::i_Slot_t* i_ResourceManager_i::SelectSlot(const char* a_slotAddr, const char* a_libraryName,
                                               tlx::i_Type_t a_slotType)
{
    rm_OP_ID_m(SelectSlot);
    // The result is a plain pointer that the caller owns under the CORBA mapping; callers hold it
    // in a _var.
    return rm_CatSelect<dbo_SelectSlot, tlx::i_Slot_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string addr = rm_CatText(a_slotAddr, "slot address");
            const std::string lib = rm_CatText(a_libraryName, "library name");
            log_DBG_m(dbg_LOW, "Select Slot  " << addr << " " << lib << " " << a_slotType);
            return std::make_tuple(addr, lib, a_slotType);
        });
}

tlx::i_SlotSeq_t* i_ResourceManager_i::SelectAllSlots()
{
    rm_OP_ID_m(SelectAllSlots);
    return rm_CatSelect<dbo_SelectAllSlots, tlx::i_SlotSeq_t>(s_fnID_, *m_DBThread,
                                                              [&]
                                                              {
                                                                  log_DBG_m(dbg_LOW,
                                                                            "Select All Slots");
                                                                  // An empty tuple means no filter: the slots of all
                                                                  // libraries come back, and CfgDelLibrary picks its
                                                                  // own by library name.
                                                                  return std::make_tuple();
                                                              });
}

tlx::i_Slot_t* i_ResourceManager_i::SelectNextFreeSlot(const char* a_libraryName,
                                                       tlx::i_Type_t a_mediaPoolType)
{
    rm_OP_ID_m(SelectNextFreeSlot);
    return rm_CatSelect<dbo_SelectNextFreeSlot, tlx::i_Slot_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string lib = rm_CatText(a_libraryName, "library name");
            log_DBG_m(dbg_LOW,
                      "SelectNextFreeSlot : lib " << lib << ", pool type " << a_mediaPoolType);
            // The type here is that of the media pool, not a slot type as in SelectSlot, though
            // both are passed as i_Type_t.
            return std::make_tuple(lib, a_mediaPoolType);
        });
}

tlx::i_SlotSeq_t* i_ResourceManager_i::SelectSlotsByStatus(tlx::i_Status_t a_status)
{
    rm_OP_ID_m(SelectSlotsByStatus);
    return rm_CatSelect<dbo_SelectSlotsByStatus, tlx::i_SlotSeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select SlotsByStatus " << static_cast<uint32_t>(a_status));
            // The cast above serves the log text alone; the operation gets the status in its own
            // type.
            return std::make_tuple(a_status);
        });
}

tlx::i_Slot_t* i_ResourceManager_i::SelectFirstBadBarcodeSlot(const char* a_libraryName)
{
    rm_OP_ID_m(SelectFirstBadBarcodeSlot);
    return rm_CatSelect<dbo_SelectFirstBadBarcodeSlot, tlx::i_Slot_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string lib = rm_CatText(a_libraryName, "library name");
            log_DBG_m(dbg_LOW, "SelectFirstBadBarcodeSlot : lib " << lib);
            return std::make_tuple(lib);
        });
}
