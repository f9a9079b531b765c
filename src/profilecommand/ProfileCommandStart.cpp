/*
 * Turns a space-separated list of profile names into the recorder's start arguments, one option
 * per name. Launching and waiting are inherited from ProfileCommand. Invoke reads arguments_ when
 * it launches, so SetProfiles affects only later launches.
 */
#include <OvkPlatform/ProfileCommandStart.h>

#include "kxtext/TextConversion.h"
#include "profilecommand/ProfileList.h"
#include "profilecommand/RecorderCommandText.h"

namespace ovk::profilecommand {

const std::string kStartOption = "-start";
const std::string kProfileTrimSet = " \n\r\t";

} // namespace ovk::profilecommand

namespace OVK {

ProfileCommandStart::ProfileCommandStart(const std::wstring& arguments)
    : ProfileCommand(arguments) {}

ProfileCommandStart::ProfileCommandStart(const ProfileCommandStart& other) = default;

ProfileCommandStart::ProfileCommandStart(ProfileCommandStart&& other) = default;

ProfileCommandStart::~ProfileCommandStart() = default;

ProfileCommandStart& ProfileCommandStart::operator=(const ProfileCommandStart& other) = default;

ProfileCommandStart& ProfileCommandStart::operator=(ProfileCommandStart&& other) = default;

void ProfileCommandStart::SetProfiles(const std::string& profiles) {
  using namespace ovk::profilecommand;
  // An empty list keeps the current arguments.
  if (profiles.empty())
    return;
  std::string text;
  // "CPU GPU" becomes "-start CPU -start GPU"; a doubled space yields an empty piece, hence a
  // -start with no name after it.
  for (const std::string& profile : splitAtDelimiter(profiles, ' ')) {
    text += kStartOption;
    text += ' ';
    text += profile;
    text += ' ';
  }
  std::wstring arguments = Kx::ToIString(trimEnd(text, kProfileTrimSet));
  // Replaced only now: a failure in any step above leaves the old arguments.
  arguments_.swap(arguments);
}

} // namespace OVK
