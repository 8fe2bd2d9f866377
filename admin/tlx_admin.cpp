// tlx-admin: the operator's command. Over CORBA: the state of the system (status), whether the
// resource manager runs (health) and stopping it (stop); on the master host: a consistent copy of
// the live catalogue (backup) and putting one back while tlx-rm is stopped (restore).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_catalogue.h"
#include "admin_exit.h"
#include "admin_json.h"
#include "cmn.h"
#include "i_rm.h"
#include "i_rmadmin.h"
#include "ipc.h"
#include "rmdb.h"

namespace
{

// Goes to stdout when help is asked for, and to stderr after a usage error.
void Usage(std::ostream& a_out)
{
    a_out << "usage: tlx-admin status [--json]      drives, media, agents and the queue\n"
             "       tlx-admin health [--json]      0 when tlx-rm answers and its start-up ended\n"
             "       tlx-admin stop [--wait SECONDS] stops tlx-rm (Remove) and waits for its end\n"
             "       tlx-admin media [--pool NAME] [--from KEY] [--to KEY] [--page N] [--json]\n"
             "                                      media by key, in pages of N (1000)\n"
             "       tlx-admin backup FILE          copies the live catalogue to FILE\n"
             "       tlx-admin restore FILE         puts a backup in place of the catalogue\n"
             "                                      (tlx-rm stopped)\n"
             "The naming service comes from TLX_NAMING; TLX_ROOT relocates the catalogue.\n"
             "Exit status: 0 done; 1 a call, backup or restore failed; 2 wrong arguments; 3 no\n"
             "naming service configured or reachable; 4 tlx-rm not registered; 5 tlx-rm\n"
             "registered but not answering; 6 tlx-rm starting or stopping; 7 tlx-rm did not end\n"
             "in time (see tlx-admin(1)).\n";
}

// An error of the command: what the operator reads, and the exit status.
struct Failure
{
    // One of the admin_EXIT_ values; main returns it as it is, while Health also puts it into its
    // JSON.
    int status;
    std::string text;
};

// Local time of the host the command runs on. Zero or less means that no time is set and gives
// "-".
std::string Time(time_t a_t)
{
    if (a_t <= 0)
        return "-";
    char buf[32];
    struct tm tm;
    localtime_r(&a_t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Joins the names of the set bits in the order of the table: in-use and closed together give
// "in-use,closed". A bit without a name in the table adds nothing, so a status with only such bits
// reads as a_none; the JSON listings therefore carry the number as well.
std::string Bits(uint32_t a_status, const std::vector<std::pair<uint32_t, const char*>>& a_names,
                 const char* a_none)
{
    std::string s;
    for (const auto& [bit, name] : a_names)
        if ((a_status & bit) != 0)
            s += (s.empty() ? "" : ",") + std::string(name);
    return s.empty() ? a_none : s;
}

std::string MediumStatus(uint32_t a_s)
{
    return Bits(a_s,
                {{rmdb_MEDIUM_IN_USE, "in-use"},
                 {rmdb_MEDIUM_OPEN, "open"},
                 {rmdb_MEDIUM_UNUSABLE, "unusable"},
                 {rmdb_MEDIUM_UNRELIABLE, "unreliable"},
                 {rmdb_MEDIUM_CLOSED, "closed"},
                 {rmdb_MEDIUM_NEEDS_SCAN, "needs-scan"},
                 {rmdb_MEDIUM_NOT_IN_POOL_LIBRARY, "not-in-pool-library"},
                 {rmdb_MEDIUM_OFFLINE_REQUESTED, "offline-requested"},
                 {rmdb_MEDIUM_BG_RECALL, "background-recall"}},
                "free");
}

std::string DriveState(uint32_t a_s)
{
    return Bits(a_s,
                {{dst_IN_USE, "in-use"},
                 {dst_ERROR, "error"},
                 {dst_DISABLED, "disabled"},
                 {dst_DISABLE_UNLOAD, "unload-disabled"},
                 {dst_SERVICE, "service"}},
                "free");
}

std::string LibraryState(uint32_t a_s)
{
    return Bits(a_s, {{lst_ERROR, "error"}, {lst_DISABLED, "disabled"}}, "online");
}

std::string JobType(tlx::i_JobType_e a_t)
{
    std::string s = ipc_Log::LogJobType(a_t);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The default branch takes the stopping phase together with any value not named above it, so the
// result is a valid string in every case.
const char* Phase(tlx::i_RMPhase_e a_p)
{
    switch (a_p)
    {
    case tlx::rmp_STARTING:
        return "starting";
    case tlx::rmp_RUNNING:
        return "running";
    default:
        return "stopping";
    }
}

// The broker with the naming service; a missing or dead naming service is exit 3.
void InitBroker()
{
    // A client only: its broker listens on loopback, whatever services.cfg gives the daemons.
    static char s_prog[] = "tlx-admin", s_opt[] = "-ORBendPoint", s_loop[] = "giop:tcp:127.0.0.1:";
    // Laid out like main's argv: three arguments and a closing null. The strings are static arrays
    // because argv holds writable char pointers, which literals are not. The endpoint names no
    // port, which leaves the choice of a free one to the system.
    static char* s_argv[] = {s_prog, s_opt, s_loop, nullptr};
    try
    {
        ipc_Corba::Init(true, true, 3, s_argv);
    }
    catch (const zyn_BaseException& e)
    {
        throw Failure{admin_EXIT_NO_NAMING, e.GetFriendly()};
    }
}

// Reach tests the result for nil to recognise a name that is not registered. An exception means
// that the naming service itself failed, which is exit 3 and not 4. The caller owns the reference
// and holds it in a _var.
CORBA::Object_ptr ResolveOrNil(const std::vector<std::string>& a_path)
{
    try
    {
        return ipc_Corba::Resolve(a_path, false);
    }
    catch (const zyn_BaseException& e)
    {
        throw Failure{admin_EXIT_NO_NAMING,
                      "the naming service cannot be asked: " + e.GetFriendly()};
    }
}

std::string CorbaText(const CORBA::Exception& a_e)
{
    return ipc_CORBAExceptionToString(a_e);
}

// The resource manager's references, checked as health checks them.
struct RM
{
    // May be nil after Reach, which insists on the operator view alone; a command that calls it
    // has to test it first.
    tlx::i_ResourceManager_var rm;
    // Not nil once Reach has returned, because Reach throws otherwise.
    tlx::i_RMAdmin_var admin;
    // The state at the time of Reach; it is not refreshed later.
    tlx::i_RMState_t state{};
};

// Sorts the ways in which tlx-rm can be out of reach into exit statuses. Neither name registered
// is 4; a missing operator view, or one that fails on GetState, is 5. A missing i_ResourceManager
// is let through, since tlx-rm may still be starting, and the caller decides what that means.
// Needs InitBroker before it.
RM Reach()
{
    RM r;
    CORBA::Object_var a = ResolveOrNil(ipc_Corba::PathRMAdmin());
    CORBA::Object_var m = ResolveOrNil(ipc_Corba::PathRM());
    if (CORBA::is_nil(a) && CORBA::is_nil(m))
        throw Failure{admin_EXIT_NOT_REGISTERED,
                      "tlx-rm is not registered in the naming service (not started, or started "
                      "with another naming service)"};
    r.rm = tlx::i_ResourceManager::_narrow(m);
    r.admin = tlx::i_RMAdmin::_narrow(a);
    if (CORBA::is_nil(r.admin))
        throw Failure{admin_EXIT_NOT_ANSWERING,
                      "tlx-rm's operator view is not registered (TLX/rm_admin)"};
    try
    {
        // The _var frees the reply when the block ends; the assignment makes a deep copy, so
        // r.state stays valid after that.
        tlx::i_RMState_t_var s = r.admin->GetState();
        r.state = s.in();
    }
    catch (const CORBA::SystemException& e)
    {
        throw Failure{admin_EXIT_NOT_ANSWERING,
                      "tlx-rm is registered but does not answer (stopped, or not reachable from "
                      "here): " +
                          CorbaText(e)};
    }
    return r;
}

// --- health -------------------------------------------------------------------------------

int Health(bool a_json)
{
    int status = 0;
    std::string text;
    // Declared outside the try block because the JSON output below still reads the phase and the
    // version from it.
    RM r;
    try
    {
        InitBroker();
        r = Reach();
        // The phase is judged before the reference to i_ResourceManager: during start-up that one
        // may not be registered yet, and the answer should then be 6 and not 5.
        if (r.state.phase == tlx::rmp_STARTING)
            throw Failure{admin_EXIT_NOT_READY, "tlx-rm is starting: its start-up has not ended"};
        if (r.state.phase == tlx::rmp_STOPPING)
            throw Failure{admin_EXIT_NOT_READY, "tlx-rm is stopping"};
        // The operator view has answered in Reach; this asks the second object, the one that
        // serves requests, so that health does not rest on the view alone.
        if (!ipc_Corba::IsValidRef(r.rm))
            throw Failure{admin_EXIT_NOT_ANSWERING,
                          "tlx-rm's operator view answers, its i_ResourceManager does not"};
        text = "tlx-rm runs: start-up ended, serving since " + Time(r.state.startTime) + ", " +
               std::to_string(r.state.queued) + " requests queued";
    }
    catch (const Failure& f)
    {
        status = f.status;
        text = f.text;
    }
    if (a_json)
    {
        admin_Json j(std::cout);
        j.Open();
        j.Field("status", status);
        j.Field("healthy", status == 0);
        j.Field("text", text);
        // After a failure r may not have been filled, so its fields are written for status 0 only.
        if (status == 0)
        {
            j.Field("phase", Phase(r.state.phase));
            j.Field("version", r.state.version.in());
        }
        j.Close();
        std::cout << "\n";
    }
    else
        (status == 0 ? std::cout : std::cerr) << text << std::endl;
    return status;
}

// --- media ----------------------------------------------------------------------------------

// Media of a pool (0: all) with keys a_from..a_to, page by page, each page one reply; a_page is
// called with each page, in key order.
template <class F>
void ForEachMediaPage(tlx::i_RMAdmin_ptr a_admin, tlx::i_DBKey_t a_pool, tlx::i_DBKey_t a_from,
                      tlx::i_DBKey_t a_to, CORBA::ULong a_max, F&& a_page)
{
    // Pages by key, not by position, so media added or removed between two calls do not shift the
    // rest. With keys 1 to 2500 and a_max 1000, the calls start at 1, 1001 and 2001, and the last
    // one reports no more. When nothing matches, a_page is not called at all.
    for (tlx::i_DBKey_t from = a_from;;)
    {
        CORBA::Boolean more = false;
        // Owned by this round of the loop: a_page sees the media during its call and has to copy
        // what it wants to keep.
        tlx::i_MediumSeq_t_var page = a_admin->SelectMediaPage(a_pool, from, a_to, a_max, more);
        if (page->length() > 0)
            a_page(page.in());
        // An empty page ends the loop even if more is set, because there is no last key from which
        // to go on.
        if (!more || page->length() == 0)
            return;
        // The next start is taken from the last element, which relies on the keys rising within a
        // page.
        const tlx::i_DBKey_t last = static_cast<tlx::i_DBKey_t>(page[page->length() - 1].mediumKey);
        // Also keeps last + 1 from wrapping to 0: with a_to at the highest key, a medium with that
        // very key ends the loop here instead of starting it again.
        if (last >= a_to)
            return;
        from = last + 1;
    }
}

// Every medium, gathered page by page: a catalogue larger than one reply is listed too.
tlx::i_MediumSeq_t* AllMedia(tlx::i_RMAdmin_ptr a_admin)
{
    // The _var owns the list while it grows, so an exception from a later page frees what was
    // gathered.
    tlx::i_MediumSeq_t_var all = new tlx::i_MediumSeq_t;
    // Pool 0 and the full key range select every medium; 10000 is the size of one page.
    ForEachMediaPage(a_admin, 0, 0, ~tlx::i_DBKey_t(0), 10000,
                     [&](const tlx::i_MediumSeq_t& a_page)
                     {
                         // The old length is where the new page begins. With 10000 media held and
                         // a page of 2500, the length becomes 12500 and the page fills 10000 to
                         // 12499.
                         const CORBA::ULong n = all->length();
                         all->length(n + a_page.length());
                         for (CORBA::ULong i = 0; i < a_page.length(); ++i)
                             all[n + i] = a_page[i];
                     });
    // Gives up ownership: the caller has to free the list, and Status does so by holding it in a
    // _var.
    return all._retn();
}

// A key or count argument: decimal, at most 32 bits.
tlx::i_DBKey_t Number(const std::string& a_what, const std::string& a_text)
{
    // The order of the tests matters. Length and digits are checked first, so that stoull gets at
    // most ten digits and cannot throw. Ten digits can still exceed 32 bits: "4294967296" passes
    // the first tests and is refused by the last one. Leading zeros count towards the ten.
    if (a_text.empty() || a_text.size() > 10 ||
        a_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(a_text) > 0xFFFFFFFFull)
        throw Failure{admin_EXIT_USAGE, "media: " + a_what + " \"" + a_text + "\" is not a number"};
    return static_cast<tlx::i_DBKey_t>(std::stoull(a_text));
}

int Media(const std::vector<std::string>& a_args, bool a_json)
{
    std::string poolName;
    // The defaults span all keys, so --from or --to alone leaves the other end open.
    tlx::i_DBKey_t from = 0, to = ~tlx::i_DBKey_t(0);
    CORBA::ULong page = 1000;
    for (size_t i = 0; i < a_args.size(); ++i)
    {
        const std::string& a = a_args[i];
        // Options come in pairs, so a name without a value after it is refused here as well. The
        // whole line is parsed before the broker starts, and a wrong argument costs no connection.
        // Of a repeated option the last value holds.
        if (i + 1 >= a_args.size() ||
            (a != "--pool" && a != "--from" && a != "--to" && a != "--page"))
            throw Failure{admin_EXIT_USAGE, "media: unknown argument \"" + a + "\""};
        const std::string& v = a_args[++i];
        // The final branch is --page, the one name left after the test above.
        if (a == "--pool")
            poolName = v;
        else if (a == "--from")
            from = Number("key", v);
        else if (a == "--to")
            to = Number("key", v);
        else if ((page = Number("page size", v)) == 0)
            throw Failure{admin_EXIT_USAGE, "media: a page of 0 media"};
    }
    InitBroker();
    RM r = Reach();
    // Reach lets a nil reference pass, and the pools are asked of this object.
    if (CORBA::is_nil(r.rm))
        throw Failure{admin_EXIT_NOT_READY, "tlx-rm is starting: i_ResourceManager is not "
                                            "registered yet"};
    tlx::i_MediaPoolSeq_t_var pools = r.rm->SelectAllMediaPools();
    // Key 0 selects all pools. A name that is not found therefore has to be an error, since it
    // would otherwise list every medium.
    tlx::i_DBKey_t poolKey = 0;
    if (!poolName.empty())
    {
        // The loop stops at the first pool with that name, as poolKey is then no longer 0.
        for (CORBA::ULong p = 0; p < pools->length() && poolKey == 0; ++p)
            if (poolName == pools[p].mediaPoolName.in())
                poolKey = pools[p].mediaPoolKey;
        if (poolKey == 0)
            throw Failure{admin_EXIT_FAILED, "media: no pool \"" + poolName + "\""};
    }
    // Media carry the UUID of their pool and not its name. One side is made a std::string because
    // comparing two char pointers would compare addresses. No match gives an empty name, which the
    // text output shows as "-".
    const auto poolOf = [&](const tlx::i_Medium_t& a_m) -> std::string
    {
        for (CORBA::ULong p = 0; p < pools->length(); ++p)
            if (std::string(pools[p].poolUUIDString.in()) == a_m.poolUUIDString.in())
                return pools[p].mediaPoolName.in();
        return "";
    };
    unsigned pages = 0;
    size_t count = 0;
    // Null means text output, so one callback can serve both forms.
    std::unique_ptr<admin_Json> j;
    // The list is opened before the first page arrives. The totals are known only at the end and
    // so follow it in the object.
    if (a_json)
    {
        j = std::make_unique<admin_Json>(std::cout);
        j->Open();
        j->Key("media");
        j->OpenList();
    }
    // Each page is printed as it comes in and then dropped, so memory use depends on the page size
    // and not on the catalogue.
    ForEachMediaPage(r.admin, poolKey, from, to, page,
                     [&](const tlx::i_MediumSeq_t& a_page)
                     {
                         ++pages;
                         // count is raised in the loop header so that the continue of the JSON
                         // branch does not skip it.
                         for (CORBA::ULong i = 0; i < a_page.length(); ++i, ++count)
                         {
                             const tlx::i_Medium_t& m = a_page[i];
                             if (j)
                             {
                                 j->Open();
                                 // The cast picks the int64_t overload; an unsigned value would
                                 // match several overloads of Value equally well.
                                 j->Field("key", static_cast<int64_t>(m.mediumKey));
                                 j->Field("barcode", m.barcode.in());
                                 j->Field("pool", poolOf(m));
                                 j->Field("state", MediumStatus(m.status));
                                 j->Field("status", static_cast<int64_t>(m.status));
                                 j->Field("volumes", static_cast<int64_t>(m.numOfVolumes));
                                 j->Close();
                                 continue;
                             }
                             const std::string pool = poolOf(m);
                             std::cout << m.mediumKey << "  " << m.barcode.in() << "  "
                                       << (pool.empty() ? "-" : pool) << "  "
                                       << MediumStatus(m.status) << "  " << m.numOfVolumes
                                       << " volumes\n";
                         }
                         // Flushed after each page, so a long listing shows its progress, through
                         // a pipe as well.
                         std::cout.flush();
                     });
    if (j)
    {
        j->CloseList();
        j->Field("count", static_cast<int64_t>(count));
        j->Field("pages", static_cast<int64_t>(pages));
        j->Close();
        std::cout << "\n";
    }
    else
    {
        std::cout << count << " media in " << pages << " pages\n";
    }
    return 0;
}

// --- status -------------------------------------------------------------------------------

int Status(bool a_json)
{
    InitBroker();
    RM r = Reach();
    if (CORBA::is_nil(r.rm))
        throw Failure{admin_EXIT_NOT_READY, "tlx-rm is starting: i_ResourceManager is not "
                                            "registered yet"};
    // Taken once, so the ages of all queue entries are measured against the same moment.
    const time_t now = std::time(nullptr);
    // All lists are fetched before anything is printed, so a call that fails leaves an error and
    // no partial listing. Each list is a call of its own and the system goes on between them, so
    // two lists can disagree; the lookups below allow for a missing counterpart.
    tlx::i_LibrarySeq_t_var libs = r.rm->SelectAllLibraries();
    tlx::i_DriveSeq_t_var drives = r.rm->SelectAllDrives();
    tlx::i_DriveHostSeq_t_var hosts = r.rm->SelectAllDriveHosts();
    tlx::i_MediaPoolSeq_t_var pools = r.rm->SelectAllMediaPools();
    tlx::i_MediumSeq_t_var media = AllMedia(r.admin);
    tlx::i_AgentEntrySeq_t_var agents = r.admin->GetAgents();
    tlx::i_QueueEntrySeq_t_var queue = r.admin->GetQueue();
    tlx::i_DriveHolderSeq_t_var holders = r.admin->GetDriveHolders();

    std::map<std::string, std::string> inDrive; // drive name -> barcode
    // An empty drive name means that the medium is not in a drive.
    for (CORBA::ULong i = 0; i < media->length(); ++i)
        if (media[i].driveName.in()[0] != '\0')
            inDrive[media[i].driveName.in()] = media[i].barcode.in();
    // The reply has one entry per pair of drive and host; here they are gathered per drive.
    std::map<std::string, std::vector<std::string>> driveHosts;
    for (CORBA::ULong i = 0; i < hosts->length(); ++i)
        driveHosts[hosts[i].driveName.in()].push_back(hosts[i].host.in());
    // Points into holders, which must therefore stay alive and keep its length as long as the map
    // is used.
    std::map<tlx::i_DBKey_t, const tlx::i_DriveHolder_t*> holderOf;
    for (CORBA::ULong i = 0; i < holders->length(); ++i)
        holderOf[holders[i].driveKey] = &holders[i];
    // The drive's status and the holders come from different calls. Both have to agree: an entry
    // for a drive listed as free is ignored, and a drive in use without an entry gives null.
    const auto holder = [&](const tlx::i_Drive_t& a_d) -> const tlx::i_DriveHolder_t*
    {
        // Only a drive in use has a holder.
        const auto h = holderOf.find(a_d.driveKey);
        return (a_d.status & dst_IN_USE) != 0 && h != holderOf.end() ? h->second : nullptr;
    };
    // The drive is tested first, so a medium that has both a drive and a library is shown in the
    // drive. Each return builds a std::string because the lambda needs one return type.
    const auto where = [](const tlx::i_Medium_t& a_m)
    {
        if (a_m.driveName.in()[0] != '\0')
            return std::string("drive ") + a_m.driveName.in();
        if (a_m.libraryName.in()[0] != '\0')
            return std::string(a_m.libraryName.in()) + " slot " + a_m.slotAddr.in();
        return std::string("outside the libraries");
    };
    // An empty result means that no listed pool has this UUID; the text output counts such media
    // at its end.
    const auto poolName = [&](const std::string& a_uuid)
    {
        for (CORBA::ULong i = 0; i < pools->length(); ++i)
            if (a_uuid == pools[i].poolUUIDString.in())
                return std::string(pools[i].mediaPoolName.in());
        return std::string();
    };

    if (a_json)
    {
        admin_Json j(std::cout);
        j.Open();
        j.Key("rm");
        j.Open();
        j.Field("phase", Phase(r.state.phase));
        j.Field("version", r.state.version.in());
        j.Field("startTime", static_cast<int64_t>(r.state.startTime));
        // CORBA::Boolean may be a character type, depending on the mapping; the cast makes sure
        // that true or false is written.
        j.Field("queueActive", static_cast<bool>(r.state.queueActive));
        j.Field("passes", static_cast<int64_t>(r.state.passes));
        j.Field("catalogue", r.state.catalogue.in());
        j.Close();
        j.Key("libraries");
        j.OpenList();
        for (CORBA::ULong i = 0; i < libs->length(); ++i)
        {
            j.Open();
            j.Field("name", libs[i].libraryName.in());
            j.Field("host", libs[i].host.in());
            // "state" is meant for reading and "status" holds the raw bits, for scripts and for
            // bits that have no name. The other lists with both fields follow the same pattern.
            j.Field("state", LibraryState(libs[i].status));
            j.Field("status", static_cast<int64_t>(libs[i].status));
            j.Close();
        }
        j.CloseList();
        j.Key("drives");
        j.OpenList();
        for (CORBA::ULong i = 0; i < drives->length(); ++i)
        {
            const tlx::i_Drive_t& d = drives[i];
            j.Open();
            j.Field("name", d.driveName.in());
            j.Field("library", d.libraryName.in());
            j.Field("index", d.driveIndex.in());
            j.Field("state", DriveState(d.status));
            j.Field("status", static_cast<int64_t>(d.status));
            const auto m = inDrive.find(d.driveName.in());
            // The field is written for an empty drive too, as an empty string, so that each drive
            // has the same fields.
            j.Field("medium", m == inDrive.end() ? std::string() : m->second);
            j.Key("hosts");
            j.OpenList();
            // The [] adds an empty entry for a drive that no host is listed for, which gives an
            // empty list.
            for (const std::string& h : driveHosts[d.driveName.in()])
                j.Value(h);
            j.CloseList();
            const tlx::i_DriveHolder_t* h = holder(d);
            // Job 0 and an empty type stand for a drive without a holder.
            j.Field("holderJob", static_cast<int64_t>(h ? h->jobID : 0));
            j.Field("holderJobType", h ? JobType(h->jobType) : std::string());
            j.Close();
        }
        j.CloseList();
        j.Key("pools");
        j.OpenList();
        for (CORBA::ULong p = 0; p < pools->length(); ++p)
        {
            j.Open();
            j.Field("name", pools[p].mediaPoolName.in());
            j.Field("uuid", pools[p].poolUUIDString.in());
            j.Field("offline", (pools[p].status & pst_OFFLINE) != 0);
            j.Key("media");
            j.OpenList();
            for (CORBA::ULong i = 0; i < media->length(); ++i)
            {
                const tlx::i_Medium_t& m = media[i];
                // Media come as one flat list, so each pool goes through all of it and picks its
                // own by UUID.
                if (std::string(m.poolUUIDString.in()) != pools[p].poolUUIDString.in())
                    continue;
                j.Open();
                j.Field("barcode", m.barcode.in());
                j.Field("state", MediumStatus(m.status));
                j.Field("status", static_cast<int64_t>(m.status));
                j.Field("where", where(m));
                j.Field("volumes", static_cast<int64_t>(m.numOfVolumes));
                j.Close();
            }
            j.CloseList();
            j.Close();
        }
        j.CloseList();
        j.Key("agents");
        j.OpenList();
        for (CORBA::ULong i = 0; i < agents->length(); ++i)
        {
            j.Open();
            j.Field("number", static_cast<int64_t>(agents[i].daemonNum));
            j.Field("host", agents[i].host.in());
            j.Field("state", agents[i].state.in());
            j.Field("job", static_cast<int64_t>(agents[i].jobID));
            j.Field("resource", static_cast<int64_t>(agents[i].resNum));
            j.Close();
        }
        j.CloseList();
        j.Key("queue");
        j.OpenList();
        for (CORBA::ULong i = 0; i < queue->length(); ++i)
        {
            const tlx::i_QueueEntry_t& q = queue[i];
            j.Open();
            j.Field("job", static_cast<int64_t>(q.jobID));
            j.Field("type", JobType(q.jobType));
            j.Field("partition", q.partName.in());
            j.Field("priority", static_cast<int64_t>(q.queuePriority));
            j.Field("jobPriority", static_cast<int64_t>(q.jobPriority));
            j.Field("priorityModifier", static_cast<int64_t>(q.priorityModifier));
            // A request without a start time gets the age 0; otherwise a start at 940 seen at 1000
            // gives 60.
            j.Field("ageSeconds", static_cast<int64_t>(q.startTime > 0 ? now - q.startTime : 0));
            j.Field("resources", static_cast<int64_t>(q.resources));
            j.Field("reason", q.reason.in());
            j.Close();
        }
        j.CloseList();
        j.Close();
        std::cout << "\n";
        return 0;
    }

    // The text is gathered here and written in one go at the end.
    std::ostringstream o;
    o << "tlx-rm: " << Phase(r.state.phase) << ", version " << r.state.version.in()
      << ", serving since " << Time(r.state.startTime) << ", queue "
      << (r.state.queueActive ? "active" : "inactive") << " (" << r.state.passes
      << " passes), catalogue " << r.state.catalogue.in() << "\n";
    o << "libraries: " << libs->length() << "\n";
    for (CORBA::ULong i = 0; i < libs->length(); ++i)
        o << "  " << libs[i].libraryName.in() << "  host " << libs[i].host.in() << "  "
          << LibraryState(libs[i].status) << "\n";
    o << "drives: " << drives->length() << "\n";
    for (CORBA::ULong i = 0; i < drives->length(); ++i)
    {
        const tlx::i_Drive_t& d = drives[i];
        // Looked up with find, so that a drive without a medium shows "-" and adds nothing to the
        // map.
        const auto m = inDrive.find(d.driveName.in());
        std::string hostList;
        for (const std::string& h : driveHosts[d.driveName.in()])
            hostList += (hostList.empty() ? "" : ",") + h;
        const tlx::i_DriveHolder_t* h = holder(d);
        o << "  " << d.driveName.in() << "  library " << d.libraryName.in() << "  index "
          << d.driveIndex.in() << "  hosts " << (hostList.empty() ? "-" : hostList) << "  "
          << DriveState(d.status) << "  medium " << (m == inDrive.end() ? "-" : m->second)
          << "  holder "
          << (h ? "job " + std::to_string(h->jobID) + " (" + JobType(h->jobType) + ")" : "-")
          << "\n";
    }
    o << "media: " << media->length() << " in " << pools->length() << " pools\n";
    for (CORBA::ULong p = 0; p < pools->length(); ++p)
    {
        // The count is printed ahead of the media but known only after the loop, so the lines wait
        // in a stream of their own.
        unsigned count = 0;
        std::ostringstream lines;
        for (CORBA::ULong i = 0; i < media->length(); ++i)
        {
            const tlx::i_Medium_t& m = media[i];
            if (std::string(m.poolUUIDString.in()) != pools[p].poolUUIDString.in())
                continue;
            ++count;
            lines << "    " << m.barcode.in() << "  " << MediumStatus(m.status) << "  " << where(m)
                  << "  " << m.numOfVolumes << " volumes\n";
        }
        o << "  pool " << pools[p].mediaPoolName.in()
          << ((pools[p].status & pst_OFFLINE) != 0 ? " (offline)" : "") << ": " << count
          << " media\n"
          << lines.str();
    }
    // Media whose UUID matched no pool were printed under none of the headings above, yet they are
    // part of the total. This line accounts for the difference.
    unsigned outside = 0;
    for (CORBA::ULong i = 0; i < media->length(); ++i)
        outside += poolName(media[i].poolUUIDString.in()).empty() ? 1 : 0;
    if (outside > 0)
        o << "  in no pool: " << outside << " media\n";
    o << "agents: " << agents->length() << "\n";
    for (CORBA::ULong i = 0; i < agents->length(); ++i)
    {
        const tlx::i_AgentEntry_t& a = agents[i];
        o << "  tlx-bea #" << a.daemonNum << " on " << a.host.in() << "  " << a.state.in();
        // Job 0 means that the agent has no job, so job and resource are left out.
        if (a.jobID != 0)
            o << "  job " << a.jobID << " resource " << a.resNum;
        o << "\n";
    }
    o << "queue: " << queue->length() << " requests\n";
    for (CORBA::ULong i = 0; i < queue->length(); ++i)
    {
        const tlx::i_QueueEntry_t& q = queue[i];
        o << "  job " << q.jobID << "  " << JobType(q.jobType) << "  partition "
          << (q.partName.in()[0] ? q.partName.in() : "-") << "  priority " << q.queuePriority
          << " (job " << q.jobPriority << ", modifier " << q.priorityModifier << ")  waiting "
          << (q.startTime > 0 ? now - q.startTime : 0) << " s: " << q.reason.in() << "\n";
    }
    std::cout << o.str() << std::flush;
    return 0;
}

// --- stop ---------------------------------------------------------------------------------

int Stop(unsigned a_wait)
{
    // Asks tlx-rm to end and then watches until it no longer answers. The reply to Remove proves
    // nothing by itself; the success message depends on the loop below.
    InitBroker();
    RM r = Reach();
    if (CORBA::is_nil(r.rm) || !ipc_Corba::IsValidRef(r.rm))
        throw Failure{admin_EXIT_NOT_ANSWERING, "tlx-rm's i_ResourceManager does not answer"};
    // Flushed by endl before the call, so the operator sees what is going on while Remove blocks.
    std::cout << "stopping tlx-rm (Remove)" << std::endl;
    // A lost connection is an expected result here, and the loop finds out whether tlx-rm is gone.
    // Other exceptions go up to main and end the command with status 1.
    try
    {
        r.rm->Remove();
    }
    catch (const CORBA::COMM_FAILURE&)
    {
        // The broker may close the connection as it ends.
    }
    // The wait is counted from the end of Remove, on a clock that does not jump when the system
    // time is set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_wait);
    // Both objects have to fall silent, as one of them may stop answering before the other.
    while (ipc_Corba::IsValidRef(r.rm) || ipc_Corba::IsValidRef(r.admin))
    {
        // Tested after the references, so a wait of 0 still succeeds if tlx-rm is already gone and
        // fails at once if it is not. The real wait can exceed the limit by a pause and the time
        // of the calls.
        if (std::chrono::steady_clock::now() >= end)
            throw Failure{admin_EXIT_NOT_ENDED,
                          "tlx-rm still answers " + std::to_string(a_wait) + " s after Remove"};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::cout << "tlx-rm ended" << std::endl;
    return 0;
}

// Returns the seconds to wait, 300 unless --wait says otherwise. Anything else on the line is a
// usage error, including --wait without a value.
unsigned WaitArg(const std::vector<std::string>& a_args, size_t a_from)
{
    unsigned wait = 300;
    for (size_t i = a_from; i < a_args.size(); ++i)
    {
        // At most six digits, so the largest wait is 999999 s and stoul cannot overflow. The index
        // is tested before the value is read.
        if (a_args[i] == "--wait" && i + 1 < a_args.size() && !a_args[i + 1].empty() &&
            a_args[i + 1].find_first_not_of("0123456789") == std::string::npos &&
            a_args[i + 1].size() <= 6)
        {
            wait = static_cast<unsigned>(std::stoul(a_args[++i]));
            continue;
        }
        throw Failure{admin_EXIT_USAGE, "stop: unknown argument \"" + a_args[i] + "\""};
    }
    return wait;
}

// Ends the broker (if one was started) however the command ends.
struct BrokerScope
{
    BrokerScope() = default;
    // Not copyable, so the broker is shut down by one destructor only.
    BrokerScope(const BrokerScope&) = delete;
    BrokerScope& operator=(const BrokerScope&) = delete;
    ~BrokerScope()
    {
        // Nothing may leave a destructor: an exception here would terminate the program and lose
        // the exit status already chosen.
        try
        {
            // Help, backup and restore do not start a broker, nor does a command refused for its
            // arguments.
            if (ipc_Corba::IsInitialised())
            {
                ipc_Corba::Shutdown();
                ipc_Corba::Run();
            }
        }
        catch (...)
        {
            // The command's result stands.
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the references held by a command are released on its
    // return, before the broker ends.
    const BrokerScope broker;
    // Only the program name is passed on; the command's own arguments are parsed below.
    zyn_ParseCmnArgs(argc > 0 ? 1 : 0, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string cmd = args.empty() ? "" : args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help")
    {
        Usage(std::cout);
        return 0;
    }
    // --json may stand anywhere after the command. It is taken out here, so the tests on rest
    // below count the remaining arguments alone.
    bool json = false;
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i)
    {
        if (args[i] == "--json")
            json = true;
        else
            rest.push_back(args[i]);
    }
    try
    {
        // Two layers: the inner handlers turn the exceptions of the libraries into a Failure, and
        // the outer one prints it. A Failure thrown by a command matches none of the inner
        // handlers and passes straight through.
        try
        {
            if (cmd == "status" && rest.empty())
                return Status(json);
            if (cmd == "health" && rest.empty())
                return Health(json);
            if (cmd == "media")
                return Media(rest, json);
            // WaitArg runs before Stop is entered, so a mistyped option cannot stop tlx-rm.
            if (cmd == "stop" && !json)
                return Stop(WaitArg(rest, 0));
            // Backup and restore work on files alone. They report their own errors and return the
            // status, so no Failure comes from them.
            if (cmd == "backup" && rest.size() == 1 && !json)
                return admin_Backup(rest[0], std::cout);
            if (cmd == "restore" && rest.size() == 1 && !json)
                return admin_Restore(rest[0], std::cout);
        }
        catch (const tlx::i_ZynException& e)
        {
            // This handler has to precede the one for CORBA::Exception, which is its base class
            // and would hide the context and the error number.
            throw Failure{admin_EXIT_FAILED, std::string(e.errorContext.in()) + ": " +
                                                 e.errorText.in() + " (error " +
                                                 std::to_string(e.errorCode) + ")"};
        }
        catch (const CORBA::Exception& e)
        {
            throw Failure{admin_EXIT_FAILED, CorbaText(e)};
        }
        catch (const zyn_BaseException& e)
        {
            throw Failure{admin_EXIT_FAILED, e.GetFriendly()};
        }
        // Reached when no command above matched, so an unknown command and a known one with wrong
        // arguments both end as usage errors.
        if (cmd.empty())
            throw Failure{admin_EXIT_USAGE, "no command given"};
        throw Failure{admin_EXIT_USAGE, "wrong arguments for \"" + cmd + "\""};
    }
    catch (const Failure& f)
    {
        std::cerr << "tlx-admin: " << f.text << std::endl;
        // The usage text follows wrong arguments only; after other failures it would bury the
        // message.
        if (f.status == admin_EXIT_USAGE)
            Usage(std::cerr);
        return f.status;
    }
}
