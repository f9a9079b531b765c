#include "profilecommand/QtLaunch.h"

#include <OvkPlatform/ProfileCommand.h>

#include <QProcess>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace ovk::profilecommand {
namespace {

// What one launch hands CreateProcessW beyond Qt's own arguments. It must
// outlive the modifier's call, up to the CreateProcessW right after it, so
// the modifier holds it.
struct StandardHandlesOnly {
  STARTUPINFOEXW startup{};
  std::vector<char> attributes;
  HANDLE handles[3] = {};
};

void inheritStandardHandlesOnly(StandardHandlesOnly& launch,
                                QProcess::CreateProcessArguments* args) {
  const STARTUPINFOW& given = *args->startupInfo;
  DWORD count = 0;
  for (const HANDLE h : {given.hStdInput, given.hStdOutput, given.hStdError})
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        std::find(launch.handles, launch.handles + count, h) == launch.handles + count)
      launch.handles[count++] = h;
  if ((given.dwFlags & STARTF_USESTDHANDLES) == 0 || count == 0) {
    args->inheritHandles = false;
    return;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  launch.attributes.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(launch.attributes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
    return;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, launch.handles,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(list);
    return;
  }
  launch.startup.StartupInfo = given;
  launch.startup.StartupInfo.cb = sizeof launch.startup;
  launch.startup.lpAttributeList = list;
  args->startupInfo = &launch.startup.StartupInfo;
  args->flags |= EXTENDED_STARTUPINFO_PRESENT;
}

} // namespace

// Qt starts every child with handle inheritance on, for the standard handles
// it passes; every other handle the host made inheritable would go along. The
// child is given a list of the handles it inherits: its three standard ones.
void restrictInheritance(QProcess& process) {
  auto launch = std::make_shared<StandardHandlesOnly>();
  process.setCreateProcessArgumentsModifier([launch](QProcess::CreateProcessArguments* args) {
    inheritStandardHandlesOnly(*launch, args);
  });
}

} // namespace ovk::profilecommand

void OVK::OS::setArgumentsForQProcess(QProcess* process, const std::wstring& arguments) {
  if (process == nullptr)
    return;
  process->setNativeArguments(QString::fromStdWString(arguments));
}
