// Platform side of launching a program through QProcess.
//
// QtLaunch_posix.cpp and QtLaunch_windows.cpp implement it; the exported
// OVK::OS::setArgumentsForQProcess lives there too, since Qt only offers
// native argument strings on Windows.
#pragma once

class QProcess;

namespace ovk::profilecommand {

/// Keeps the host's descriptors out of the child: on POSIX every descriptor
/// above the standard three is marked close-on-exec in the child before exec
/// (a plain close there would break Qt's report of a failed start); on
/// Windows the child inherits its three standard handles and no other.
void restrictInheritance(QProcess& process);

} // namespace ovk::profilecommand
