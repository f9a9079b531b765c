// What a held process has open, reached through its handle.
//
// Linux only, so a header of its own beside ProcessHandle.h: the copy comes
// back as an io::UniqueFd, and io/ is not part of the Windows build. A
// Windows process's handles would be copied with DuplicateHandle and a right
// that ProcessHandle never asks for; nothing there needs one.
#pragma once

#include "process/ProcessHandle.h"

#include "io/UniqueFd.h"

namespace ovk::process {

/// A copy of descriptor `descriptor` of the process `handle` holds, in this
/// process and close-on-exec (pidfd_getfd, Linux 5.6): the same open file,
/// so a ring mapped or a pipe read through it is the process's own. The
/// caller needs PTRACE_MODE_ATTACH_REALCREDS over the process: root
/// (CAP_SYS_PTRACE), or the process's user where the kernel lets one process
/// of a user trace another (Yama's ptrace_scope). Nothing, with errno set,
/// when the handle is not open, the process has no such descriptor or has
/// exited (EBADF), it has been reaped (ESRCH), the right is missing (EPERM),
/// or the kernel is older (ENOSYS). Does not block; any thread, as long as
/// nothing closes the handle meanwhile.
io::UniqueFd copyDescriptor(const ProcessHandle& handle, int descriptor);

} // namespace ovk::process
