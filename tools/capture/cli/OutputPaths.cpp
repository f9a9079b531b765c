/*
 * Settles where a capture's folder and ZIP go before anything is made: planOutput turns the
 * options into absolute, normalised paths, or makes up a dated name, and passes them to
 * checkFolder and then checkZip. Both test the text of the path first and the file system after
 * it, and stop at the first problem with one line in `error`. Nothing is created or reserved here;
 * the calls only look. The text comparisons further down rely on absoluteNormal having shaped both
 * paths.
 */
#include "cli/OutputPaths.h"

#include "text/Quoted.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace ovk::capture {
namespace {

// Works on text alone: ".." is folded without looking at symbolic links. Normalising keeps a
// trailing '/', so "out/" in /home/u becomes "/home/u/out/" and then loses the slash; "/" itself
// stays.
std::string absoluteNormal(const std::string& path) {
  std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// A dangling symbolic link is taken too: the archiver would write through it.
bool taken(const std::string& path) {
  // An error other than "not found" gives another file type, so a path that cannot be examined
  // counts as taken.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Why the user may not even look at `path` (a folder above it they may not
// search), or 0. Such a path is refused with that reason alone, so that the
// answer is the same whether something is there or not.
int unreachable(const std::string& path) {
  struct stat info {};
  // ENOENT and ENOTDIR only mean that nothing is there; the callers' parentOf check then explains
  // a missing or wrong parent.
  if (::lstat(path.c_str(), &info) == 0 || errno == ENOENT || errno == ENOTDIR)
    return 0;
  return errno;
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string parentOf(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

bool checkFolder(const std::string& folder, std::string& error) {
  if (const std::string reason = unsafePathReason(folder); !reason.empty()) {
    error = "output folder " + ovk::text::singleQuoted(folder) + ": " + reason;
    return false;
  }
  std::error_code ec;
  // Must come before taken(), which would report an unsearchable path as existing and so give a
  // misleading reason.
  if (const int why = unreachable(folder)) {
    error = "cannot make the output folder " + ovk::text::singleQuoted(folder) + ": " +
            std::strerror(why);
    return false;
  }
  if (taken(folder)) {
    // is_directory follows links, so the link test is needed as well: a symbolic link to a folder
    // is refused, even when that folder is empty.
    if (fs::is_symlink(folder, ec) || !isFolder(folder)) {
      error = "output folder " + ovk::text::singleQuoted(folder) + " exists and is not a folder";
      return false;
    }
    const bool empty = fs::is_empty(folder, ec);
    if (ec) {
      error =
          "cannot use the output folder " + ovk::text::singleQuoted(folder) + ": " + ec.message();
      return false;
    }
    if (!empty) {
      error = "output folder " + ovk::text::singleQuoted(folder) +
              " is not empty: choose a new one with --output, or leave it out";
      return false;
    }
    return true;
  }
  // Only the last component may be missing; "/a/b/c" is refused when "/a/b" does not exist.
  if (!isFolder(parentOf(folder))) {
    error = "cannot make the output folder " + ovk::text::singleQuoted(folder) + ": " +
            ovk::text::singleQuoted(parentOf(folder)) + " is not an existing folder";
    return false;
  }
  return true;
}

bool checkZip(const std::string& zip, const std::string& folder, std::string& error) {
  if (const std::string reason = unsafePathReason(zip); !reason.empty()) {
    error = "ZIP " + ovk::text::singleQuoted(zip) + ": " + reason;
    return false;
  }
  if (!hasZipSuffix(zip)) {
    error = "ZIP " + ovk::text::singleQuoted(zip) + ": the file name must end in .zip";
    return false;
  }
  if (const int why = unreachable(zip)) {
    error = "cannot make the ZIP " + ovk::text::singleQuoted(zip) + ": " + std::strerror(why);
    return false;
  }
  if (taken(zip)) {
    error = "ZIP " + ovk::text::singleQuoted(zip) +
            " already exists: choose another with --zip, or remove it first";
    return false;
  }
  // The added '/' keeps siblings apart: with folder "/a/out", "/a/out/x.zip" is refused but
  // "/a/out.zip", the default ZIP, passes.
  if (zip == folder || zip.rfind(folder + "/", 0) == 0) {
    error =
        "ZIP " + ovk::text::singleQuoted(zip) + " lies inside the output folder; put it elsewhere";
    return false;
  }
  if (!isFolder(parentOf(zip))) {
    error = "cannot write the ZIP " + ovk::text::singleQuoted(zip) + ": " +
            ovk::text::singleQuoted(parentOf(zip)) + " is not an existing folder";
    return false;
  }
  return true;
}

} // namespace

// tm_year counts from 1900 and tm_mon from 0, so 130 and 0 print as 203001. The fixed widths make
// names sort by time.
std::string defaultFolderName(const std::tm& when) {
  char text[64];
  std::snprintf(text, sizeof text, "ovk-capture-%04d%02d%02d-%02d%02d%02d", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  return text;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string& text) {
  // Each round decodes one whole character. For C3 A9 the lead byte gives length 2 and the mask
  // 0x1f, leaving 3; the next byte adds 0x29, so the code is 0xE9.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || i + length > text.size())
      return false;
    std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 2)
        return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Indexed by length, the smallest code that needs that many bytes: C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    i += length;
  }
  return true;
}

std::string unsafePathReason(const std::string& path) {
  // The library carries paths as wide text converted from UTF-8: other
  // bytes would reach the recorder as another name.
  if (!isUtf8(path))
    return "the name is not valid UTF-8, and the recorder and the archiver get names as UTF-8 "
           "text; rename it or choose another";
  // Unsigned, because as a signed char the bytes of a non-ASCII letter would be negative and fall
  // under the control character test.
  for (unsigned char c : path) {
    if (c == '"')
      return "a double quote cannot be passed to the recorder or the archiver";
    if (c == '*' || c == '?')
      return "'*' and '?' would be read as wildcards by the archiver";
    if (c < 0x20 || c == 0x7f)
      return "control characters cannot be passed to the recorder or the archiver";
  }
  return {};
}

bool hasZipSuffix(const std::string& path) {
  // At least one character must precede the suffix; the last line also refuses "/a/.zip", whose
  // file name is the suffix alone.
  if (path.size() < 5)
    return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return tail == ".zip" && path[path.size() - 5] != '/';
}

// An explicit --output is taken as given and never renamed; only the default name moves on to a
// free one. `plan.zip` stays empty with --no-zip.
std::optional<OutputPlan> planOutput(const CaptureOptions& options, std::time_t now,
                                     std::string& error) {
  OutputPlan plan;
  if (!options.outputDir.empty()) {
    plan.folder = absoluteNormal(options.outputDir);
  } else {
    std::tm local{};
    localtime_r(&now, &local);
    const std::string base = absoluteNormal(defaultFolderName(local));
    plan.folder = base;
    // The sibling ZIP counts only when its name will be derived from the folder, so that the two
    // always share a number. After the bare name, "-2" to "-99" are tried; if all are taken, n
    // reaches 100 and the plan fails.
    for (int n = 2; taken(plan.folder) ||
                    (!options.noZip && options.zipPath.empty() && taken(plan.folder + ".zip"));
         ++n) {
      if (n > 99) {
        error = "cannot find a free name for the output folder next to " +
                ovk::text::singleQuoted(base);
        return std::nullopt;
      }
      plan.folder = base + "-" + std::to_string(n);
    }
  }
  if (plan.folder == "/") {
    error = "the output folder cannot be the root folder";
    return std::nullopt;
  }
  if (!checkFolder(plan.folder, error))
    return std::nullopt;
  // Comes after the folder is final, since the default ZIP name is built from it and checkZip
  // compares against it.
  if (!options.noZip) {
    plan.zip = options.zipPath.empty() ? plan.folder + ".zip" : absoluteNormal(options.zipPath);
    if (!checkZip(plan.zip, plan.folder, error))
      return std::nullopt;
  }
  return plan;
}

} // namespace ovk::capture
