#include "location/ModulePath.h"

#include "kxtext/TextConversion.h"

#include <unistd.h>

#include <vector>

namespace ovk::location {

std::wstring queryExecutablePath() {
  // readlink does not say whether it truncated, so grow until the result is
  // shorter than the buffer.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return {};
    if (static_cast<std::size_t>(length) < buffer.size())
      return Kx::ToIString(std::string(buffer.data(), static_cast<std::size_t>(length)));
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace ovk::location
