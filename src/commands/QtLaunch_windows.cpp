#include "commands/QtLaunch.h"

#include <OvkPlatform/ProfileCommand.h>

#include <QProcess>

namespace ovk::os {

// CreateProcess inherits only handles marked inheritable, and Qt marks only
// the child's own pipe ends.
void restrictInheritance(QProcess&) {}

} // namespace ovk::os

void OVK::OS::setArgumentsForQProcess(QProcess* process, const std::wstring& arguments) {
  if (process == nullptr)
    return;
  process->setNativeArguments(QString::fromStdWString(arguments));
}
