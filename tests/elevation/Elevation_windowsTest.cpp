// The administrator check against the token itself, and the elevated
// relaunch through the shell's "runas" verb, with this program as the host
// that is started again: its report mode writes the argv its C runtime
// parsed from the parameter text.
#include "ArgvReport.h"

#include "kxtext/TextConversion.h"

#include <OvkPlatform/Elevation.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace {

// The Administrators group (S-1-5-32-544) enabled in this process's token,
// read from the token's group list rather than asked of CheckTokenMembership.
bool administratorsEnabledInToken() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read = GetTokenInformation(token, TokenGroups, buffer.data(), size, &size);
  CloseHandle(token);
  if (!read)
    return false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &administrators))
    return false;
  bool enabled = false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& group = groups->Groups[i];
    if (EqualSid(group.Sid, administrators))
      enabled = (group.Attributes & SE_GROUP_ENABLED) != 0 &&
                (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0;
  }
  FreeSid(administrators);
  return enabled;
}

TEST(Elevation, AdminCheckAgreesWithTheToken) {
  const bool admin = OVK::OS::isRunningAsAdmin();
  EXPECT_EQ(admin, administratorsEnabledInToken());
  std::printf("isRunningAsAdmin: %s\n", admin ? "true" : "false");
}

TEST(Elevation, AdminCheckFollowsAnImpersonatedToken) {
  // The check reads the calling thread's effective token: impersonating a
  // token without the group must make it false for this thread alone.
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &administrators));
  SID_AND_ATTRIBUTES disable{administrators, 0};
  HANDLE restricted = nullptr;
  const BOOL made =
      CreateRestrictedToken(process, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted);
  CloseHandle(process);
  FreeSid(administrators);
  if (!made)
    GTEST_SKIP() << "no restricted token (error " << GetLastError() << ")";
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &impersonation));
  CloseHandle(restricted);
  const bool before = OVK::OS::isRunningAsAdmin();
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation));
  const bool impersonating = OVK::OS::isRunningAsAdmin();
  RevertToSelf();
  CloseHandle(impersonation);
  EXPECT_FALSE(impersonating);
  EXPECT_EQ(OVK::OS::isRunningAsAdmin(), before);
}

TEST(Elevation, RelaunchedHostReceivesEachArgumentThenStart) {
  if (!ovk::test::underWine())
    GTEST_SKIP() << "on Windows the relaunch would ask for consent";
  struct Row {
    const char* what;
    std::vector<const char*> argv;
    ovk::test::Argv received;
  };
  const Row rows[] = {
      {"none", {"agent"}, {L"/Start"}},
      {"plain", {"agent", "-a", "b"}, {L"-a", L"b", L"/Start"}},
      {"empty ones", {"agent", "", ""}, {L"", L"", L"/Start"}},
      {"blank in a folder", {"agent", "C:\\My Folder\\"}, {L"C:\\My Folder\\", L"/Start"}},
      {"quotes and backslashes",
       {"agent", "say \"hi\"", "x\\\\\"y", "x\" /Evil \"y"},
       {L"say \"hi\"", L"x\\\\\"y", L"x\" /Evil \"y", L"/Start"}},
      {"tab", {"agent", "a\tb"}, {L"a\tb", L"/Start"}},
      {"beyond ASCII",
       {"agent", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xF0\x9F\x98\x80"},
       {L"\u00E9t\u00E9 \u20AC", L"\U0001F600", L"/Start"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::wstring report = ovk::test::newReportPath();
    // ShellExecuteExW's child inherits this process's environment.
    ASSERT_TRUE(SetEnvironmentVariableW(L"OVK_ARGV_REPORT", report.c_str()));
    const bool accepted = OVK::OS::LaunchElevatedAgentProcessAndStart(
        static_cast<int>(row.argv.size()), row.argv.data());
    SetEnvironmentVariableW(L"OVK_ARGV_REPORT", nullptr);
    ASSERT_TRUE(accepted);
    // No handle comes back from the relaunch; its report appears whole.
    const auto argv = ovk::test::takeArgvReport(report, std::chrono::seconds(60));
    ASSERT_TRUE(argv.has_value()) << "the relaunched host did not report";
    ASSERT_FALSE(argv->empty());
    EXPECT_EQ(ovk::test::Argv(argv->begin() + 1, argv->end()), row.received);
  }
}

} // namespace
