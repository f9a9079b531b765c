// The packing of the ZIP, in the user's own process: the folder it packs is
// that user's, and the ZIP goes where that user chose, so it is made with
// that user's rights only (no mode of the tool packs for anyone else). It
// drives the library's archiver (startCompressProcess) as any host does,
// checks the ZIP it made, and never leaves a partial ZIP under its name.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovk::capture {

/// The files a ZIP of a capture must hold (under the folder's name).
std::vector<std::string> requiredZipEntries();

/// Packs `folder` into the new `zip` and checks that the ZIP reads and holds
/// requiredZipEntries() and `alsoRequired`. Blocks while the archiver runs;
/// OVK::OS::stopCompressProcess() from another thread ends it early, after
/// which `stopped()` must answer true. False, with `error` one line, when no
/// whole ZIP was made (a partial one is removed); main thread.
bool packZip(const std::string& folder, const std::string& zip,
             const std::vector<std::string>& alsoRequired, const std::function<bool()>& stopped,
             std::string& error);

} // namespace ovk::capture
