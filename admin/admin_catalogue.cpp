/*
 * Copies the catalogue out to a file and back in, through SQLite's backup interface between two
 * connections. The helpers report trouble by throwing Error; the two entry points catch it, print
 * it to stderr and turn it into an exit status. A backup is finished under a temporary name before
 * it gets its own, and a restore proves the backup file and looks for open handles before it
 * writes. Connections close when their block ends, and the blocks are laid out so that this
 * happens before a file is synced or renamed.
 */
#include "admin_catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_exit.h"
#include "cmn.h"

namespace
{

// Thrown by the helpers below and caught in admin_Backup and admin_Restore, so it does not reach
// their callers.
struct Error
{
    std::string text;
};

std::string CataloguePath()
{
    return (g_cmn.dirs.db + "tlx-rm.db").Str();
}

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Db Open(const std::string& a_path, int a_flags)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(a_path.c_str(), &db, a_flags, nullptr);
    // Owned before rc is looked at: a failed open can still yield a handle, which carries the
    // error text and has to be closed. The message is built before owned closes it.
    Db owned(db, sqlite3_close);
    if (rc != SQLITE_OK)
        throw Error{"cannot open " + a_path + ": " +
                    (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
    // A writer's commit in the middle of a step is waited for.
    sqlite3_busy_timeout(db, 10000);
    return owned;
}

// "ok", or the first line integrity_check reports.
std::string Integrity(sqlite3* a_db)
{
    // A check that cannot run comes back as text too, so callers compare with "ok" and treat
    // everything else as a failure.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(a_db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(a_db);
    std::string result = "no answer";
    if (sqlite3_step(st) == SQLITE_ROW)
    {
        const unsigned char* t = sqlite3_column_text(st, 0);
        result = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    else
        result = sqlite3_errmsg(a_db);
    sqlite3_finalize(st);
    return result;
}

void Exec(sqlite3* a_db, const char* a_sql)
{
    char* err = nullptr;
    if (sqlite3_exec(a_db, a_sql, nullptr, nullptr, &err) != SQLITE_OK)
    {
        // Copied into a string first, because sqlite3_free releases err on the next line.
        const std::string text = err != nullptr ? err : sqlite3_errmsg(a_db);
        sqlite3_free(err);
        throw Error{std::string(a_sql) + ": " + text};
    }
}

// Every page of a_from's main database into a_to's, as one snapshot of a_from.
int Copy(sqlite3* a_to, sqlite3* a_from)
{
    sqlite3_backup* b = sqlite3_backup_init(a_to, "main", a_from, "main");
    if (b == nullptr)
        throw Error{std::string("cannot begin the copy: ") + sqlite3_errmsg(a_to)};
    // Busy and locked are passing states: the step is repeated every 20 ms, with no limit on the
    // tries. Any other code ends the loop and is judged after the backup object is released.
    int rc;
    // All pages in one step: one read transaction of the source, however busy the writer.
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read before sqlite3_backup_finish, which frees b. The finish stands before the throw, so a
    // failed copy releases b as well.
    const int pages = sqlite3_backup_pagecount(b);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE)
        throw Error{std::string("the copy failed: ") + sqlite3_errstr(rc)};
    return pages;
}

void Sync(const std::string& a_path)
{
    // Read-only is enough for fsync, and it also opens a directory, which admin_Backup needs after
    // its rename.
    const int fd = ::open(a_path.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0)
    {
        // Saved at once, since close may change errno.
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        throw Error{"cannot sync " + a_path + ": " + std::strerror(e)};
    }
    ::close(fd);
}

std::string DirOf(const std::string& a_path)
{
    // "a/b.db" gives "a", "b.db" gives "." and "/b.db" gives "/".
    const size_t slash = a_path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : a_path.substr(0, slash));
}

// The processes that have a_path open; an unreadable process is an error (fail closed).
std::vector<std::string> Holders(const std::string& a_path)
{
    struct stat target;
    std::vector<std::string> found;
    if (::stat(a_path.c_str(), &target) != 0)
        return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        throw Error{"cannot read /proc to see whether tlx-rm has the catalogue open"};
    while (dirent* p = ::readdir(proc))
    {
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr)
        {
            if (errno == ENOENT)
                continue; // ended meanwhile
            const std::string why = std::strerror(errno);
            ::closedir(proc);
            throw Error{"cannot tell whether process " + std::string(p->d_name) +
                        " has the catalogue open (" + why + "); run as root or as tlx-rm's user"};
        }
        while (dirent* f = ::readdir(fds))
        {
            // stat follows the fd entry to the open file itself, so comparing device and inode
            // finds the catalogue under whatever path or link it was opened.
            struct stat st;
            if (f->d_name[0] != '.' && ::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 &&
                st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            {
                // One match is enough; the process is listed once however many descriptors it has
                // on the file.
                found.push_back(p->d_name);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

} // namespace

int admin_Backup(const std::string& a_file, std::ostream& a_out)
{
    const std::string source = CataloguePath();
    try
    {
        if (::access(a_file.c_str(), F_OK) == 0)
            throw Error{a_file + " exists; name a new file"};
        if (::access(source.c_str(), F_OK) != 0)
            throw Error{"no catalogue at " + source + " (TLX_ROOT names the root)"};
        // Beside a_file, so the rename stays within one file system. A .part left by an earlier
        // run is removed first, and the copy starts from an empty database.
        const std::string tmp = a_file + ".part";
        ::unlink(tmp.c_str());
        int pages = 0;
        {
            // Opened without SQLITE_OPEN_CREATE: a catalogue that is missing is an error, not a
            // new empty database.
            Db from = Open(source, SQLITE_OPEN_READWRITE);
            Db to = Open(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            // The copy takes over the source's header and with it WAL mode, if the source uses it.
            // Switching to DELETE afterwards means that no -wal file belongs to the copy.
            pages = Copy(to.get(), from.get());
            // The copy is one file of its own.
            Exec(to.get(), "PRAGMA journal_mode=DELETE");
            const std::string check = Integrity(to.get());
            if (check != "ok")
            {
                ::unlink(tmp.c_str());
                throw Error{"the copy fails integrity_check: " + check};
            }
        }
        // Both connections are closed here. The data is synced before the rename, so that after a
        // crash a_file does not name a copy whose pages were still unwritten.
        Sync(tmp);
        if (::rename(tmp.c_str(), a_file.c_str()) != 0)
        {
            const std::string why = std::strerror(errno);
            ::unlink(tmp.c_str());
            throw Error{"cannot rename the copy to " + a_file + ": " + why};
        }
        // The new name is an entry of the directory, so the directory has to be synced for the
        // rename to last.
        Sync(DirOf(a_file));
        a_out << "backed up " << source << " to " << a_file << ": " << pages
              << " pages, integrity_check ok" << std::endl;
        return admin_EXIT_OK;
    }
    catch (const Error& e)
    {
        std::cerr << "tlx-admin: backup failed: " << e.text << std::endl;
        return admin_EXIT_FAILED;
    }
}

int admin_Restore(const std::string& a_file, std::ostream& a_out)
{
    const std::string target = CataloguePath();
    try
    {
        {
            // Checked first, on a connection that ends with this block: a damaged backup is
            // refused before the catalogue is touched.
            Db from = Open(a_file, SQLITE_OPEN_READONLY);
            const std::string check = Integrity(from.get());
            if (check != "ok")
                throw Error{a_file + " fails integrity_check: " + check};
        }
        const std::vector<std::string> holders = Holders(target);
        if (!holders.empty())
        {
            std::string list;
            for (const std::string& p : holders)
                list += (list.empty() ? "" : ", ") + p;
            throw Error{"the catalogue " + target + " is open in process " + list +
                        " (stop tlx-rm first: tlx-admin stop)"};
        }
        // SQLite creates a database file but not the directory it lies in.
        cmn_CreatePath(g_cmn.dirs.db, 0700);
        int pages = 0;
        {
            Db from = Open(a_file, SQLITE_OPEN_READONLY);
            // The pages go in through SQLite and not by replacing the file: they form one
            // transaction of the target, which is rolled back if the copy breaks off.
            Db to = Open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            pages = Copy(to.get(), from.get());
            const std::string check = Integrity(to.get());
            if (check != "ok")
                throw Error{"the restored catalogue fails integrity_check: " + check};
        }
        Sync(target);
        a_out << "restored " << target << " from " << a_file << ": " << pages
              << " pages, integrity_check ok" << std::endl;
        return admin_EXIT_OK;
    }
    catch (const Error& e)
    {
        std::cerr << "tlx-admin: restore failed: " << e.text << std::endl;
        return admin_EXIT_FAILED;
    }
    catch (const zyn_BaseException& e)
    {
        std::cerr << "tlx-admin: restore failed: " << e.GetFriendly() << std::endl;
        return admin_EXIT_FAILED;
    }
}
