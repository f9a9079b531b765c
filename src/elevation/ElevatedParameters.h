// The parameter text of the elevated relaunch, as a pure function of argv.
#pragma once

#include <string>

namespace ovk::elevation {

/// argv[1] to argv[argc - 1], each converted from UTF-8, quoted by the Windows
/// rules (quoteArgument: plain text stays as it is, "" for the empty
/// argument) and followed by one blank, then "/Start". "/Start" alone when
/// argc < 2, without reading argv. Throws std::invalid_argument when an entry
/// it must read is null.
std::wstring elevatedParameterText(int argc, const char* const argv[]);

} // namespace ovk::elevation
