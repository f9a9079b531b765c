// The packing of the ZIP, done by a child of the tool that runs as the
// asking user (UserSide.h): the folder it packs is that user's, so reading
// it, and making the ZIP where that user chose, must happen with that user's
// rights, never root's. The child is the tool itself in its pack mode; it
// drives the library's archiver (startCompressProcess) as any host does,
// checks the ZIP it made, and removes a partial ZIP when it is told to stop.
#pragma once

#include <string>
#include <vector>

namespace ovk::capture {

/// The switch that starts the tool in its pack mode: argv[1], followed by
/// the folder, the ZIP and the names the ZIP must hold beyond
/// requiredZipEntries(). Not for people; the tool passes it to itself.
constexpr const char* kPackSwitch = "--pack-as-user";

/// The files a ZIP of a capture must hold (under the folder's name).
std::vector<std::string> requiredZipEntries();

/// The pack mode's arguments for the tool at `self`.
std::vector<std::string> packArguments(const std::string& self, const std::string& folder,
                                       const std::string& zip,
                                       const std::vector<std::string>& alsoRequired);

/// The pack mode itself, on the main thread of a process that does nothing
/// else: packs `folder` into the new `zip` and checks that the ZIP reads
/// and holds requiredZipEntries() and `alsoRequired`. SIGTERM, SIGINT or SIGHUP stop the
/// archiver and remove the partial ZIP. Returns the exit status: 0 done,
/// 1 failed (one line on stderr says why), 128 + N stopped by signal N.
int runPackMode(const std::string& folder, const std::string& zip,
                const std::vector<std::string>& alsoRequired);

} // namespace ovk::capture
