// The compression holder on Windows, through the real CreateProcessW,
// WaitForSingleObject and TerminateProcess, with the fake 7za.exe of
// Fake7za.cpp in tests/bin/fake-7za.
#include "ArgvReport.h"

#include "compress/WaitingArchivers.h"
#include "kxtext/TextConversion.h"

#include <OvkPlatform/Compression.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>

namespace {

using ovk::compress::waitingArchiverCount;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(30);

// The result keeps its trailing backslash, because the archiver's name is appended to the folder
// without a separator.
std::wstring fakeArchiverFolder() {
  wchar_t self[32768] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  const std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"fake-7za\\";
}

/// What the fake archiver reported of its start.
struct ArchiverStart {
  std::wstring commandLine;
  DWORD pid = 0;
  DWORD flags = 0;
  // SW_HIDE is 0, so the default of -1 cannot pass for a hidden window.
  int show = -1;
  std::wstring handle;
};

class Compression : public ::testing::Test {
protected:
  // The fake is steered through environment variables, which it inherits from this process. Its
  // command line is what the tests compare, so nothing can be added there.
  void SetUp() override {
    ASSERT_TRUE(SetEnvironmentVariableW(L"OVK_FAKE_7ZA_REPORT", report_.c_str()));
  }
  void TearDown() override {
    // The variables belong to the whole process: a hang or sleep left set would also apply to the
    // archivers of later tests. A null value deletes the variable.
    for (const wchar_t* name : {L"OVK_FAKE_7ZA_REPORT", L"OVK_FAKE_7ZA_SLEEP", L"OVK_FAKE_7ZA_HANG",
                                L"OVK_FAKE_7ZA_HANDLE"})
      SetEnvironmentVariableW(name, nullptr);
    DeleteFileW((report_ + L".done").c_str());
    EXPECT_EQ(waitingArchiverCount(), 0u) << "the holder is not idle";
  }

  // Waits up to `limit` for the fake's report. Gives nothing when no report comes or when it does
  // not have exactly five fields, so callers check the result before using it.
  std::optional<ArchiverStart> takeStart(std::chrono::milliseconds limit = kLimit) {
    const auto fields = ovk::test::takeArgvReport(report_, limit);
    if (!fields || fields->size() != 5)
      return std::nullopt;
    // The fields come in a fixed order: command line, process id, startup flags, show command,
    // handle state. The three in the middle are decimal text.
    return ArchiverStart{(*fields)[0], static_cast<DWORD>(std::stoul((*fields)[1])),
                         static_cast<DWORD>(std::stoul((*fields)[2])), std::stoi((*fields)[3]),
                         (*fields)[4]};
  }

  const std::wstring report_ = ovk::test::newReportPath();
  const std::wstring folder_ = fakeArchiverFolder();
};

TEST_F(Compression, ArchiverGetsTheExactCommandLineAndNoWindow) {
  struct Row {
    const char* what;
    std::wstring sources, archive, line;
  };
  // Whole lines are compared, not split arguments, so that blanks count. With both names empty,
  // the blank before the archive and the one before the sources remain, which makes two after
  // -mx3.
  const Row rows[] = {
      {"plain", L"C:\\out\\logs", L"C:\\out\\r.zip",
       folder_ + L"7za.exe a -tzip -mx3 C:\\out\\r.zip C:\\out\\logs"},
      {"both empty: two blanks at the end", L"", L"", folder_ + L"7za.exe a -tzip -mx3  "},
      {"names the caller quoted", L"\"C:\\my files\\*\"", L"\"C:\\out dir\\r s.zip\"",
       folder_ + L"7za.exe a -tzip -mx3 \"C:\\out dir\\r s.zip\" \"C:\\my files\\*\""},
      {"a blank left unquoted", L"a b", L"x", folder_ + L"7za.exe a -tzip -mx3 x a b"},
      {"beyond ASCII", L"C:\\donn\u00E9es\\\U0001F600", L"C:\\\u8A18.zip",
       folder_ + L"7za.exe a -tzip -mx3 C:\\\u8A18.zip C:\\donn\u00E9es\\\U0001F600"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OVK::OS::startCompressProcess(folder_, row.sources, row.archive);
    const auto start = takeStart();
    ASSERT_TRUE(start.has_value()) << "the archiver did not run";
    EXPECT_EQ(start->commandLine, row.line) << Kx::ToHString(start->commandLine);
    // Windows heeds the show command only when this flag is set, so SW_HIDE alone would not prove
    // that the window is hidden.
    EXPECT_NE(start->flags & STARTF_USESHOWWINDOW, 0u);
    EXPECT_EQ(start->show, SW_HIDE);
  }
}

TEST_F(Compression, BareProgramNameIsFoundInTheCurrentDirectory) {
  // The current directory is shared by the whole process. It is put back right after the start and
  // before the next assertion, so a failure there cannot leave later tests in the fake's folder.
  wchar_t before[MAX_PATH + 1] = {};
  GetCurrentDirectoryW(MAX_PATH + 1, before);
  ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
  ProcessHolder::getInstance().start(L"", L"src", L"out.zip");
  SetCurrentDirectoryW(before);
  const auto start = takeStart();
  ASSERT_TRUE(start.has_value()) << "7za.exe was not found in the current directory";
  EXPECT_EQ(start->commandLine, L"7za.exe a -tzip -mx3 out.zip src");
}

TEST_F(Compression, ArchiverInheritsNoHandle) {
  // The TRUE marks the handle as inheritable, so whether a child gets it depends only on how that
  // child is started.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle has the same value in the child as in the parent, so passing the number is
  // enough for the fake to look for it.
  SetEnvironmentVariableW(L"OVK_FAKE_7ZA_HANDLE",
                          std::to_wstring(reinterpret_cast<std::uintptr_t>(event)).c_str());

  // The probe itself: a child started with inheritance on sees the handle.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION control{};
  // CreateProcessW may write into the command line it is given, so it needs a buffer of its own
  // rather than a literal.
  std::wstring line = L"7za.exe";
  ASSERT_TRUE(CreateProcessW((folder_ + L"7za.exe").c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &control));
  WaitForSingleObject(control.hProcess, 30000);
  CloseHandle(control.hProcess);
  CloseHandle(control.hThread);
  auto start = takeStart();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->handle, L"inherited");

  // The variable still names the same open event. As the control run reported it as inherited,
  // "none" here comes from the way the holder starts its archiver and not from a probe that sees
  // nothing.
  OVK::OS::startCompressProcess(folder_, L"s", L"a.zip");
  start = takeStart();
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->handle, L"none");
  CloseHandle(event);
}

TEST_F(Compression, StartBlocksUntilTheArchiverEnds) {
  SetEnvironmentVariableW(L"OVK_FAKE_7ZA_SLEEP", L"300");
  const auto before = Clock::now();
  OVK::OS::startCompressProcess(folder_, L"s", L"a.zip");
  // The fake marks its end only after its sleep.
  EXPECT_NE(GetFileAttributesW((report_ + L".done").c_str()), INVALID_FILE_ATTRIBUTES)
      << "start returned before the archiver ended";
  // The clock was read before the start, so the time measured includes the fake's whole sleep of
  // 300 ms.
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(300));
  EXPECT_TRUE(takeStart().has_value());
}

TEST_F(Compression, StopFromAnotherThreadEndsTheArchiverWithExitCode1) {
  SetEnvironmentVariableW(L"OVK_FAKE_7ZA_HANG", L"1");
  // Idle: nothing to stop.
  OVK::OS::stopCompressProcess();
  ProcessHolder::getInstance().stop();

  // The start blocks for as long as the fake hangs, so it runs on another thread and leaves this
  // one free to stop it.
  auto started = std::async(std::launch::async,
                            [&] { OVK::OS::startCompressProcess(folder_, L"s", L"a.zip"); });
  const auto start = takeStart();
  ASSERT_TRUE(start.has_value()) << "the archiver did not run";
  // Our own handle, to see the exit code as a waiting parent does.
  const HANDLE archiver =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, start->pid);
  // The handle is opened while the archiver still runs. It keeps the process object, and with it
  // the exit code, available after the end, even once start() has closed its own handle.
  ASSERT_NE(archiver, nullptr);
  // The report can come before start() has put the archiver within reach.
  const auto deadline = Clock::now() + kLimit;
  while (waitingArchiverCount() == 0) {
    ASSERT_LT(Clock::now(), deadline);
    Sleep(1);
  }
  // The fake hangs, so the start can only still be waiting: a timeout is the expected answer here.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "start did not block";

  OVK::OS::stopCompressProcess();
  ASSERT_EQ(started.wait_for(kLimit), std::future_status::ready) << "start did not return";
  // The exit code is final only once the process handle is signaled; until then GetExitCodeProcess
  // reports STILL_ACTIVE.
  ASSERT_EQ(WaitForSingleObject(archiver, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(archiver, &code));
  EXPECT_EQ(code, 1u);
  CloseHandle(archiver);
  // Idle again: stopping after the end does nothing.
  EXPECT_EQ(waitingArchiverCount(), 0u);
  OVK::OS::stopCompressProcess();
}

TEST_F(Compression, MissingArchiverReturnsAtOnce) {
  OVK::OS::startCompressProcess(folder_ + L"missing\\", L"s", L"a.zip");
  // No waiting is needed: the start has already returned, and the check is only that no report
  // exists.
  EXPECT_FALSE(takeStart(std::chrono::milliseconds(0)).has_value());
}

TEST_F(Compression, StopRacesTheArchiversOwnEnd) {
  // An archiver that ends by itself while another thread keeps stopping:
  // every start must return, and nothing may be ended through a handle that
  // start has closed (a reused handle could belong to anything).
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  // Neither the sleep nor the hang variable is set, so the fake ends by itself. The stopper loops
  // without a pause, so its calls can fall before, during and after the archiver's life, and many
  // rounds vary the timing.
  for (int round = 0; round < 25; ++round) {
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      while (!done.load())
        OVK::OS::stopCompressProcess();
    });
    OVK::OS::startCompressProcess(folder_, L"s", L"a.zip");
    done = true;
    // The stopper is joined before the round ends, so no stop from one round can reach the
    // archiver of the next.
    stopper.join();
    // The result is ignored on purpose: a stop may end the archiver before it has written its
    // report, so both outcomes are valid.
    takeStart(std::chrono::milliseconds(0));
    ASSERT_LT(Clock::now(), deadline);
  }
}

} // namespace
