// The spawn module's contract, on both back ends: what reaches the child
// (descriptors, streams, folder, environment, session, signals, user), a
// failed exec as its errno with nothing left behind, and a handle bound to
// the child it started.
#include "process/Spawn.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ovk::process::SpawnedProcess;
using ovk::process::SpawnOptions;
using ovk::process::StreamTarget;
using ovk::test::TempDir;

enum class Backend { PosixSpawn, Fork };

// Only the options posix_spawn cannot carry out take the fork back end; a
// parent-death signal is the one that changes nothing else.
SpawnOptions withBackend(SpawnOptions options, Backend backend) {
  if (backend == Backend::Fork && options.parentDeathSignal == 0)
    options.parentDeathSignal = SIGKILL;
  return options;
}

struct Pipe {
  ovk::io::UniqueFd read;
  ovk::io::UniqueFd write;
  explicit Pipe(int flags = O_CLOEXEC) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, flags), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  std::string drain() {
    std::string text;
    EXPECT_TRUE(ovk::io::readAll(read.get(), text)) << std::strerror(errno);
    return text;
  }
};

std::string inodeLink(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return "pipe:[" + std::to_string(info.st_ino) + "]";
}

struct ProbeRun {
  int error = 0;
  int status = -1;
  pid_t pid = -1;
  std::map<std::string, std::string> fields;
};

// Runs the probe with `options`; its report comes back on a pipe kept in the
// child at `reportFd`, or on its stdout when that is 1.
ProbeRun runProbe(SpawnOptions options, int reportFd = 3, int exitCode = 0) {
  Pipe report;
  options.program = OVK_SPAWN_PROBE;
  options.argv = {OVK_SPAWN_PROBE, std::to_string(reportFd), std::to_string(exitCode)};
  if (reportFd == 1)
    options.output = StreamTarget::descriptor(report.write.get());
  else
    options.keep.push_back({report.write.get(), reportFd});
  ProbeRun run;
  SpawnedProcess child;
  run.error = ovk::process::spawn(options, child);
  report.write.reset();
  if (run.error != 0)
    return run;
  std::istringstream lines(report.drain());
  run.status = child.handle.reap();
  run.pid = child.pid;
  std::string line;
  while (std::getline(lines, line))
    if (const auto colon = line.find(": "); colon != std::string::npos)
      run.fields[line.substr(0, colon)] = line.substr(colon + 2);
    else if (!line.empty() && line.back() == ':')
      run.fields[line.substr(0, line.size() - 1)] = "";
  return run;
}

// A signal set as /proc/PID/status shows it (hex, signal N at bit N - 1).
bool hasSignal(const std::string& mask, int signal) {
  return (std::stoull(mask, nullptr, 16) >> (signal - 1) & 1) != 0;
}

class SpawnBackends : public ::testing::TestWithParam<Backend> {};

TEST_P(SpawnBackends, OnlyTheStandardAndTheKeptDescriptorsReachTheChild) {
  Pipe inherited(0); // not close-on-exec: only the close of all others stops it
  Pipe kept;
  SpawnOptions options;
  options.input = options.output = options.errorOutput = StreamTarget::nullDevice();
  options.keep.push_back({kept.write.get(), 9});
  const auto run = runProbe(withBackend(options, GetParam()), 5);
  ASSERT_EQ(run.error, 0);
  EXPECT_EQ(run.fields.at("fds"), "0 1 2 5 9");
  for (const char* stream : {"fd0", "fd1", "fd2"})
    EXPECT_EQ(run.fields.at(stream), "/dev/null") << stream;

  // Without the close, the descriptor opened without close-on-exec lives on.
  options.closeOtherDescriptors = false;
  const auto open = runProbe(withBackend(options, GetParam()), 5);
  ASSERT_EQ(open.error, 0);
  EXPECT_NE(
      (" " + open.fields.at("fds") + " ").find(" " + std::to_string(inherited.write.get()) + " "),
      std::string::npos)
      << open.fields.at("fds");
}

TEST_P(SpawnBackends, StreamsGoToTheGivenDescriptors) {
  TempDir dir("spawn");
  ovk::io::UniqueFd errors(::open((dir / "errors").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(errors);
  Pipe input;
  SpawnOptions options;
  // Sources at the child's own numbers too: the moves must not overwrite one
  // another (stdout becomes stderr's file, stderr's source is fd 1).
  options.input = StreamTarget::descriptor(input.read.get());
  options.errorOutput = StreamTarget::descriptor(errors.get());
  const auto run = runProbe(withBackend(options, GetParam()), 1);
  errors.reset();
  ASSERT_EQ(run.error, 0);
  EXPECT_EQ(run.fields.at("fd0"), inodeLink(input.read.get()));
  EXPECT_EQ(run.fields.at("fd2"), (dir / "errors").string());
  EXPECT_EQ(run.fields.at("fds"), "0 1 2");
}

TEST_P(SpawnBackends, AFailedExecIsItsErrnoAndLeavesNothingBehind) {
  TempDir dir("spawn");
  { std::ofstream(dir / "not-a-program") << "data"; }
  const struct {
    std::string program;
    int error;
  } cases[] = {
      {(dir / "missing").string(), ENOENT},
      {(dir / "not-a-program").string(), EACCES},
      {dir.path().string(), EACCES},
      {(dir / "not-a-program" / "below").string(), ENOTDIR},
  };
  const auto descriptors = ovk::test::openDescriptorCount();
  for (const auto& c : cases) {
    SpawnOptions options = withBackend({}, GetParam());
    options.program = c.program;
    SpawnedProcess child;
    EXPECT_EQ(ovk::process::spawn(options, child), c.error) << c.program;
    EXPECT_FALSE(child.handle.isOpen());
    EXPECT_EQ(child.pid, -1);
  }
  EXPECT_TRUE(ovk::test::childProcesses().empty());
  EXPECT_EQ(ovk::test::openDescriptorCount(), descriptors);
}

TEST_P(SpawnBackends, TheHandleHoldsTheChildItStarted) {
  const auto exited = runProbe(withBackend({}, GetParam()), 3, 7);
  ASSERT_EQ(exited.error, 0);
  EXPECT_TRUE(WIFEXITED(exited.status) && WEXITSTATUS(exited.status) == 7) << exited.status;

  // cat waits on its input until the kill.
  Pipe input;
  SpawnOptions options = withBackend({}, GetParam());
  options.program = "/bin/cat";
  options.input = StreamTarget::descriptor(input.read.get());
  SpawnedProcess child;
  ASSERT_EQ(ovk::process::spawn(options, child), 0);
  const std::string fdinfo = ovk::test::readFile(
      "/proc/self/fdinfo/" + std::to_string(static_cast<int>(child.handle.native())));
  EXPECT_NE(fdinfo.find("Pid:\t" + std::to_string(child.pid) + "\n"), std::string::npos) << fdinfo;
  EXPECT_EQ(child.handle.tryReap(), std::nullopt);
  child.handle.kill();
  const int status = child.handle.reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Reaped: the pid may be anyone's now, and the handle reaches nobody.
  child.handle.kill();
  EXPECT_TRUE(child.handle.hasExited());
}

TEST_P(SpawnBackends, FolderEnvironmentSessionAndSignalsAreTheOptions) {
  TempDir dir("spawn");
  // Blocked and ignored here, so that the child shows whether it was reset.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);

  SpawnOptions reset;
  reset.workingDirectory = dir.path().string();
  reset.environment = std::vector<std::string>{"OVK_PROBE=given"};
  reset.newSession = true;
  reset.allSignalsToDefault = true;
  const auto a = runProbe(withBackend(reset, GetParam()));

  ovk::io::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  SpawnOptions kept;
  kept.workingDirectoryFd = folder.get();
  kept.resetSignalMask = false;
  kept.defaultSignals = {SIGUSR1};
  const auto b = runProbe(withBackend(kept, GetParam()));
  folder.reset();

  ::sigaction(SIGUSR2, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_EQ(a.error, 0);
  EXPECT_EQ(a.fields.at("cwd"), dir.path().string());
  EXPECT_EQ(a.fields.at("OVK_PROBE"), "given");
  EXPECT_EQ(a.fields.at("HOME set"), "no");
  EXPECT_EQ(a.fields.at("session leader"), "yes");
  EXPECT_EQ(a.fields.at("blocked"), "0000000000000000");
  EXPECT_FALSE(hasSignal(a.fields.at("ignored"), SIGUSR2));
  EXPECT_EQ(a.fields.at("pdeathsig"), GetParam() == Backend::Fork ? "9" : "0");

  ASSERT_EQ(b.error, 0);
  EXPECT_EQ(b.fields.at("cwd"), dir.path().string());
  EXPECT_EQ(b.fields.at("HOME set"), std::getenv("HOME") != nullptr ? "yes" : "no");
  EXPECT_EQ(b.fields.at("session leader"), "no");
  EXPECT_TRUE(hasSignal(b.fields.at("blocked"), SIGUSR1));
  EXPECT_TRUE(hasSignal(b.fields.at("ignored"), SIGUSR2));
}

INSTANTIATE_TEST_SUITE_P(Spawn, SpawnBackends,
                         ::testing::Values(Backend::PosixSpawn, Backend::Fork),
                         [](const auto& info) {
                           return info.param == Backend::Fork ? "ForkExec" : "PosixSpawn";
                         });

// A program held by a descriptor runs as the file that was opened, whatever
// its path names by the time of the exec, and the descriptor stays behind.
TEST(SpawnProgramDescriptor, TheHeldFileRunsAndItsDescriptorStaysBehind) {
  TempDir dir("spawn");
  const auto program = dir / "program";
  std::filesystem::copy_file(OVK_SPAWN_PROBE, program);
  ::chmod(program.c_str(), 0700);
  { std::ofstream(dir / "data") << "data"; }
  const ovk::io::UniqueFd held(::open(program.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(held);
  // Swapped after the open: a plain execve of the path would fail with EACCES.
  std::filesystem::rename(dir / "data", program);

  // Held at a low number, as one the child's kept descriptors take, and at a
  // number of its own without close-on-exec.
  ovk::io::UniqueFd bare(::fcntl(held.get(), F_DUPFD, 20));
  ASSERT_TRUE(bare);
  for (const int fd : {held.get(), bare.get()}) {
    Pipe report;
    SpawnOptions options;
    options.programFd = fd;
    options.argv = {"probe", std::to_string(fd), "3"};
    options.keep.push_back({report.write.get(), fd});
    SpawnedProcess child;
    ASSERT_EQ(ovk::process::spawn(options, child), 0) << fd;
    report.write.reset();
    const std::string text = report.drain();
    const int status = child.handle.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_NE(text.find("fds: 0 1 2 " + std::to_string(fd) + "\n"), std::string::npos) << text;
  }
  bare.reset();

  // A descriptor that is no program: its exec's errno, nothing left running.
  const ovk::io::UniqueFd data(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  const auto descriptors = ovk::test::openDescriptorCount();
  SpawnOptions options;
  options.programFd = data.get();
  options.argv = {"data"};
  SpawnedProcess child;
  EXPECT_EQ(ovk::process::spawn(options, child), EACCES);
  EXPECT_FALSE(child.handle.isOpen());
  EXPECT_TRUE(ovk::test::childProcesses().empty());
  EXPECT_EQ(ovk::test::openDescriptorCount(), descriptors);
}

TEST(SpawnCredential, TheChildRunsAsTheGivenUserAndGroups) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing the user needs root";
  TempDir dir("spawn");
  const std::string nobody = "65534";
  struct {
    std::vector<gid_t> groups;
    std::string expected;
  } cases[] = {{{}, ""}, {{65534, 100}, "100 65534"}}; // the kernel sorts them;
  for (const auto& c : cases) {
    SpawnOptions options;
    options.credential = ovk::process::Credential{65534, 65534, c.groups};
    const auto run = runProbe(options);
    ASSERT_EQ(run.error, 0);
    EXPECT_EQ(run.fields.at("uid"), nobody + " " + nobody);
    EXPECT_EQ(run.fields.at("gid"), nobody + " " + nobody);
    EXPECT_EQ(run.fields.at("groups"), c.expected);
  }

  // The folder is entered as the user: root's private folder stays shut.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  SpawnOptions shut;
  shut.credential = ovk::process::Credential{65534, 65534, {}};
  shut.workingDirectory = dir.path().string();
  EXPECT_EQ(runProbe(shut).error, EACCES);
  // And so is a program only root may run.
  const auto program = dir / "program";
  std::filesystem::copy_file(OVK_SPAWN_PROBE, program);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(program.c_str(), 0700);
  shut.workingDirectory.clear();
  shut.program = program.string();
  SpawnedProcess child;
  EXPECT_EQ(ovk::process::spawn(shut, child), EACCES);
}

} // namespace
