// The compression holder against the real archiver (Debian's 7za, which the
// "7za.exe" of the command line falls back to), its archives read back by
// python3's zipfile.
#include "ArchiveFixture.h"
#include "SignalWatch.h"

#include "compress/WaitingArchivers.h"
#include "io/UniqueFd.h"
#include "process/ProgramLookup.h"

#include <OvkPlatform/Compression.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

using namespace ovk::test;
using ovk::compress::waitingArchiverCount;
using Tree = std::map<std::string, std::string>;

constexpr auto kDeadline = std::chrono::seconds(60);

class Compression : public ::testing::Test {
protected:
  void TearDown() override {
    EXPECT_EQ(waitingArchiverCount(), 0u) << "the holder is not idle";
    EXPECT_TRUE(noChildLeft()) << "an archiver was left running or unreaped";
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a descriptor leaked";
    EXPECT_EQ(signalCounts().stale, 0u) << "a signal reached a released archiver";
  }

  /// A folder with a non-ASCII name holding text, binary, empty, nested and
  /// blank-named files; returns its path.
  fs::path makeSources(const fs::path& parent) {
    const fs::path root = parent / "src-données";
    writeBytes(root / "a.txt", "first file\n");
    writeBytes(root / "b.txt", "second\r\nfile\n");
    writeBytes(root / "bin.dat", incompressibleBytes(300 * 1024, 7));
    writeBytes(root / "empty", "");
    writeBytes(root / "résumé-数据.txt", "non-ASCII name\n");
    writeBytes(root / "sub" / "blank name.txt", "nested\n");
    return root;
  }

  TempDir dir_{"zip"};
  // 7za converts file names through the locale: a UTF-8 one keeps the
  // non-ASCII names whole wherever the suite runs. The archiver gets the
  // host's environment, so setting it here reaches it.
  ScopedEnv utf8_{"LC_ALL", "C.UTF-8"};
  std::size_t descriptorsBefore_ = openDescriptorCount();
};

std::wstring archiverFolderOnPath() {
  const auto found = ovk::process::resolveLaunchProgram(L"7za");
  return found ? Kx::ToIString(fs::path(Kx::ToHString(*found)).parent_path().string() + "/")
               : std::wstring();
}

TEST_F(Compression, PackedFolderReadsBackByteForByte) {
  const fs::path in = dir_ / "in";
  const fs::path sources = makeSources(in);
  ASSERT_FALSE(archiverFolderOnPath().empty()) << "7za is not installed";
  // Empty: "7za.exe" is found by the program search; a folder ending in a
  // separator is put in front of it unchanged.
  const std::wstring folders[] = {L"", archiverFolderOnPath()};
  int n = 0;
  for (const std::wstring& folder : folders) {
    SCOPED_TRACE(Kx::ToHString(folder));
    const fs::path archive = dir_ / ("r" + std::to_string(++n) + ".zip");
    OVK::OS::startCompressProcess(folder, wide(sources), wide(archive));
    ASSERT_TRUE(fs::exists(archive));
    const fs::path out = dir_ / ("out" + std::to_string(n));
    ASSERT_TRUE(readZip(archive, out));
    EXPECT_EQ(treeOf(out), treeOf(in));
  }
}

TEST_F(Compression, RelativeNamesFollowTheHostsCurrentDirectory) {
  const fs::path in = dir_ / "in";
  makeSources(in);
  const fs::path before = fs::current_path();
  fs::current_path(in);
  ProcessHolder::getInstance().start(L"", L"src-données", L"../rel.zip");
  fs::current_path(before);
  ASSERT_TRUE(readZip(dir_ / "rel.zip", dir_ / "out"));
  EXPECT_EQ(treeOf(dir_ / "out"), treeOf(in));
}

TEST_F(Compression, NamesReachTheArchiverAsTheCallerWroteThem) {
  const fs::path in = dir_ / "in";
  writeBytes(in / "a.txt", "A");
  writeBytes(in / "b.txt", "B");
  writeBytes(in / "c.dat", "C");
  writeBytes(in / "my files" / "x.txt", "X");
  fs::create_directories(dir_ / "out dir");
  struct Case {
    const char* what;
    std::wstring archive;
    std::wstring sources;
    fs::path written;
    Tree entries;
  };
  const Case cases[] = {
      {"an archive name with a blank, quoted",
       quoted(dir_ / "out dir" / "r s.zip"),
       wide(in / "a.txt"),
       dir_ / "out dir" / "r s.zip",
       {{"a.txt", "A"}}},
      {"a source folder with a blank, quoted",
       wide(dir_ / "q.zip"),
       quoted(in / "my files"),
       dir_ / "q.zip",
       {{"my files", "/"}, {"my files/x.txt", "X"}}},
      {"several sources",
       wide(dir_ / "s.zip"),
       wide(in / "a.txt") + L" " + wide(in / "c.dat"),
       dir_ / "s.zip",
       {{"a.txt", "A"}, {"c.dat", "C"}}},
      {"a wildcard",
       wide(dir_ / "w.zip"),
       wide(in) + L"/*.txt",
       dir_ / "w.zip",
       {{"a.txt", "A"}, {"b.txt", "B"}}},
      // Unquoted, the blank splits the name: the archive is "u" (7za adds
      // ".zip") and "v.zip" becomes a further, missing source.
      {"an archive name with a blank, unquoted",
       wide(dir_ / "u v.zip"),
       wide(in / "b.txt"),
       dir_ / "u.zip",
       {{"b.txt", "B"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OVK::OS::startCompressProcess(L"", c.sources, c.archive);
    const fs::path out = dir_ / ("out" + std::to_string(++n));
    ASSERT_TRUE(readZip(c.written, out));
    EXPECT_EQ(treeOf(out), c.entries);
  }
  EXPECT_FALSE(fs::exists(dir_ / "u v.zip"));
}

TEST_F(Compression, MissingArchiverReturnsQuietly) {
  const fs::path in = dir_ / "in";
  writeBytes(in / "a.txt", "A");
  const fs::path archive = dir_ / "r.zip";
  const std::wstring folders[] = {L"/nonexistent-ovk-folder/", L"no-such-folder/",
                                  wide(dir_.path()) + L"/"};
  for (const std::wstring& folder : folders) {
    SCOPED_TRACE(Kx::ToHString(folder));
    OVK::OS::startCompressProcess(folder, wide(in), wide(archive));
    EXPECT_FALSE(fs::exists(archive));
  }
  // The holder stayed idle: the next start runs normally.
  OVK::OS::startCompressProcess(L"", wide(in), wide(archive));
  EXPECT_TRUE(readZip(archive, dir_ / "out"));
}

TEST_F(Compression, StopWithNothingRunningDoesNothing) {
  const fs::path in = dir_ / "in";
  writeBytes(in / "a.txt", "A");
  const std::size_t sent = signalCounts().sent;
  ProcessHolder& holder = ProcessHolder::getInstance();
  EXPECT_EQ(&holder, &ProcessHolder::getInstance());
  holder.stop();
  OVK::OS::stopCompressProcess();
  holder = ProcessHolder::getInstance();
  holder.stop();
  EXPECT_EQ(signalCounts().sent, sent);

  // After a start has returned, its archiver is out of reach.
  holder.start(L"", wide(in), wide(dir_ / "r.zip"));
  holder.stop();
  OVK::OS::stopCompressProcess();
  EXPECT_EQ(signalCounts().sent, sent);
  EXPECT_TRUE(readZip(dir_ / "r.zip", dir_ / "out"));
}

// 7za packs incompressible data at some tens of MB/s, so this keeps it busy
// for seconds: far longer than a stop needs.
constexpr std::size_t kBigInput = 64u << 20;

TEST_F(Compression, StopFromAnotherThreadEndsTheArchiver) {
  const fs::path big = dir_ / "in" / "big.bin";
  writeBytes(big, incompressibleBytes(kBigInput, 11));
  writeBytes(dir_ / "in" / "small.txt", "small");
  struct Case {
    const char* what;
    bool existing;
  };
  for (const Case c : {Case{"a new archive", false}, Case{"an existing archive", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path archive = dir_ / (std::string(c.existing ? "old" : "new") + ".zip");
    if (c.existing)
      OVK::OS::startCompressProcess(L"", wide(dir_ / "in" / "small.txt"), wide(archive));
    // 7za writes a new archive in place, and an update into "<archive>.tmp".
    const fs::path written = c.existing ? fs::path(archive.string() + ".tmp") : archive;
    const std::size_t sent = signalCounts().sent;

    BlockedStart run([&] { OVK::OS::startCompressProcess(L"", wide(big), wide(archive)); });
    ASSERT_TRUE(waitUntil([&] { return waitingArchiverCount() == 1 && fs::exists(written); }));
    const auto stoppedAt = std::chrono::steady_clock::now();
    OVK::OS::stopCompressProcess();
    ASSERT_TRUE(run.joinWithin(kDeadline));
    const auto ms = std::chrono::duration<double, std::milli>(run.returnedAt() - stoppedAt);
    std::printf("stop to return: %.2f ms\n", ms.count());

    EXPECT_EQ(waitingArchiverCount(), 0u);
    EXPECT_EQ(signalCounts().sent, sent + 1);
    ASSERT_TRUE(fs::exists(written));
    EXPECT_LT(fs::file_size(written), kBigInput) << "the archiver was not ended early";
    if (c.existing) {
      // The earlier archive is untouched; the partial copy stays beside it.
      ASSERT_TRUE(readZip(archive, dir_ / "out-old"));
      EXPECT_EQ(treeOf(dir_ / "out-old"), (Tree{{"small.txt", "small"}}));
    } else {
      EXPECT_FALSE(readZip(archive, dir_ / "out-new")) << "a truncated archive read back";
    }
  }
}

/// The "Sig...:" mask of a process's status, as a number.
unsigned long long signalMask(const fs::path& proc, const std::string& field) {
  std::istringstream status(readFile(proc / "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return ~0ull;
}

TEST_F(Compression, ArchiverGetsTheHostsEnvironmentAndDirectoryAndNothingElse) {
  const fs::path big = dir_ / "in" / "big.bin";
  writeBytes(big, incompressibleBytes(kBigInput, 17));
  // Host descriptors without close-on-exec, which a child would inherit.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const ovk::io::UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  const ovk::io::UniqueFd marker(::open((dir_ / "marker").c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(marker);
  ScopedEnv variable("OVK_COMPRESS_MARKER", "from the host");
  const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());

  BlockedStart run([&] {
    // Blocked on the starting thread only: the archiver must not inherit it.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    OVK::OS::startCompressProcess(L"", wide(big), L"big.zip");
  });
  ASSERT_TRUE(waitUntil([&] { return waitingArchiverCount() == 1 && fs::exists("big.zip"); }));
  const std::vector<long> children = ovk::test::childProcesses();
  ASSERT_EQ(children.size(), 1u);
  const fs::path proc = "/proc/" + std::to_string(children.front());
  std::map<int, std::string> descriptors;
  // The archiver opens and closes its inputs as it goes: one closed since the
  // listing was not handed over and is passed over.
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    std::error_code gone;
    const fs::path target = fs::read_symlink(entry, gone);
    if (!gone)
      descriptors[std::stoi(entry.path().filename().string())] = target.string();
  }
  const std::string environment = readFile(proc / "environ");
  const fs::path directory = fs::read_symlink(proc / "cwd");
  const unsigned long long blocked = signalMask(proc, "SigBlk");
  const unsigned long long ignored = signalMask(proc, "SigIgn");
  OVK::OS::stopCompressProcess();
  ASSERT_TRUE(run.joinWithin(kDeadline));

  fs::current_path(before);
  ::signal(SIGPIPE, oldPipe);
  const std::string pipeName = fs::read_symlink("/proc/self/fd/" + std::to_string(pipeRead.get()));

  for (int fd : {0, 1, 2})
    EXPECT_EQ(descriptors[fd], "/dev/null") << "descriptor " << fd;
  for (const auto& [fd, target] : descriptors) {
    EXPECT_NE(target, pipeName) << "descriptor " << fd;
    EXPECT_NE(target, (dir_ / "marker").string()) << "descriptor " << fd;
  }
  EXPECT_NE(environment.find(std::string("OVK_COMPRESS_MARKER=from the host") + '\0'),
            std::string::npos);
  EXPECT_EQ(directory, fs::canonical(dir_.path()));
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(Compression, OverlappingStartsEndWithOneStop) {
  const fs::path big = dir_ / "in" / "big.bin";
  writeBytes(big, incompressibleBytes(kBigInput, 13));
  const fs::path first = dir_ / "first.zip", second = dir_ / "second.zip";
  const std::size_t sent = signalCounts().sent;
  BlockedStart one([&] { OVK::OS::startCompressProcess(L"", wide(big), wide(first)); });
  BlockedStart two([&] { OVK::OS::startCompressProcess(L"", wide(big), wide(second)); });
  ASSERT_TRUE(waitUntil([&] { return waitingArchiverCount() == 2; }));
  OVK::OS::stopCompressProcess();
  ASSERT_TRUE(one.joinWithin(kDeadline));
  ASSERT_TRUE(two.joinWithin(kDeadline));
  EXPECT_EQ(signalCounts().sent, sent + 2);
  for (const fs::path& archive : {first, second})
    EXPECT_FALSE(fs::exists(archive) && fs::file_size(archive) >= kBigInput);

  // Both runs are gone from the holder: a stop now reaches nothing, and the
  // next start runs to its end.
  OVK::OS::stopCompressProcess();
  EXPECT_EQ(signalCounts().sent, sent + 2);
  writeBytes(dir_ / "small" / "a.txt", "A");
  OVK::OS::startCompressProcess(L"", wide(dir_ / "small"), wide(dir_ / "after.zip"));
  EXPECT_TRUE(readZip(dir_ / "after.zip", dir_ / "out"));
}

} // namespace
