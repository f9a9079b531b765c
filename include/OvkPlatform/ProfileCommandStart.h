// The recorder command that begins a recording.
#pragma once

#include <OvkPlatform/Export.h>
#include <OvkPlatform/ProfileCommand.h>

#include <string>

namespace OVK {

/// A recorder command whose arguments name the recording profiles, one
/// "-start" option per profile. Everything of ProfileCommand applies unchanged,
/// its rules on threads included; the class adds no state of its own.
class OVK_API ProfileCommandStart : public ProfileCommand {
public:
  /// Executable := the recorder path; arguments := `arguments`.
  explicit ProfileCommandStart(const std::wstring& arguments);
  ProfileCommandStart(const ProfileCommandStart& other);
  /// Takes the three strings (left empty in `other`) and shares the process.
  ProfileCommandStart(ProfileCommandStart&& other);
  ~ProfileCommandStart();
  ProfileCommandStart& operator=(const ProfileCommandStart& other);
  ProfileCommandStart& operator=(ProfileCommandStart&& other);

  /// Rebuilds the arguments from `profiles`, names separated by single
  /// spaces: "CPU GPU" gives "-start CPU -start GPU". Only the space
  /// separates, and names are passed on unchecked and unquoted. An empty list
  /// changes nothing; executable, error text and process are never touched.
  /// On a failure (out of memory) the arguments keep their old value. Blocks
  /// on nothing; must not run while another thread uses the same command.
  void SetProfiles(const std::string& profiles);
};

} // namespace OVK
