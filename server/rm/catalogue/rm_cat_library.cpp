// Catalogue operations on libraries.
#include "i_rm_impl.h"
#include "ipc_log.h"
#include "rm_cat.h"

// Adds, removes, updates and reads the library records of the catalogue, each through a database
// operation whose arguments come from a lambda. Removal also reaches into m_queue.m_SysState,
// where libraries are registered separately from their rows. An added library is passed by
// reference and comes back as the operation left it, while an update works on a copy.
void i_ResourceManager_i::AddLibrary(tlx::i_Library_t& a_library)
{
    rm_OP_ID_m(AddLibrary);
    rm_CatChange<dbo_AddLibrary>(
        s_fnID_, *m_DBThread,
        [&]
        {
            // Library names follow the barcode rules: not empty, at most rm_MAX_TEXT bytes, valid
            // UTF-8 and no control bytes.
            rm_CatBarcode(a_library.libraryName.in(), "library name", false);
            log_DBG_m(dbg_LOW, "Adding Library\n" << ipc_Log::LogLibrary(a_library));
            return std::tie(a_library);
        });
}

// The catalogue row goes first: when its removal fails the library stays registered, so a
// failed call changes nothing.
void i_ResourceManager_i::RemoveLibrary(const char* a_libraryName)
{
    rm_OP_ID_m(RemoveLibrary);
    // Declared outside the lambdas because both need it: the tuple holds only a reference to it,
    // and the second lambda reads it to unregister the library. Moved into the first lambda, it
    // would be gone before the operation ran.
    std::string name;
    rm_CatChange<dbo_RemoveLibrary>(
        s_fnID_, *m_DBThread,
        [&]
        {
            name = rm_CatText(a_libraryName, "library name");
            return std::tie(name);
        },
        [&] { m_queue.m_SysState.UnRegisterLib(name); });
}

void i_ResourceManager_i::UpdateLibrary(const tlx::i_Library_t& a_library)
{
    rm_OP_ID_m(UpdateLibrary);
    rm_CatChange<dbo_UpdateLibrary>(s_fnID_, *m_DBThread,
                                    [&]
                                    {
                                        log_DBG_m(dbg_LOW, "Updating Library\n"
                                                               << ipc_Log::LogLibrary(a_library));
                                        return std::make_tuple(a_library);
                                    });
}

tlx::i_Library_t* i_ResourceManager_i::SelectLibrary(const char* a_libraryName)
{
    rm_OP_ID_m(SelectLibrary);
    return rm_CatSelect<dbo_SelectLibrary, tlx::i_Library_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            const std::string name = rm_CatText(a_libraryName, "library name");
            log_DBG_m(dbg_LOW, "Select Library:  " << name);
            return std::make_tuple(name);
        });
}

tlx::i_LibrarySeq_t* i_ResourceManager_i::SelectAllLibraries()
{
    rm_OP_ID_m(SelectAllLibraries);
    return rm_CatSelect<dbo_SelectAllLibraries, tlx::i_LibrarySeq_t>(
        s_fnID_, *m_DBThread,
        [&]
        {
            log_DBG_m(dbg_LOW, "Select ALL Library ");
            return std::make_tuple();
        });
}
