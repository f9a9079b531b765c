/*
 * Builds a command from arguments alone and exits 0 only if its executable equals getExecutable().
 */
#include <OvkPlatform/OvkPlatform.h>

#include <iostream>

int main() {
  OVK::ProfileCommand command(L"-start CPU");
  std::wcout << L"recorder: " << OVK::OS::getExecutable() << L"\narguments: " << command.Arguments()
             << L"\n";
  return command.Executable() == OVK::OS::getExecutable() ? 0 : 1;
}
