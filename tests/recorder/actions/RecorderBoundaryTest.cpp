// The recorder against another user of the machine: a root recorder writes
// into folders that user may control and keeps its spool where that user
// may have got first. Each test plays the user, checks that its set-up took,
// and then that nothing of root's changed and nothing was lost.
#include "HostileUser.h"
#include "RecorderRun.h"

#include "io/UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace ovk::recorder::test;
using ovk::test::FileSnapshot;
using ovk::test::HostileUser;

const std::string kRecorder = OVK_RECORDER_PATH;

RunResult recorder(std::vector<std::string> arguments, const EnvironmentChanges& env = {}) {
  arguments.insert(arguments.begin(), kRecorder);
  return run(arguments, env);
}

// A folder for the test, and a copy of the recorder that every user may run
// wherever the build tree is.
class Boundary : public ::testing::Test {
protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("ovk-boundary-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms(0755));
    fs::copy_file(kRecorder, work_ / "ovk-recorder");
    fs::permissions(work_ / "ovk-recorder", fs::perms(0755));
  }
  void TearDown() override {
    const auto left = liveRecorderPerfs();
    EXPECT_TRUE(left.empty()) << "a perf outlived the test";
    if (!left.empty())
      recorder({"-cancel"});
    reapExitedChildren();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  // Recording as root needs the machine's one recording to be free.
  void needRootRecording() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the root recorder's boundary needs root";
    if (const auto why = whyPerfCannotRecord())
      GTEST_SKIP() << "perf cannot record here: " << *why;
    const auto status = recorder({"-status"});
    if (status.code == 0)
      GTEST_SKIP() << "a recording of someone else is in progress on this machine";
  }
  RunResult as(const HostileUser& user, std::vector<std::string> argv,
               const EnvironmentChanges& env = {}) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                               "--regid=" + std::to_string(user.gid), "--clear-groups"});
    return run(argv, env);
  }
  fs::path work_;
};

// Another user made a user's spool first: the recorder says whose it is
// instead of failing somewhere later (and blaming perf).
TEST_F(Boundary, ASpoolAnotherUserMadeFirstIsNamedAsTheCause) {
  if (::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv (util-linux) is not installed";
  OVK_MAKE_HOSTILE_USER(victim);
  OVK_MAKE_HOSTILE_USER(intruder);
  const fs::path taken = "/tmp/ovk-recorder-" + std::to_string(victim.uid);
  fs::remove_all(taken);
  ASSERT_EQ(as(intruder, {"/bin/mkdir", "-m", "0700", taken.string()}).code, 0);
  struct stat info {};
  ASSERT_EQ(::lstat(taken.c_str(), &info), 0);
  ASSERT_EQ(info.st_uid, intruder.uid) << "the intruder's folder was not made";
  const auto status = as(victim, {(work_ / "ovk-recorder").string(), "-status"},
                         {{"XDG_RUNTIME_DIR", std::nullopt}});
  fs::remove_all(taken);
  EXPECT_EQ(status.code, 1) << status.describe();
  EXPECT_NE(status.err.find(taken.string() + " belongs to another user"), std::string::npos)
      << status.err;
  EXPECT_EQ(status.err.find("perf"), std::string::npos) << status.err;
}

// Root's spool is never in a folder a user may make first: with /tmp's and
// /var/tmp's names taken by a user, root still records.
TEST_F(Boundary, RootRecordsWhateverUsersMadeInTheSharedTemporaryFolders) {
  needRootRecording();
  OVK_MAKE_HOSTILE_USER(intruder);
  std::vector<fs::path> planted;
  for (const fs::path name : {"/tmp/ovk-recorder", "/var/tmp/ovk-recorder"}) {
    if (fs::exists(fs::symlink_status(name)))
      continue;
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0) << name;
    ASSERT_EQ(::chown(name.c_str(), intruder.uid, intruder.gid), 0);
    planted.push_back(name);
  }
  const auto start = recorder({"-start", "CPU"});
  const auto status = recorder({"-status"});
  const auto cancel = recorder({"-cancel"});
  for (const auto& name : planted)
    fs::remove_all(name);
  ASSERT_EQ(start.code, 0) << start.describe();
  EXPECT_EQ(cancel.code, 0) << cancel.describe();
  EXPECT_NE(status.out.find("/var/lib/ovk-recorder"), std::string::npos) << status.describe();
  struct stat spool {};
  ASSERT_EQ(::lstat("/var/lib/ovk-recorder", &spool), 0);
  EXPECT_EQ(spool.st_uid, 0u);
  EXPECT_EQ(spool.st_mode & 07777, 0700u);
}

// -stop /dev/null: the device stays a device, no archive appears beside it,
// and the recording goes on until it is placed somewhere sound.
TEST_F(Boundary, AStopIntoADeviceIsRefusedAndLosesNothing) {
  needRootRecording();
  const FileSnapshot before = FileSnapshot::of("/dev/null");
  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  const auto stop = recorder({"-stop", "/dev/null"});
  const auto status = recorder({"-status"});
  const auto placed = recorder({"-stop", (work_ / "Report.etl").string(), "-skipPdbGen"});
  EXPECT_EQ(stop.code, 1) << stop.describe();
  EXPECT_NE(stop.err.find("is not a regular file"), std::string::npos) << stop.err;
  EXPECT_EQ(status.code, 0) << "the recording was lost: " << status.describe();
  EXPECT_EQ(placed.code, 0) << placed.describe();
  EXPECT_TRUE(fs::is_regular_file(work_ / "Report.etl"));
  EXPECT_EQ(FileSnapshot::of("/dev/null"), before);
  struct stat info {};
  ASSERT_EQ(::stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_FALSE(fs::exists("/dev/null.tar.bz2"));
  EXPECT_FALSE(fs::exists("/dev/null.notes.txt"));
}

// The report's folder is the user's; while the stop has its temporary report
// there, the user swaps the folder for a link to a folder of root's. The
// report, its notes and its archive still go into the user's folder, owned by
// the user, and root's folder gains nothing.
TEST_F(Boundary, AReportFolderSwappedForALinkDuringTheStopKeepsTheReport) {
  needRootRecording();
  OVK_MAKE_HOSTILE_USER(user);
  const fs::path home = user.makeFolder(work_, "home");
  const fs::path out = user.makeFolder(home, "out");
  const fs::path rootOnly = work_ / "root-only";
  fs::create_directory(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  const FileSnapshot rootBefore = FileSnapshot::of(rootOnly);

  ASSERT_EQ(recorder({"-start", "CPU"}).code, 0);
  ProgramRun stop({kRecorder, "-stop", (out / "Report.etl").string()});
  // The stop has reserved its temporary report: the window is open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool reserved = false;
  while (!reserved && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(out))
      reserved = reserved || entry.path().filename().string().rfind(".Report.etl.", 0) == 0;
    if (!reserved)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(reserved) << "the stop never reserved its report";
  // What the user can do in a folder of theirs.
  ASSERT_EQ(user.run({"/bin/mv", out.string(), (home / "moved").string()}), 0);
  ASSERT_EQ(user.run({"/bin/ln", "-s", rootOnly.string(), out.string()}), 0);
  ASSERT_TRUE(fs::is_symlink(out)) << "the swap did not take";
  const auto result = finish(stop, std::chrono::minutes(5));
  ASSERT_EQ(result.code, 0) << result.describe();

  EXPECT_TRUE(fs::is_empty(rootOnly));
  EXPECT_EQ(FileSnapshot::of(rootOnly), rootBefore);
  for (const char* name : {"Report.etl", "Report.etl.notes.txt"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((home / "moved" / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, user.uid) << name;
  }
}

// The processes whose command line is the recorder's -warden, by pid.
std::vector<pid_t> wardens() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string argv0, argv1;
    if (std::getline(in, argv0, '\0') && std::getline(in, argv1, '\0') && argv1 == "-warden")
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The warden is the very program the start was started from, held since its
// start-up: a recorder file swapped while the start waits for the state lock
// is never run as root, and the warden gets nothing of its starter's but
// /dev/null and the recording's folder.
TEST_F(Boundary, TheWardenIsTheStartsOwnProgramWhateverItsPathNamesLater) {
  needRootRecording();
  ASSERT_TRUE(wardens().empty()) << "a warden of another recording runs";
  const fs::path copy = work_ / "ovk-recorder";
  struct stat original {};
  ASSERT_EQ(::stat(copy.c_str(), &original), 0);
  const fs::path ran = work_ / "the-swapped-program-ran";
  { std::ofstream(work_ / "swapped") << "#!/bin/sh\ntouch '" << ran.string() << "'\n"; }
  fs::permissions(work_ / "swapped", fs::perms(0755));

  // Closed however the test ends: a lock left held would stall every later
  // recorder command.
  ovk::io::UniqueFd lock(::open("/run/ovk-recorder/lock", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  ProgramRun start({copy.string(), "-start", "CPU"});
  const bool waiting = start.waitForError("waiting for another ovk-recorder command");
  fs::rename(work_ / "swapped", copy);
  lock.reset();
  ASSERT_TRUE(waiting) << start.error;
  ASSERT_EQ(start.finish(), 0) << start.error;

  const auto found = wardens();
  ASSERT_EQ(found.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(found[0]);
  struct stat program {};
  ASSERT_EQ(::stat((proc + "/exe").c_str(), &program), 0);
  EXPECT_EQ(program.st_ino, original.st_ino);
  EXPECT_EQ(program.st_dev, original.st_dev);
  EXPECT_EQ(::getsid(found[0]), found[0]);
  const auto status = recorder({"-status"});
  std::smatch folder;
  ASSERT_TRUE(std::regex_search(status.out, folder, std::regex("data: (.*), perf pid")))
      << status.out;
  std::vector<std::string> expected;
  for (int fd = 0; fd < 3; ++fd)
    expected.push_back(std::to_string(fd) + " /dev/null");
  expected.push_back("3 " + folder[1].str());
  // Above them only what the warden keeps open itself: its own program and
  // perf's handle. While it sets up it also reads a few /proc files for a
  // moment, so the listing is taken again until it is settled: a descriptor
  // handed over stays, and fails the test at the deadline.
  const auto settled = [&](const std::vector<std::string>& descriptors) {
    if (descriptors.size() < 5 ||
        !std::equal(expected.begin(), expected.end(), descriptors.begin()))
      return false;
    bool perf = false;
    for (std::size_t i = 4; i < descriptors.size(); ++i) {
      const bool handle = descriptors[i].find("[pidfd]") != std::string::npos;
      if (!handle && descriptors[i].find("(deleted)") == std::string::npos)
        return false;
      perf = perf || handle;
    }
    return perf;
  };
  const auto listing = [&] {
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
      std::error_code gone;
      const fs::path target = fs::read_symlink(entry.path(), gone);
      if (!gone)
        descriptors.push_back(entry.path().filename().string() + " " + target.string());
    }
    std::sort(
        descriptors.begin(), descriptors.end(),
        [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
    return descriptors;
  };
  std::vector<std::string> descriptors = listing();
  const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!settled(descriptors) && std::chrono::steady_clock::now() < settleBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    descriptors = listing();
  }
  EXPECT_TRUE(settled(descriptors)) << ::testing::PrintToString(descriptors);

  EXPECT_EQ(recorder({"-cancel"}).code, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!wardens().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the warden outlived its recording";
    reapExitedChildren();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(ran));
}

} // namespace
