/*
 * Makes the bzip2 tar of the symbols a recording needs. makeSymbolArchive has perf list the build
 * ids into the work folder and parses them, then takes one of two routes. With an owner set,
 * archiveAsOwner runs the recorder's own program under that user's credentials, the list on its
 * standard input and the archive on its standard output. Otherwise the cache is filled in this
 * process and archiveFolder runs tar over it. One deadline spans the steps, and a failed helper's
 * last log line usually becomes the error text.
 */
#include "report/SymbolArchive.h"

#include "recording/RecordingWarden.h"
#include "symbols/HelperProgram.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"
#include "process/ProgramLookup.h"
#include "process/RunOutcome.h"
#include "process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk::recorder {

using ovk::symbols::runHelper;

namespace {

// A file that cannot be opened reads as empty text, not as an error, so a missing log only leaves
// the reason out of a message.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blank lines are passed over, so "a\nb\n\n" gives "b"; text without a filled line gives an empty
// string.
std::string lastLine(const std::string& text) {
  std::string last;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      last = line;
  return last;
}

// The owner's rights as a login gives them: uid, primary group and groups.
ovk::process::Credential credentialOf(uid_t uid) {
  ovk::process::Credential credential;
  credential.uid = uid;
  // The highest gid marks "no account found" until the fallback below replaces it.
  credential.gid = static_cast<gid_t>(-1);
  if (const passwd* entry = ::getpwuid(uid)) {
    credential.gid = entry->pw_gid;
    // 64 is only a first guess. For a user in 70 groups the first getgrouplist returns -1 and sets
    // count to 70; the list then grows to 70 and the second call fills it.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count);
    }
    // Cuts the list to the groups really found. With 3 groups the other 61 slots still hold 0,
    // which is root's group, and the child must not be given that.
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    credential.groups = groups;
  }
  // An owner without an account gets a group of nobody's.
  if (credential.gid == static_cast<gid_t>(-1))
    credential.gid = 65534;
  // Still empty when there was no account: the list then becomes the one group 65534.
  if (credential.groups.empty())
    credential.groups = {credential.gid};
  return credential;
}

// A file of `text` to give a child as its standard input.
io::UniqueFd textDescriptor(const std::string& text) {
  // A memory file takes the whole list before the child exists, where a pipe would block once it
  // was full.
  io::UniqueFd fd(::memfd_create("ovk-recorder-buildids", MFD_CLOEXEC));
  // Writing leaves the offset at the end, and the child's copy of the descriptor shares that
  // offset: without the seek it would read nothing.
  if (!fd || !io::writeAll(fd.get(), text) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return {};
  return fd;
}

// The collection as `owner`: the recorder's own program, with the list on
// its standard input and the archive on its standard output.
ArchiveOutcome archiveAsOwner(const ArchiveRequest& request, uid_t owner, const std::string& list,
                              std::chrono::steady_clock::time_point deadline, std::string& error) {
  if (ownProgram() < 0) {
    error = "the recorder's own program is not open";
    return ArchiveOutcome::Failed;
  }
  const std::string logPath = request.workFolder + "/collect-symbols.log";
  io::UniqueFd input = textDescriptor(list);
  // Output and log are opened here, with this process's rights, so the owner needs no access to
  // either path. O_NOFOLLOW refuses a link in the file's place.
  io::UniqueFd output(
      ::open(request.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  io::UniqueFd log(
      ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  int failure = !input || !output || !log ? errno : 0;
  ovk::process::SpawnOptions options;
  options.programFd = ownProgram();
  options.argv = {"ovk-recorder", "-collect-symbols", "-archive"};
  // There is no TMPDIR here, so the child makes its work folder under /tmp.
  options.environment =
      std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/", "LC_ALL=C"};
  options.workingDirectory = "/";
  options.input = ovk::process::StreamTarget::descriptor(input.get());
  options.output = ovk::process::StreamTarget::descriptor(output.get());
  options.errorOutput = ovk::process::StreamTarget::descriptor(log.get());
  options.parentDeathSignal = SIGKILL;
  options.allSignalsToDefault = true;
  // The program refuses to collect with effective uid 0, so this route is only for an owner other
  // than root.
  options.credential = credentialOf(owner);
  ovk::process::SpawnedProcess child;
  if (failure == 0)
    failure = ovk::process::spawn(options, child);
  // The child has its copies; the archive is its to finish.
  input.reset();
  output.reset();
  log.reset();
  if (failure != 0) {
    error =
        std::string("cannot collect the symbols as the folder's owner: ") + std::strerror(failure);
    return ArchiveOutcome::Failed;
  }
  const ovk::process::RunOutcome collected = ovk::process::waitUntilDone(child.handle, deadline);
  if (!collected.succeeded()) {
    // The child writes its messages to this log, so its last line is the reason it gave.
    const std::string said = lastLine(readFile(logPath));
    error = collected.interrupted ? "the symbol collection did not finish in time"
                                  : "the symbol collection as the folder's owner failed" +
                                        (said.empty() ? std::string() : ": " + said);
    return ArchiveOutcome::Failed;
  }
  // A child that found no objects exits well and writes nothing, so an empty output means there
  // was nothing to archive, not a failure.
  struct stat info {};
  if (::stat(request.output.c_str(), &info) != 0 || info.st_size == 0)
    return ArchiveOutcome::NothingToArchive;
  return ArchiveOutcome::Made;
}

} // namespace

bool archiveFolder(const std::string& folder, const std::string& output, const std::string& logPath,
                   std::chrono::steady_clock::time_point deadline, std::string& error) {
  const auto tarPath = ovk::process::findProgramOnPath("tar");
  if (!tarPath) {
    error = "tar was not found: install tar and bzip2";
    return false;
  }
  // The archive is most of a stop's time; lbzip2 makes the same bzip2 format
  // on every CPU at once, where it is installed.
  const auto parallel = ovk::process::findProgramOnPath("lbzip2");
  std::vector<std::string> arguments{*tarPath, "-c"};
  if (parallel)
    arguments.insert(arguments.end(), {"-I", *parallel});
  else
    arguments.push_back("-j");
  // With -C the members are named from inside the folder ("./..."), so the tar unpacks straight
  // into another cache folder without this machine's paths.
  arguments.insert(arguments.end(), {"-f", output, "-C", folder, "."});
  const auto tar = runHelper(arguments, "/dev/null", logPath, deadline);
  if (!tar.succeeded()) {
    error = "tar failed: " + (tar.error.empty() ? lastLine(readFile(logPath)) : tar.error);
    return false;
  }
  return true;
}

ArchiveOutcome makeSymbolArchive(const ArchiveRequest& request,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::string& error) {
  const std::string listPath = request.workFolder + "/buildids.txt";
  const std::string logPath = request.workFolder + "/archive.log";
  // perf reads the build ids from the mmap records (the recording had the
  // kernel put them there).
  const auto listed =
      runHelper({request.perf, "buildid-list", "-i", request.data}, listPath, logPath, deadline);
  if (!listed.succeeded()) {
    error = "perf buildid-list failed: " +
            (listed.error.empty() ? lastLine(readFile(logPath)) : listed.error);
    return ArchiveOutcome::Failed;
  }
  const auto entries = parseBuildIdEntries(readFile(listPath));
  if (entries.empty())
    return ArchiveOutcome::NothingToArchive;
  // This route returns before request.folder is used: the child fills a cache of its own, and only
  // the list of entries crosses over.
  if (request.owner)
    return archiveAsOwner(request, *request.owner, ovk::symbols::buildIdListText(entries), deadline,
                          error);
  const auto filled =
      ovk::symbols::fillSymbolCache({request.perf, entries, {}, request.folder}, deadline);
  if (!filled.ok) {
    error = filled.error;
    return ArchiveOutcome::Failed;
  }
  // Build ids may be listed without any object being collected for them; that is an outcome of its
  // own, and tar is not run on an empty cache.
  if (filled.objects == 0)
    return ArchiveOutcome::NothingToArchive;
  return archiveFolder(request.folder, request.output, logPath, deadline, error)
             ? ArchiveOutcome::Made
             : ArchiveOutcome::Failed;
}

} // namespace ovk::recorder
