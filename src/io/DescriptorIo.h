// Whole reads and writes on a descriptor, which go on after a short transfer
// and after a call a signal interrupted (io/Interrupted.h), so that no caller
// writes that loop again.
//
// Each function blocks on its descriptor's reads or writes (a non-blocking one
// ends them with EAGAIN instead); any thread may call them for a descriptor it
// owns. Errors come back as false with errno set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovk::io {

/// Writes all `size` bytes of `data` to `fd`. True once all are written;
/// false with errno when a write fails (EPIPE, ENOSPC, EAGAIN...), or EIO when
/// one writes nothing, with an unknown part of the bytes written.
bool writeAll(int fd, const void* data, std::size_t size);
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, text.data(), text.size());
}

/// Appends what `fd` gives until its end to `text`. True at the end of the
/// data; false with errno when a read fails, what was read until then kept in
/// `text`. With `limit`, false with EFBIG once more than `limit` bytes came.
bool readAll(int fd, std::string& text, std::size_t limit = std::string::npos);

/// The whole of the small file at `path` (a /proc file, a note, a version
/// file), opened close-on-exec and read to its end into `text` (replacing
/// what it held). False with errno when it does not open or a read fails,
/// EFBIG when it is longer than `limit`.
bool readSmallFile(const std::string& path, std::string& text,
                   std::size_t limit = std::size_t{1} << 20);

} // namespace ovk::io
