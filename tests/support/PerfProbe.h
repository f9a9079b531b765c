// Whether perf can record every CPU here, for the tests that record: they
// skip with the reason where it cannot.
#pragma once

#include <optional>
#include <string>

namespace ovk::test {

/// perf's path as the recorder finds it, or empty.
std::string perfPath();
/// Why perf cannot record every CPU here, or nothing when it can.
std::optional<std::string> whyPerfCannotRecord();

} // namespace ovk::test
