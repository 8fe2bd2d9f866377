// Stand-in for the partition reads of the partitions subsystem: the records as the catalogue
// keeps them, with the media-lock password and the archive key left empty (no secret leaves
// the servant through these).
#include "i_rm_impl.h"
#include "rm_cat.h"

namespace
{

// Converts a record for the caller and blanks both secrets in the new copy, leaving a_part
// unchanged. The single-partition reads return through here, so a further secret field has to be
// blanked here and also in SelectAllPartition, which does not use this function.
tlx::i_Partition_t* rm_NewPartitionNoSecrets(const rm_Partition& a_part)
{
    std::unique_ptr<tlx::i_Partition_t> p(new tlx::i_Partition_t(a_part.Convert2Corba()));
    // The member takes ownership of the duplicated string and frees the password it held before.
    p->nemlockPasswd = CORBA::string_dup("");
    p->archiveKey = CORBA::string_dup("");
    return p.release();
}

} // namespace

// Reports a failed lookup through a_success and not by an exception. The caller must test
// a_success, because the returned record is then merely a default one.
tlx::i_Partition_t* i_ResourceManager_i::RMSelectPartitionByMediaSN(const char* a_mediaSerialNum,
                                                                    CORBA::Boolean& a_success)
{
    rm_OP_ID_m(RMSelectPartitionByMediaSN);
    // Set before any step that can throw, so it turns true only after the query has succeeded.
    a_success = false;
    return ipc_ServantFrame(s_fnID_,
                            [&]() -> tlx::i_Partition_t*
                            {
                                // Read outside the try block, so an error in the argument itself
                                // goes to the servant frame and is not taken for a missing
                                // partition.
                                const std::string serial =
                                    rm_CatText(a_mediaSerialNum, "serial number");
                                rm_Partition part;
                                try
                                {
                                    dbo_SelectPartitionByMediaSN op(serial, part, *m_DBThread);
                                    op.Execute();
                                }
                                catch (const zyn_DBException& e)
                                {
                                    log_DBG_m(dbg_DETAIL, "No partition for medium serial number "
                                                              << serial << ": " << e.GetFriendly());
                                    // A CORBA operation may not return a null pointer for a
                                    // struct, so an empty record stands for no result. Every
                                    // zyn_DBException ends here, whatever its cause, with the
                                    // reason only in the debug log.
                                    return new tlx::i_Partition_t();
                                }
                                a_success = true;
                                return rm_NewPartitionNoSecrets(part);
                            });
}

// Has no success flag: a database exception is not caught here as in RMSelectPartitionByMediaSN,
// but passes to ipc_ServantFrame.
tlx::i_Partition_t* i_ResourceManager_i::SelectPartition(const char* a_partName)
{
    rm_OP_ID_m(SelectPartition);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                rm_Partition part;
                                dbo_SelectPartition op(rm_CatText(a_partName, "partition name"),
                                                       part, *m_DBThread);
                                op.Execute();
                                return rm_NewPartitionNoSecrets(part);
                            });
}

// Same path as SelectPartition, with the UUID as the key; database errors likewise go to the
// frame.
tlx::i_Partition_t* i_ResourceManager_i::SelectPartitionByUUID(const char* a_partUuid)
{
    rm_OP_ID_m(SelectPartitionByUUID);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                rm_Partition part;
                                dbo_SelectPartitionByUuid op(
                                    rm_CatText(a_partUuid, "partition UUID"), part, *m_DBThread);
                                op.Execute();
                                return rm_NewPartitionNoSecrets(part);
                            });
}

// The query fills the CORBA sequence directly, without rm_Partition objects in between, so the
// secrets are blanked in place once it has run.
tlx::i_PartSeq_t* i_ResourceManager_i::SelectAllPartition()
{
    rm_OP_ID_m(SelectAllPartition);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                return rm_CatResult<tlx::i_PartSeq_t>(
                                    [&](tlx::i_PartSeq_t& a_parts)
                                    {
                                        dbo_SelectAllPartition op(a_parts, *m_DBThread);
                                        op.Execute();
                                        // Must come after Execute, which writes the entries, and
                                        // must cover the whole sequence before it is returned.
                                        for (CORBA::ULong i = 0; i < a_parts.length(); ++i)
                                        {
                                            a_parts[i].nemlockPasswd = CORBA::string_dup("");
                                            a_parts[i].archiveKey = CORBA::string_dup("");
                                        }
                                    });
                            });
}
