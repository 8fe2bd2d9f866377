// Catalogue operations on libraries.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

void i_ResourceManager_i::AddLibrary(tlx::i_Library_t& a_library)
{
    rm_OP_ID_m(AddLibrary);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // The record is written to the log as it was received, before the
                         // operation has had a chance to change or reject it.
                         log_DBG_m(dbg_LOW, "Adding Library\n" << ipc_Log::LogLibrary(a_library));
                         dbo_AddLibrary op(a_library, *m_DBThread);
                         op.Execute();
                     });
}

// The catalogue row goes first: when its removal fails the library stays registered, so a
// failed call changes nothing.
void i_ResourceManager_i::RemoveLibrary(const char* a_libraryName)
{
    rm_OP_ID_m(RemoveLibrary);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         // One copy of the name serves both steps below, so the row removed and
                         // the library unregistered are the same. A null is refused before either
                         // step runs.
                         const std::string name = rm_CatText(a_libraryName, "library name");
                         dbo_RemoveLibrary op(name, *m_DBThread);
                         op.Execute();
                         // Reached when Execute has returned normally; an exception from it skips
                         // this line, and the queue's system state keeps the library.
                         m_queue.m_SysState.UnRegisterLib(name);
                     });
}

// Changes the catalogue row; the queue's system state, which RemoveLibrary also maintains, is not
// touched here.
void i_ResourceManager_i::UpdateLibrary(const tlx::i_Library_t& a_library)
{
    rm_OP_ID_m(UpdateLibrary);
    ipc_ServantFrame(s_fnID_,
                     [&]
                     {
                         log_DBG_m(dbg_LOW, "Updating Library\n" << ipc_Log::LogLibrary(a_library));
                         dbo_UpdateLibrary op(a_library, *m_DBThread);
                         op.Execute();
                     });
}

tlx::i_Library_t* i_ResourceManager_i::SelectLibrary(const char* a_libraryName)
{
    rm_OP_ID_m(SelectLibrary);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                const std::string name = rm_CatText(a_libraryName, "library name");
                                log_DBG_m(dbg_LOW, "Select Library:  " << name);
                                // The new record belongs to rm_CatResult until the fill lambda has
                                // returned. A lookup that raises therefore frees it, and a lookup
                                // that succeeds passes it to the caller, who must free it.
                                return rm_CatResult<tlx::i_Library_t>(
                                    [&](tlx::i_Library_t& a_rec)
                                    {
                                        dbo_SelectLibrary op(name, a_rec, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}

tlx::i_LibrarySeq_t* i_ResourceManager_i::SelectAllLibraries()
{
    rm_OP_ID_m(SelectAllLibraries);
    return ipc_ServantFrame(s_fnID_,
                            [&]
                            {
                                log_DBG_m(dbg_LOW, "Select ALL Library ");
                                // Takes no argument that would need checking, so the operation's
                                // own errors are the ones a caller has to expect from the body.
                                return rm_CatResult<tlx::i_LibrarySeq_t>(
                                    [&](tlx::i_LibrarySeq_t& a_seq)
                                    {
                                        dbo_SelectAllLibraries op(a_seq, *m_DBThread);
                                        op.Execute();
                                    });
                            });
}
