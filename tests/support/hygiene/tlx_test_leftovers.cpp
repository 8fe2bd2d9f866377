// The test run's hygiene check. "--begin DIR" makes the run's temporary directory DIR (TMPDIR of
// every test) afresh with its list of roots and notes the shared-memory segments that exist;
// "--end DIR" lists what the run left behind: anything in DIR, and the named semaphores and
// recall segments of every root listed there (their names carry the root). It removes them and
// fails when there were any. Other new shared-memory segments (of the system's own root) are only
// reported: they may belong to a neighbour's run on the same machine.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "cmn_posix_ipc.h"
#include "tlx_test_tmp.h"

namespace fs = std::filesystem;

namespace
{

const char* const c_shmDir = "/dev/shm";
const char* const c_shmBefore = ".tlx_shm_before";

std::set<std::string> Segments()
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c_shmDir, ec))
    {
        const std::string n = e.path().filename().string();
        // "tlx_shm_<id>" or, under a root, "tlx_r<16 hex digits>_shm_<id>"
        if (n.rfind("tlx_shm_", 0) == 0 ||
            (n.rfind("tlx_r", 0) == 0 && n.size() > 26 && n.compare(21, 5, "_shm_") == 0))
            names.insert(n);
    }
    return names;
}

int Begin(const fs::path& a_dir)
{
    std::error_code ec;
    fs::remove_all(a_dir, ec);
    fs::create_directories(a_dir, ec);
    if (ec)
    {
        std::cerr << "cannot make " << a_dir << ": " << ec.message() << "\n";
        return 1;
    }
    std::ofstream(a_dir / tlx_c_runRoots);
    std::ofstream before(a_dir / c_shmBefore);
    for (const std::string& n : Segments())
        before << n << "\n";
    return before ? 0 : 1;
}

std::vector<std::string> Lines(const fs::path& a_file)
{
    std::vector<std::string> lines;
    std::ifstream in(a_file);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

int End(const fs::path& a_dir)
{
    std::error_code ec;
    if (!fs::is_directory(a_dir, ec))
    {
        std::cerr << "no test-run directory " << a_dir << "\n";
        return 1;
    }
    unsigned left = 0;
    for (const auto& e : fs::recursive_directory_iterator(a_dir, ec))
    {
        const std::string n = e.path().filename().string();
        if (e.path().parent_path() == a_dir && (n == tlx_c_runRoots || n == c_shmBefore))
            continue;
        std::cout << "left behind: " << e.path().string() << "\n";
        ++left;
    }
    std::set<std::string> prefixes;
    for (const std::string& root : Lines(a_dir / tlx_c_runRoots))
    {
        prefixes.insert("sem." + cmn_SemaphorePSX::NameFor("", root).substr(1));
        const std::string shm = cmn_SemaphorePSX::NameFor("shm_", root).substr(1);
        if (shm != "tlx_shm_") // a root of its own: recall segments of this run
            prefixes.insert(shm);
    }
    for (const auto& e : fs::directory_iterator(c_shmDir, ec))
    {
        const std::string n = e.path().filename().string();
        for (const std::string& p : prefixes)
        {
            if (n.rfind(p, 0) == 0)
            {
                std::cout << "left behind: " << e.path().string() << "\n";
                fs::remove(e.path(), ec);
                ++left;
                break;
            }
        }
    }
    std::set<std::string> before;
    for (const std::string& n : Lines(a_dir / c_shmBefore))
        before.insert(n);
    for (const std::string& n : Segments())
        if (before.count(n) == 0)
            std::cout << "new during the run (this run's or a neighbour's): " << c_shmDir << "/"
                      << n << "\n";
    fs::remove_all(a_dir, ec);
    std::cout << left << " leftovers of this test run\n";
    return left == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode == "--begin")
        return Begin(argv[2]);
    if (mode == "--end")
        return End(argv[2]);
    std::cerr << "usage: " << argv[0] << " --begin|--end DIR\n";
    return 2;
}
