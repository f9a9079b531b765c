// How many archivers start() calls are waiting on right now, over all holders.
//
// For tests and diagnostics: it lets a caller see that a start() has launched
// its archiver and put it within stop()'s reach. Any thread; takes the
// holder's lock for a moment.
#pragma once

#include <cstddef>

namespace ovk::compress {

std::size_t waitingArchiverCount();

} // namespace ovk::compress
