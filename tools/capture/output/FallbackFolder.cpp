/*
 * Makes a private folder with a fresh random name under a given parent and returns its path. The
 * parent is opened once, and each attempt creates relative to that descriptor. A name already
 * taken leads to another of the 16 attempts; any other mkdirat error ends the search at once.
 */
#include "output/FallbackFolder.h"

#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::capture {

std::vector<std::string> fallbackParents() {
  return {"/var/tmp", "/tmp"};
}

std::optional<std::string> makeFallbackFolder(const std::string& parent, std::string& error) {
  const ovk::io::UniqueFd parentFd(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parentFd) {
    error = "cannot open " + parent + ": " + std::strerror(errno);
    return std::nullopt;
  }
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      break;
    std::string name = "ovk-capture-rescued-";
    // The array's closing zero byte is left out, so the divisor is 62: byte 200 gives 200 % 62 =
    // 14, the letter 'o'.
    for (const unsigned char byte : random)
      name += kLetters[byte % (sizeof kLetters - 1)];
    if (::mkdirat(parentFd.get(), name.c_str(), 0700) == 0)
      return parent + "/" + name;
    if (errno != EEXIST) {
      error = "cannot make a folder in " + parent + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  error = "cannot make a folder of a new name in " + parent;
  return std::nullopt;
}

} // namespace ovk::capture
