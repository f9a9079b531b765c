// The recorder's path as the library itself reads it.
#pragma once

#include <string>

namespace ovk::location {

/// The first result of OVK::OS::getExecutable(), kept until unload. Safe to
/// call first from any thread.
const std::wstring& getRecorderPath();

} // namespace ovk::location
