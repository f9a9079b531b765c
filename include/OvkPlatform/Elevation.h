// The administrator check and the elevated relaunch of the host.
//
// Both functions run on the caller's thread, keep no state of their own and
// never throw. The library calls neither itself.
#pragma once

#include <OvkPlatform/Export.h>

namespace OVK {
namespace OS {

/// True when the process runs with administrator rights: on Windows when the
/// calling thread's effective token is a member of the built-in Administrators
/// group (S-1-5-32-544), on Linux when the effective user id is 0. False
/// whenever membership cannot be established. Any thread; blocks on nothing.
OVK_API bool isRunningAsAdmin();

/// Starts the host executable (getExecutableFilePath()) again with raised
/// rights: through the shell's "runas" verb on Windows, through pkexec on
/// Linux. It receives argv[1] to argv[argc - 1], each as itself, followed by
/// "/Start". Each argument is quoted by the Windows command-line rules where it
/// holds a blank, tab or double quote, or is empty, so that it arrives as one
/// argument; the parameter text reads "-a b /Start" for the arguments -a and b.
/// `argv` is not read when argc < 2 and may then be null.
///
/// True when the launch was accepted; nothing is learnt of the new process,
/// which is neither waited for nor held. False when it cannot be started (on
/// Linux: pkexec is not on PATH or cannot be executed, or argv holds a null
/// entry). Blocks until the shell, or the start of pkexec, returns. Any thread.
OVK_API bool LaunchElevatedAgentProcessAndStart(int argc, const char* const argv[]);

} // namespace OS
} // namespace OVK
