// The media-lock key tables: key items for the back-end agents, resync keys, the checksum test.
// These operations answer remote callers through the servant frame like every other one; the
// derivation uses the checksum test's own error directly. No password or key byte is traced.
#include <openssl/crypto.h>

#include "i_rm_impl.h"
#include "rm_cat.h"
#include "rm_part.h"

namespace
{

// Fixes both the sequence length and the copy loop in CopyEntry, so the key array of an entry must
// hold at least this many bytes.
constexpr unsigned c_nlKeyLen = 16;

// Fills the caller's item from a table entry, password and key bytes included. Both key getters
// use it, so a field added to the entry has to be copied here to reach the callers.
void CopyEntry(const cmn_nlInfo_t& a_e, tlx::i_nlKeyItem_t& a_item)
{
    // A CORBA string member takes ownership of a plain char pointer, so it needs a duplicate of
    // its own. The buffer behind c_str() belongs to the entry and would be freed twice.
    a_item.partName = CORBA::string_dup(a_e.partName.c_str());
    a_item.password = CORBA::string_dup(a_e.password.c_str());
    a_item.partId = CORBA::string_dup(a_e.partID.ToString().c_str());
    a_item.archEnable = a_e.archEnable;
    a_item.systEnable = a_e.systEnable;
    // The key bytes below are sent even when this flag is false. A receiver has to test it before
    // using them.
    a_item.keyIsSet = a_e.keyIsSet;
    // The length has to be set first, because indexing a CORBA sequence beyond its length is
    // undefined.
    a_item.nlKey.length(c_nlKeyLen);
    for (unsigned i = 0; i < c_nlKeyLen; ++i)
    {
        a_item.nlKey[i] = a_e.nlKey[i];
    }
}

// Clears the key bytes of an entry copy when it goes.
struct rm_EntryCopy
{
    // Held by value, so the wipe touches this copy and leaves the table's own entry intact.
    cmn_nlInfo_t e;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object that is
    // about to die. As a destructor it also runs when CopyEntry throws halfway.
    ~rm_EntryCopy() { OPENSSL_cleanse(e.nlKey, sizeof(e.nlKey)); }
};

} // namespace

// Update reports failure by its result, which is turned into an exception here so that no caller
// can go on with a key that was not kept. There is no servant frame, so the error reaches the
// calling code directly.
void i_ResourceManager_i::UpdateNemlockKey(const cmn_nlInfo_t& a_info)
{
    if (!m_nlKeyInfo.Update(a_info))
    {
        throw zyn_Error(ie_IMPOSSIBLE, "Media-lock key table is full.");
    }
}

// Compares a new checksum with the one stored for the partition and writes nothing. Zero on either
// side means there is nothing to compare: stored 0 with new 7 passes, stored 5 with new 5 passes,
// stored 5 with new 7 throws.
void i_ResourceManager_i::CheckNemlockChecksum(uint32_t a_checksum, const std::string& a_partUUID)
{
    log_FUNC_CLS_m(i_ResourceManager_i, CheckNemlockChecksum);
    // This return comes before the database read, so a zero checksum passes even when the UUID
    // belongs to no partition.
    if (a_checksum == 0)
    {
        return;
    }
    const rm_Partition rec = rm_ReadPartition(*m_DBThread, a_partUUID, true);
    // The record holds the checksum as a signed number. The cast compares the same 32 bits, so a
    // stored -1 equals 0xFFFFFFFF.
    const uint32_t stored = static_cast<uint32_t>(rec.nemlockKeyChecksum);
    if (stored != 0 && stored != a_checksum)
    {
        log_DBG_m(dbg_DETAIL, "NL Key Checksum: old = " << stored << " new = " << a_checksum);
        // UpdatePartition singles out this error code and raises it again, while it only logs
        // other errors of that step. Changing the code here would let a mismatch pass there.
        throw zyn_Error(ie_RMDB_NL_CHKSUM_FAIL, "NL Key Checksum Mismatch.", false);
    }
}

void i_ResourceManager_i::GetNemlockKeyItemUUID(const char* a_partId, tlx::i_nlKeyItem_t& a_item)
{
    rm_OP_ID_m(GetNemlockKeyItemUUID);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const unsigned n = m_nlKeyInfo.GetNumEntries();
                         log_DBG_m(dbg_DETAIL, "Number of keys in the list is " << n);
                         // TryParse has to run before Has, as it fills this value. The order of
                         // the conditions below ensures that.
                         cmn_UUID_t uuid;
                         // An empty table, a malformed or an unknown UUID leave the item as sent.
                         if (n == 0 || !uuid.TryParse(rm_CatText(a_partId, "partition UUID")) ||
                             !m_nlKeyInfo.Has(uuid))
                         {
                             return;
                         }
                         rm_EntryCopy c{m_nlKeyInfo.GetInfo(uuid)};
                         CopyEntry(c.e, a_item);
                         log_DBG_m(dbg_DETAIL, "Key received from m_nlKeyInfo.GetInfo");
                     });
}

// Entries are numbered from 1. With three keys the numbers 1 to 3 fill the item, while 0 and 4
// leave it as the caller sent it, without an error.
void i_ResourceManager_i::GetNemlockKeyItemNumber(tlx::i_Count_t a_number,
                                                  tlx::i_nlKeyItem_t& a_item)
{
    rm_OP_ID_m(GetNemlockKeyItemNumber);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const unsigned n = m_nlKeyInfo.GetNumEntries();
                         log_DBG_m(dbg_LOW, "Number of keys in the list is " << n);
                         if (a_number == 0 || a_number > n)
                         {
                             return;
                         }
                         rm_EntryCopy c{m_nlKeyInfo.GetInfoByNumber(a_number)};
                         CopyEntry(c.e, a_item);
                         log_DBG_m(dbg_DETAIL, "Key received from m_nlKeyInfo.GetInfoByNumber");
                     });
}

// Gives the highest number that GetNemlockKeyItemNumber answers, so a caller can walk the table
// from 1 up to and including it.
tlx::i_Count_t i_ResourceManager_i::GetNumNemlockKeys()
{
    rm_OP_ID_m(GetNumNemlockKeys);
    return ipc_ServantFrame(s_fnID_, [&]
                            { return static_cast<tlx::i_Count_t>(m_nlKeyInfo.GetNumEntries()); });
}

// Keeps a password and partition UUID in the separate resync table. The key table is not touched
// and no key is derived here.
void i_ResourceManager_i::SetNemlockResyncKey(const tlx::i_nlKeyItem_t& a_item)
{
    rm_OP_ID_m(SetNemlockResyncKey);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // Only the password and the partition UUID are set. The other fields keep
                         // the defaults of a new entry.
                         cmn_nlInfo_t e;
                         e.password = rm_CatText(a_item.password.in(), "media-lock password");
                         rm_CheckNemlockPasswd(e.password);
                         e.partID = cmn_UUID_t(rm_CatText(a_item.partId.in(), "partition UUID"));
                         if (!m_resyncNlKeyInfo.Update(e))
                         {
                             throw zyn_Error(ie_IMPOSSIBLE, "Resync key table is full.");
                         }
                     });
}

// Returns just the two fields that SetNemlockResyncKey stores and leaves the rest of the item
// untouched. Numbers run from 1, and one out of range changes nothing.
void i_ResourceManager_i::GetNemlockResyncKeyByNum(tlx::i_Count_t a_number,
                                                   tlx::i_nlKeyItem_t& a_item)
{
    rm_OP_ID_m(GetNemlockResyncKeyByNum);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const unsigned n = m_resyncNlKeyInfo.GetNumEntries();
                         log_DBG_m(dbg_LOW, "Number of keys in the list is " << n);
                         if (a_number == 0 || a_number > n)
                         {
                             return;
                         }
                         const cmn_nlInfo_t e = m_resyncNlKeyInfo.GetInfoByNumber(a_number);
                         a_item.password = CORBA::string_dup(e.password.c_str());
                         a_item.partId = CORBA::string_dup(e.partID.ToString().c_str());
                     });
}

// Upper bound for the numbers given to GetNemlockResyncKeyByNum, counted in the resync table and
// not in the key table.
tlx::i_Count_t i_ResourceManager_i::GetNumResyncedKeys()
{
    rm_OP_ID_m(GetNumResyncedKeys);
    return ipc_ServantFrame(
        s_fnID_, [&] { return static_cast<tlx::i_Count_t>(m_resyncNlKeyInfo.GetNumEntries()); });
}

// Remote entry to CheckNemlockChecksum. The frame is added here, so that internal callers of the
// check get its error undisturbed.
void i_ResourceManager_i::HandleNemlockChecksum(tlx::i_UInt32_t a_checksum, const char* a_partID)
{
    rm_OP_ID_m(HandleNemlockChecksum);
    ipc_ServantFrame(s_fnID_, [&]
                     { CheckNemlockChecksum(a_checksum, rm_CatText(a_partID, "partition UUID")); });
}

void i_ResourceManager_i::CreateResyncPartitionKey(const char* a_partPasswd)
{
    rm_OP_ID_m(CreateResyncPartitionKey);
    // The fixed name marks the entries made by this method. The search below matches on it, so it
    // must stay the same for as long as such entries are in the table.
    static const char* const s_resyncName = "dummyName";
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         const std::string pwd = rm_CatText(a_partPasswd, "media-lock password");
                         rm_CheckNemlockPasswd(pwd);
                         // Held over both search and derivation. Without it two callers with the
                         // same password could both find no entry and each derive a key.
                         cmn_MutexLock l(m_resyncKey_x);
                         // A password given before has its key already: nothing more to add. An
                         // entry made without a key (no system password then) is derived again,
                         // in its place.
                         rm_PartitionStatus st(s_resyncName, 255, 255, pwd, m_queue.Host());
                         const unsigned n = m_nlKeyInfo.GetNumEntries();
                         for (unsigned i = 1; i <= n; ++i)
                         {
                             rm_EntryCopy c{m_nlKeyInfo.GetInfoByNumber(i)};
                             // Both must match, since a real partition may use the same password
                             // under its own name.
                             if (c.e.partName != s_resyncName || c.e.password != pwd)
                             {
                                 continue;
                             }
                             if (c.e.keyIsSet)
                             {
                                 return;
                             }
                             // Taking over the UUID ties the new key to the entry that lacks one.
                             // The loop goes on, so a later match that has its key still ends the
                             // call.
                             st.GetPartitionRecord().partUUID = c.e.partID;
                         }
                         st.genNemlockKey();
                     });
}
