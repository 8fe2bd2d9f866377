#include "DiduSystem.h"

#include "odsl_fixture.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace Didu;

TEST(Program, RunsWithoutShellOrSearchPath)
{
    // Each vector element reaches echo as one argument. A shell would have expanded $HOME and
    // ended the command at the semicolon.
    ProgramResult r = RunProgram("/bin/echo", {"a b", "$HOME", ";", "x"}, 10);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, "a b $HOME ; x\n");
    EXPECT_EQ(r.status, 0);
    // Standard error joins the output.
    r = RunProgram("/bin/ls", {"/no/such/entry"}, 10);
    EXPECT_NE(r.output.find("/no/such/entry"), std::string::npos);
    EXPECT_NE(r.status, 0);
    // A bare name is not looked up in PATH, so the start itself fails although /bin/echo exists.
    EXPECT_FALSE(RunProgram("echo", {"x"}, 10).started);
    EXPECT_FALSE(RunProgram("/no/such/tool", {}, 10).started);
    EXPECT_EQ(GetStdoutFromCommand("/no/such/tool", {}), "");
}

// A child past its limit is terminated, then killed when it ignores SIGTERM, and reaped.
TEST(Program, LimitTerminatesAndReaps)
{
    GetSettings().termGraceMs = 300;
    auto start = std::chrono::steady_clock::now();
    // An ignored signal stays ignored across exec, so sleep inherits the empty trap and only
    // SIGKILL can end it.
    ProgramResult r = RunProgram("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(took, 10.0);
    EXPECT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
    EXPECT_EQ(::waitpid(r.pid, nullptr, WNOHANG), -1); // already reaped
    GetSettings() = Settings();
}

// Output held open by a grandchild does not hold the caller.
TEST(Program, GrandchildHoldingOutputIsNotAwaited)
{
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the shell's standard output, so waiting for end of file would
    // take 5 seconds and break the 4 second bound below.
    ProgramResult r = RunProgram("/bin/sh", {"-c", "echo hi; sleep 5 & exit 0"}, 10);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, "hi\n");
    EXPECT_LT(took, 4.0);
}

TEST(MountTable, DeviceEntries)
{
    odsl_test::Root root;
    EXPECT_FALSE(IsInMountTable("/dev/sdb"));
    std::ofstream(root.Dir() + "/etc/mtab")
        << "proc /proc proc rw 0 0\n/dev/sdb /media/001\\040A odaudf rw 0 0\n";
    EXPECT_TRUE(IsInMountTable("/dev/sdb"));
    // A prefix of a listed device must not match.
    EXPECT_FALSE(IsInMountTable("/dev/sd"));
    EXPECT_FALSE(IsInMountTable("/dev/sdc"));
    EXPECT_FALSE(IsInMountTable(""));
}

TEST(Processes, FoundByProgramAndArgument)
{
    pid_t b = ::fork();
    if (b == 0)
    {
        const char* argv[] = {"/sbin/mount.odaudf", "/dev/sdb", "/media/001 A", nullptr};
        ::execv(TLX_FAKE_MOUNT, const_cast<char**>(argv));
        // _exit ends a child whose exec failed without running the test program's exit handlers.
        _exit(127);
    }
    pid_t c = ::fork();
    if (c == 0)
    {
        const char* argv[] = {"/sbin/mount.odaudf", "/dev/sdc", "/media/001 B", nullptr};
        ::execv(TLX_FAKE_MOUNT, const_cast<char**>(argv));
        _exit(127);
    }
    std::vector<pid_t> found;
    // The child may not have reached exec yet, so the search is repeated up to 100 times, 20 ms
    // apart.
    for (int i = 0; i < 100 && found.empty(); ++i)
    {
        found = FindProcesses(MOUNT_PROCESS_PROGRAM, "/media/001 A");
        if (found.empty())
            ::usleep(20000);
    }
    EXPECT_EQ(found, std::vector<pid_t>{b});
    EXPECT_EQ(TerminateProcesses(MOUNT_PROCESS_PROGRAM, "/media/001 A"), std::vector<pid_t>{b});
    int status = 0;
    ASSERT_EQ(::waitpid(b, &status, 0), b);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(::waitpid(c, &status, WNOHANG), 0); // the other mount is left alone
    ::kill(c, SIGKILL);
    ::waitpid(c, nullptr, 0);
}

// The client's sleeper leaves the drive SDK's clock alone (Sony's library has no such hook); a
// test sets both.
TEST(Sleeper, VirtualClockIsTheClientsOwn)
{
    VirtualSleeper clock;
    SetSleeper(&clock);
    std::int64_t before = oda_NowMs();
    Pause(40);
    EXPECT_EQ(clock.SleptSeconds(), 40);
    // Had Pause moved the SDK clock too, the difference would be at least 40000 ms.
    EXPECT_LT(oda_NowMs() - before, 40000);
    SetSleeper(nullptr);
}
