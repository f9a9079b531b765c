// Quoting one argument for a command line that is split by the Windows rules.
//
// The archiver's command line is one text (archiver, switches, archive,
// sources) that the library splits by the rules of the Windows C runtime
// before the archiver sees it, on every platform. Names with blanks must
// therefore arrive already quoted.
#pragma once

#include <string>

namespace ovk::capture {

/// `argument` as one item of such a command line: unchanged when it holds no
/// blank, tab or double quote and is not empty; otherwise in double quotes,
/// with each run of backslashes before a quote (or before the closing quote)
/// doubled and each inner quote escaped, so the split gives back `argument`.
std::wstring quoteWindowsArgument(const std::wstring& argument);

} // namespace ovk::capture
