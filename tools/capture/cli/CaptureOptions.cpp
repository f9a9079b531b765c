#include "cli/CaptureOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ovk::capture {
namespace {

constexpr const char* kRelaunchSwitch = "/Start";

bool isProfileCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isKnownProfile(const std::string& name) {
  for (const char* profile : kKnownProfiles) {
    const std::string known = profile;
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
          const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        }))
      return true;
  }
  return false;
}

std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// The options that take a value, by every name they answer to.
enum class Valued {
  None,
  Profiles,
  Duration,
  Output,
  Zip,
  Directory,
  Environment,
  Trigger,
  After,
  Keep,
  Pid,
  CallGraph
};

// The highest pid Linux hands out (PID_MAX_LIMIT).
constexpr long kMostPid = 4194304;

// The recorder's -callgraph values: fp, dwarf, dwarf,BYTES or lbr.
bool validCallGraph(const std::string& value) {
  if (value == "fp" || value == "dwarf" || value == "lbr")
    return true;
  const std::string prefix = "dwarf,";
  if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size() ||
      value.size() > prefix.size() + 5 || value[prefix.size()] == '0' ||
      value.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
    return false;
  const long bytes = std::strtol(value.c_str() + prefix.size(), nullptr, 10);
  return bytes >= 8 && bytes <= 65528 && bytes % 8 == 0;
}

Valued valuedOption(const std::string& name) {
  if (name == "-p" || name == "--profiles")
    return Valued::Profiles;
  if (name == "-d" || name == "--duration")
    return Valued::Duration;
  if (name == "-o" || name == "--output")
    return Valued::Output;
  if (name == "-z" || name == "--zip")
    return Valued::Zip;
  if (name == "-C" || name == "--directory")
    return Valued::Directory;
  if (name == "-e" || name == "--env")
    return Valued::Environment;
  if (name == "--trigger")
    return Valued::Trigger;
  if (name == "--call-graph")
    return Valued::CallGraph;
  if (name == "--after")
    return Valued::After;
  if (name == "--keep")
    return Valued::Keep;
  if (name == "--pid")
    return Valued::Pid;
  return Valued::None;
}

} // namespace

std::optional<double> parseDuration(const std::string& text) {
  // strtod alone would take " 5", "5x" up to the x, "inf", "nan" and hex.
  if (text.empty() || text.size() > 32)
    return std::nullopt;
  bool digits = false;
  bool dot = false;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c == '.' && !dot)
      dot = true;
    else
      return std::nullopt;
  }
  if (!digits)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value))
    return std::nullopt;
  if (value <= 0.0 || value > kMaxDurationSeconds)
    return std::nullopt;
  return value;
}

std::vector<std::string> parseProfiles(const std::string& text, std::string& error) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t')
      ++end;
    const std::string name = text.substr(at, end - at);
    at = end;
    if (!std::all_of(name.begin(), name.end(), isProfileCharacter)) {
      error = "invalid profile name " + quoted(name) +
              ": profile names hold letters, digits, '_' and '-' only";
      return {};
    }
    if (!isKnownProfile(name)) {
      std::string known;
      for (const char* profile : kKnownProfiles)
        known += (known.empty() ? "" : ", ") + std::string(profile);
      error = "unknown profile " + quoted(name) + " (known profiles: " + known + ")";
      return {};
    }
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  if (names.empty())
    error = "--profiles needs at least one profile name, such as \"CPU GPU\"";
  return names;
}

ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  CaptureOptions& options = parsed.options;
  options.arguments = arguments;
  std::string error;
  const auto fail = [&error](std::string message) {
    // The first problem is the one reported; reading goes on only to find
    // --help and --version.
    if (error.empty())
      error = std::move(message);
  };
  bool durationGiven = false;
  bool zipGiven = false;
  bool sawFlightOption = false;

  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--")
      break;
    if (argument == kRelaunchSwitch) {
      options.relaunched = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      options.help = true;
      continue;
    }
    if (argument == "--version") {
      options.version = true;
      continue;
    }
    if (argument == "--no-zip") {
      options.noZip = true;
      continue;
    }
    if (argument == "--no-page") {
      options.noPage = true;
      continue;
    }
    if (argument == "--no-symbols") {
      options.noSymbols = true;
      continue;
    }
    if (argument == "--elevate") {
      options.elevate = true;
      continue;
    }
    if (argument == "--file-mode") {
      options.fileMode = true;
      continue;
    }
    if (argument == "--until-stopped") {
      options.untilStopped = true;
      continue;
    }
    if (argument == "--flight") {
      options.flight = true;
      continue;
    }
    if (argument == "--snapshot") {
      options.snapshotRequest = true;
      continue;
    }
    if (argument.empty() || argument[0] != '-') {
      fail("unexpected argument " + quoted(argument) +
           " (put the command to record after --, as in: ovk-capture -- " + argument + ")");
      continue;
    }

    std::string name = argument;
    std::optional<std::string> value;
    const auto equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const Valued kind = valuedOption(name);
    if (kind == Valued::None) {
      fail("unknown option " + quoted(name));
      continue;
    }
    if (!value) {
      if (i + 1 >= arguments.size()) {
        fail("option " + quoted(name) + " needs a value");
        continue;
      }
      value = arguments[++i];
    }
    switch (kind) {
    case Valued::Profiles: {
      std::string problem;
      auto names = parseProfiles(*value, problem);
      if (!problem.empty())
        fail(problem);
      else
        options.profiles = std::move(names);
      break;
    }
    case Valued::Duration: {
      durationGiven = true;
      const auto seconds = parseDuration(*value);
      if (!seconds)
        fail("invalid duration " + quoted(*value) +
             ": give seconds as a number above 0 and at most 86400, such as 5 or 2.5");
      else
        options.durationSeconds = seconds;
      break;
    }
    case Valued::Pid: {
      long pid = 0;
      const bool digits = !value->empty() && value->size() <= 7 &&
                          value->find_first_not_of("0123456789") == std::string::npos &&
                          (*value)[0] != '0';
      if (digits)
        pid = std::stol(*value);
      if (!digits || pid < 1 || pid > kMostPid)
        fail("invalid --pid " + quoted(*value) + ": give the process id of a running program");
      else
        options.pid = pid;
      break;
    }
    case Valued::Output:
      if (value->empty())
        fail("--output needs a folder name");
      else
        options.outputDir = *value;
      break;
    case Valued::Zip:
      zipGiven = true;
      if (value->empty())
        fail("--zip needs a file name");
      else
        options.zipPath = *value;
      break;
    case Valued::Directory:
      if (value->empty())
        fail("--directory needs a folder name");
      else
        options.directories.push_back(*value);
      break;
    case Valued::Environment: {
      const std::string name = value->substr(0, value->find('='));
      if (name.empty() ||
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "0123456789_") != std::string::npos)
        fail("--env needs a variable's name, such as --env DISPLAY (or NAME=VALUE)");
      else if (name.rfind("LD_", 0) == 0)
        fail("--env " + name + ": the recorded command never gets LD_* variables");
      else
        options.environment.push_back(*value);
      break;
    }
    case Valued::Trigger: {
      std::string problem;
      if (!parseTrigger(*value, options.triggers, problem))
        fail(problem);
      sawFlightOption = true;
      break;
    }
    case Valued::After: {
      const auto seconds = parseDuration(*value);
      if (!seconds || *seconds > 3600)
        fail("invalid --after " + quoted(*value) +
             ": give the seconds to go on recording after a trigger, above 0 and at most 3600");
      else
        options.afterSeconds = *seconds;
      sawFlightOption = true;
      break;
    }
    case Valued::Keep: {
      const bool digits = !value->empty() && value->size() <= 6 &&
                          value->find_first_not_of("0123456789") == std::string::npos;
      const unsigned long keep = digits ? std::strtoul(value->c_str(), nullptr, 10) : 0;
      if (keep == 0)
        fail("invalid --keep " + quoted(*value) + ": give how many bundles to keep, 1 or more");
      else
        options.keep = static_cast<unsigned>(keep);
      sawFlightOption = true;
      break;
    }
    case Valued::CallGraph:
      if (!validCallGraph(*value))
        fail("invalid call graph " + quoted(*value) +
             ": give fp, dwarf, dwarf,BYTES (a multiple of 8 from 8 to 65528) or lbr");
      else
        options.callGraph = *value;
      break;
    case Valued::None:
      break;
    }
  }

  if (i < arguments.size()) {
    options.commandIndex = i + 1;
    options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
    // The relaunch appends its switch after everything, so after a command
    // too; it is told apart from a command's own last "/Start" by the one
    // that relaunchArguments puts among the options.
    if (options.relaunched && !options.command.empty() && options.command.back() == kRelaunchSwitch)
      options.command.pop_back();
    if (options.command.empty())
      fail("-- must be followed by the command to record");
  }

  if (durationGiven && !options.command.empty())
    fail("--duration cannot be combined with a command: the recording lasts as long as the "
         "command runs");
  if (options.pid && !options.command.empty())
    fail("--pid cannot be combined with a command: give one program to put first");
  if (options.untilStopped && (durationGiven || !options.command.empty()))
    fail("--until-stopped records until Ctrl-C: it takes neither --duration nor a command");
  if (options.flight &&
      (durationGiven || !options.command.empty() || options.untilStopped || options.fileMode))
    fail("--flight records in memory until Ctrl-C: it takes no --duration, command, "
         "--until-stopped or --file-mode");
  if (sawFlightOption && !options.flight)
    fail("--trigger, --after and --keep go with --flight");
  if (options.flight && zipGiven)
    fail("--flight makes one ZIP per bundle, beside its folder: it takes no --zip");
  if (options.snapshotRequest && options.arguments.size() != 1)
    fail("--snapshot asks your running flight capture for a snapshot: it takes nothing else");
  if (zipGiven && options.noZip)
    fail("--zip and --no-zip cannot be combined");
  if (options.command.empty() && !options.pid && !options.durationSeconds &&
      !options.untilStopped && !options.flight)
    options.durationSeconds = kDefaultDurationSeconds;

  if (!options.help && !options.version)
    parsed.error = error;
  return parsed;
}

std::string usageText() {
  return R"(Usage: ovk-capture [OPTIONS] [-- COMMAND [ARGUMENTS...]]

Records the whole machine with the performance recorder (wpr.exe beside this
program) and packs the report (Report.etl, perf's own format), recorder.log
and system-info.txt into one ZIP, with the call stacks folded
(Report.folded.txt) and drawn as a flame graph (profile.html, opens offline in
a browser), then prints the summary: the command first (its exit status,
its time, its hottest functions and call paths), then the busy part of the
machine with its idle share on one line, and each other event apart.
Without a command it records for --duration seconds; with one, for as long
as the command runs.

Options:
  -p, --profiles "NAMES"  recording profiles, separated by blanks
                          (default "CPU GPU")
  -d, --duration SECONDS  how long to record without a command (default 5)
      --pid PID           put the running program PID and its children first
                          in the summary and the page (as a command is), and
                          record until it ends (or for --duration)
  -o, --output DIR        folder for the results, new or empty; its parent
                          must exist (default ./ovk-capture-DATE-TIME)
  -z, --zip FILE          the ZIP to write, a new file ending in .zip
                          (default: the output folder's name plus .zip, beside it)
      --no-zip            keep the folder only
      --no-page           make no flame-graph page (profile.html)
      --no-symbols        collect no symbols for other machines (symbols/)
      --until-stopped     record until Ctrl-C; the first Ctrl-C stops and keeps
                          the recording (what led up to that moment), a second
                          one discards it
      --file-mode         have the recorder write everything into a file
                          (about 6 GB an hour here) instead of keeping the most
                          recent part in memory (16 MiB per CPU: about the last
                          two and a half minutes); for a duration it checks
                          free space first, otherwise the recorder's reserve
                          ends it
      --call-graph MODE   how the recorder follows call stacks: fp (frame
                          pointers, the default), dwarf[,BYTES] (follows code
                          built without them, such as the C library, at many
                          times the data: 4096 bytes of stack a sample by
                          default) or lbr (where the CPU has branch records)
      --flight            a flight recording: records in memory until Ctrl-C and
                          saves a whole bundle (folder and ZIP) inside the
                          output folder on each trigger: Enter or "s" in this
                          terminal, SIGUSR1, ovk-capture --snapshot from
                          another terminal of the same user, or --trigger
      --trigger WHAT      with --flight, an automatic trigger: cpu>90%:3s (the
                          whole machine above 90% for 3 s), exit:NAME (a
                          program of that name ends), start:NAME (one begins);
                          may be given more than once
      --after SECONDS     with --flight, go on recording this long after a
                          trigger before saving
      --keep N            with --flight, keep only the newest N bundles
      --snapshot          ask your running --flight capture for a bundle now
      --elevate           when not running as root, relaunch through pkexec
  -C, --directory DIR     work as if started in DIR
  -e, --env NAME          pass the variable NAME (or NAME=VALUE) to the
                          recorded command; may be given more than once
  -h, --help              show this text and exit
      --version           show the version and exit

Recording the whole machine needs administrator rights; with them only a
small root core (ovk-capture-core) records, and everything else runs with
the rights of the user who asked (pkexec, or sudo): COMMAND runs as that
user, with their groups, and under sudo their HOME, USER, LOGNAME, SHELL,
PATH=/usr/local/bin:/usr/bin:/bin and the --env variables, in the folder
ovk-capture was started in; the output folder and the ZIP are made, read and
packed as that user. Run as root without pkexec or sudo, COMMAND runs as root.
One capture at a time per machine: a second one refuses and names the first.

Ctrl-C (or Ctrl-\, SIGTERM, SIGHUP) while recording for a duration or a
command stops the recording and keeps it: the bundle is made as usual, its
summary says it was interrupted, and the tool then exits with 130 (128 + the
signal). COMMAND gets the terminal's Ctrl-C as it would without the tool. A
second Ctrl-C discards the recording. With --until-stopped the first Ctrl-C
is the planned end (exit status 0). While packing, Ctrl-C stops the
archiver, removes the partial ZIP and keeps the folder. A stop that fails is
tried again, and the recording placed in a fallback folder (named in the
message) when the output folder has vanished or is full.

Exit status: 0 done; 1 the capture failed; 2 bad arguments; 3 administrator
rights needed; 128+N ended by signal N (130 for Ctrl-C). When the capture
succeeded, a recorded COMMAND's own exit status is the tool's (stderr then
says "recorded command exited N").
)";
}

} // namespace ovk::capture
