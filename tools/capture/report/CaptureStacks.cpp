#include "report/CaptureStacks.h"

#include "fold/FoldReport.h"
#include "fold/StackFold.h"
#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"
#include "report/ProfilePage.h"
#include "report/SpeedscopeProfile.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ovk::capture {
namespace {

constexpr off_t kNotesLimit = 1 << 20;

bool writeFileByPath(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// What the recorder's notes beside the report say of its coverage, their one
// "Coverage: " paragraph: the mode, the span the report covers (whether and
// when memory mode's rings wrapped), unnamed samples, what was lost or
// throttled, the call graphs. The page says the same.
std::vector<std::string> coverageNotes(const std::string& folder, const std::string& name) {
  std::vector<std::string> notes;
  // Only a plain file of one name: a link or a device in its place is not
  // read, least of all by root.
  const ovk::io::UniqueFd fd(::open((folder + "/" + name).c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return notes;
  struct stat info {};
  std::string text;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
      info.st_size < kNotesLimit)
    ovk::io::readAll(fd.get(), text, static_cast<std::size_t>(kNotesLimit));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Coverage: ", 0) == 0)
      notes.push_back("The recorder's notes: " + line);
  return notes;
}

std::string size(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
  return text;
}

} // namespace

StacksOutcome writeStackFiles(const StackFold& fold, const StacksRequest& request,
                              const std::string& assetsFolder) {
  const auto writeFile = [&](const std::string& path, const std::string& text) {
    if (!request.write)
      return writeFileByPath(path, text);
    return request.write(path.substr(path.find_last_of('/') + 1), text);
  };
  StacksOutcome outcome;
  // The folded text is made beside the page, on a thread of its own: both
  // only read the fold.
  std::ostringstream foldedText;
  std::size_t stacks = 0;
  std::thread folding([&] { stacks = fold.writeFolded(foldedText); });
  const auto writeFolded = [&] {
    if (!folding.joinable())
      return;
    folding.join();
    const std::string foldedPath = request.folder + "/" + kFoldedName;
    if (writeFile(foldedPath, foldedText.str()))
      outcome.written.push_back(kFoldedName);
    else
      outcome.lines.push_back(std::string("No folded stacks: cannot write ") + foldedPath);
  };
  if (!request.page)
    writeFolded();

  if (request.page) {
    std::string error;
    const auto assets = loadPageAssets(assetsFolder, error);
    if (!assets) {
      outcome.lines.push_back("No flame graph: the page's parts are missing (" + error + ")");
    } else {
      SpeedscopeOptions options;
      options.label = request.label;
      options.command = request.command;
      SpeedscopeProfile profile = buildSpeedscopeProfile(fold, options);
      const auto coverage =
          coverageNotes(request.readFolder.empty() ? request.folder : request.readFolder,
                        std::filesystem::path(request.report).filename().string() + ".notes.txt");
      profile.notes.insert(profile.notes.begin(), coverage.begin(), coverage.end());
      const std::string title = (request.label.empty() ? "" : request.label + ": ") +
                                (profile.profileNames.empty() ? "" : profile.profileNames.front());
      const std::string page = renderProfilePage(*assets, profile, title);
      writeFolded();
      const std::string pagePath = request.folder + "/" + kPageName;
      if (writeFile(pagePath, page) &&
          writeFile(request.folder + "/" + kPageLicenceName, assets->licence)) {
        outcome.written.push_back(kPageName);
        outcome.written.push_back(kPageLicenceName);
        outcome.lines.push_back(std::string("Flame graph: open ") + kPageName + " in a browser (" +
                                std::to_string(profile.profileNames.size()) + " profiles, " +
                                size(page.size()) + ")");
      } else {
        outcome.lines.push_back(std::string("No flame graph: cannot write ") + pagePath);
      }
    }
  }
  writeFolded();
  if (!outcome.written.empty() && outcome.written.front() == kFoldedName)
    outcome.lines.push_back(std::string("Folded stacks: ") + kFoldedName + " (" +
                            std::to_string(stacks) + " distinct CPU stacks)");
  return outcome;
}

} // namespace ovk::capture
