/*
 * Turns the tool's arguments into a CaptureOptions and writes --help, both from one table of
 * options. parseArguments walks the arguments up to the first "--", finds each one's row and calls
 * that row's setter, which checks the value and stores it through a shared Reading. What follows
 * "--" then becomes the command, and only after that are the rules between options checked, since
 * they need the whole picture. A problem does not stop the walk: the first message is kept, and it
 * is dropped at the end if --help or --version turned up.
 */
#include "cli/CaptureOptions.h"

#include "cli/HelpText.h"
#include "cli/OptionValues.h"
#include "text/Quoted.h"

#include <algorithm>

namespace ovk::capture {
namespace {

// Matched whole and with its case, so "/start" among the options is reported as an unexpected
// argument.
constexpr const char* kRelaunchSwitch = "/Start";

// What reading the arguments carries from one option to the next.
struct Reading {
  // Refers to the options inside parseArguments' result, so a Reading must not outlive that
  // result.
  CaptureOptions& options;
  /// The first problem is the one reported; reading goes on only to find
  /// --help and --version.
  std::string error;
  // Set as soon as --duration is seen, even with a bad value; options.durationSeconds is filled
  // only by a good one and, at the end, by the default.
  bool durationGiven = false;
  // Remembers that --zip appeared at all, for the rules against --flight and --no-zip.
  bool zipGiven = false;
  /// --trigger, --after or --keep, which go with --flight only.
  bool flightOption = false;

  explicit Reading(CaptureOptions& read) : options(read) {}

  // Later messages are ignored, so a bad value wins over a broken combination: "-d 0
  // --until-stopped" reports the invalid duration, because combinations are checked last.
  void fail(std::string message) {
    if (error.empty())
      error = std::move(message);
  }
};

// Applies an option's value (empty for a switch), or says through
// Reading::fail why it cannot.
using Setter = void (*)(Reading&, const std::string& value);

// One option: the names it answers to, what --help says of it, and what
// applies it. The table below is the only list of ovk-capture's options.
struct Option {
  /// The letter after a single dash, or 0 for none.
  char shortName;
  /// The name after two dashes.
  const char* longName;
  /// The value's name in --help; null for a switch, which takes no value.
  const char* argument;
  /// One paragraph, wrapped when --help is written.
  const char* help;
  // Gets an empty string for a switch, but also for a value left empty, as in "--output=", so a
  // setter that takes a value has to deal with an empty one itself.
  Setter set;
};

// The field is a template argument, so each instance is a plain function that fits the Setter
// pointer in the table. Repeating a switch changes nothing.
template <bool CaptureOptions::*flag> void turnOn(Reading& reading, const std::string&) {
  reading.options.*flag = true;
}

// A later --profiles replaces the earlier list instead of adding to it. The problem text, not an
// empty list, is what tells failure here, and on failure the list already in place stays.
void setProfiles(Reading& reading, const std::string& value) {
  std::string problem;
  auto names = parseProfiles(value, problem);
  if (!problem.empty())
    reading.fail(problem);
  else
    reading.options.profiles = std::move(names);
}

// When given twice, the last valid value stands: "-d 5 -d 10" records for 10 seconds.
void setDuration(Reading& reading, const std::string& value) {
  reading.durationGiven = true;
  const auto seconds = parseDuration(value);
  if (!seconds)
    reading.fail("invalid duration " + ovk::text::singleQuoted(value) +
                 ": give seconds as a number above 0 and at most 86400, such as 5 or 2.5");
  else
    reading.options.durationSeconds = seconds;
}

// Only the form and range of the number are checked; whether such a process exists is not asked
// here.
void setPid(Reading& reading, const std::string& value) {
  const auto pid = parsePid(value);
  if (!pid)
    reading.fail("invalid --pid " + ovk::text::singleQuoted(value) +
                 ": give the process id of a running program");
  else
    reading.options.pid = pid;
}

// A file or folder name may not be empty; false when it is.
bool named(Reading& reading, const std::string& value, const char* problem) {
  if (value.empty())
    reading.fail(problem);
  // The result lets the caller skip storing an empty name. For --output and --zip an empty field
  // means the default place, so a stored "" would pass for an option that was never given.
  return !value.empty();
}

void setOutput(Reading& reading, const std::string& value) {
  if (named(reading, value, "--output needs a folder name"))
    reading.options.outputDir = value;
}

void setZip(Reading& reading, const std::string& value) {
  reading.zipGiven = true;
  if (named(reading, value, "--zip needs a file name"))
    reading.options.zipPath = value;
}

// Repeats add up in order, unlike --output and --zip, where the last one replaces the others.
void addDirectory(Reading& reading, const std::string& value) {
  if (named(reading, value, "--directory needs a folder name"))
    reading.options.directories.push_back(value);
}

void addEnvironment(Reading& reading, const std::string& value) {
  // Without '=' find returns npos and substr keeps the whole text, so "DISPLAY" and "DISPLAY=:0"
  // both give the name DISPLAY. Only the name is checked; the value is stored with it untouched,
  // further '=' signs included.
  const std::string name = value.substr(0, value.find('='));
  if (!isVariableName(name))
    reading.fail("--env needs a variable's name, such as --env DISPLAY (or NAME=VALUE)");
  else if (name.rfind("LD_", 0) == 0)
    reading.fail("--env " + name + ": the recorded command never gets LD_* variables");
  else
    reading.options.environment.push_back(value);
}

// The checked text is stored as typed, so "dwarf,8192" stays one string and is not split into mode
// and size.
void setCallGraph(Reading& reading, const std::string& value) {
  if (!isCallGraph(value))
    reading.fail("invalid call graph " + ovk::text::singleQuoted(value) +
                 ": give fp, dwarf, dwarf,BYTES (a multiple of 8 from 8 to 65528) or lbr");
  else
    reading.options.callGraph = value;
}

void addTrigger(Reading& reading, const std::string& value) {
  reading.flightOption = true;
  std::string problem;
  // The trigger list itself is handed over, so repeated --trigger options gather in one place; the
  // return value tells failure and `problem` says why.
  if (!parseTrigger(value, reading.options.triggers, problem))
    reading.fail(problem);
}

void setAfter(Reading& reading, const std::string& value) {
  reading.flightOption = true;
  // Shares --duration's number format under a tighter limit: 5000 passes parseDuration, whose
  // limit is a day, and is refused here. Zero is refused too, so the field's 0 can only mean that
  // --after was not given.
  const auto seconds = parseDuration(value);
  if (!seconds || *seconds > 3600)
    reading.fail("invalid --after " + ovk::text::singleQuoted(value) +
                 ": give the seconds to go on recording after a trigger, above 0 and at most 3600");
  else
    reading.options.afterSeconds = *seconds;
}

// 0 is refused because the field uses it for "keep all", which is what leaving the option out
// gives.
void setKeep(Reading& reading, const std::string& value) {
  reading.flightOption = true;
  const auto keep = parseKeep(value);
  if (!keep)
    reading.fail("invalid --keep " + ovk::text::singleQuoted(value) +
                 ": give how many bundles to keep, 1 or more");
  else
    reading.options.keep = *keep;
}

// In the order --help lists them.
constexpr Option kOptions[] = {
    {'p', "profiles", "\"NAMES\"", "recording profiles, separated by blanks (default \"CPU GPU\")",
     setProfiles},
    {'d', "duration", "SECONDS", "how long to record without a command (default 5)", setDuration},
    {0, "pid", "PID",
     "put the running program PID and its children first in the summary and the page (as a "
     "command is), and record until it ends (or for --duration)",
     setPid},
    {'o', "output", "DIR",
     "folder for the results, new or empty; its parent must exist (default "
     "./ovk-capture-DATE-TIME)",
     setOutput},
    {'z', "zip", "FILE",
     "the ZIP to write, a new file ending in .zip (default: the output folder's name plus .zip, "
     "beside it)",
     setZip},
    {0, "no-zip", nullptr, "keep the folder only", turnOn<&CaptureOptions::noZip>},
    {0, "no-page", nullptr, "make no flame-graph page (profile.html)",
     turnOn<&CaptureOptions::noPage>},
    {0, "no-symbols", nullptr, "collect no symbols for other machines (symbols/)",
     turnOn<&CaptureOptions::noSymbols>},
    {0, "until-stopped", nullptr,
     "record until Ctrl-C; the first Ctrl-C stops and keeps the recording (what led up to that "
     "moment), a second one discards it",
     turnOn<&CaptureOptions::untilStopped>},
    {0, "file-mode", nullptr,
     "have the recorder write everything into a file (about 6 GB an hour here) instead of "
     "keeping the most recent part in memory (16 MiB per CPU; the start measures how long that "
     "holds at this recording's rate and says so when the recording may run longer); for a "
     "duration it checks free space first, otherwise the recorder's reserve ends it",
     turnOn<&CaptureOptions::fileMode>},
    {0, "call-graph", "MODE",
     "how the recorder follows call stacks: fp (frame pointers, the default), dwarf[,BYTES] "
     "(follows code built without them, such as the C library, at many times the data: 4096 "
     "bytes of stack a sample by default) or lbr (where the CPU has branch records)",
     setCallGraph},
    {0, "flight", nullptr,
     "a flight recording: records in memory until Ctrl-C and saves a whole bundle (folder and "
     "ZIP) inside the output folder on each trigger: Enter or \"s\" in this terminal, SIGUSR1, "
     "ovk-capture --snapshot from another terminal of the same user, or --trigger",
     turnOn<&CaptureOptions::flight>},
    {0, "trigger", "WHAT",
     "with --flight, an automatic trigger: cpu>90%:3s (the whole machine above 90% for 3 s), "
     "exit:NAME (a program of that name ends), start:NAME (one begins); may be given more than "
     "once",
     addTrigger},
    {0, "after", "SECONDS",
     "with --flight, go on recording this long after a trigger before saving", setAfter},
    {0, "keep", "N", "with --flight, keep only the newest N bundles", setKeep},
    {0, "snapshot", nullptr, "ask your running --flight capture for a bundle now",
     turnOn<&CaptureOptions::snapshotRequest>},
    {0, "elevate", nullptr, "when not running as root, relaunch through pkexec",
     turnOn<&CaptureOptions::elevate>},
    {'C', "directory", "DIR", "work as if started in DIR", addDirectory},
    {'e', "env", "NAME",
     "pass the variable NAME (or NAME=VALUE) to the recorded command; may be given more than "
     "once",
     addEnvironment},
    {'h', "help", nullptr, "show this text and exit", turnOn<&CaptureOptions::help>},
    {0, "version", nullptr, "show the version and exit", turnOn<&CaptureOptions::version>},
};

// `name` as typed: "-x" or "--long", without a value.
const Option* findOption(const std::string& name) {
  for (const Option& option : kOptions) {
    // Exactly two characters are needed, so a value glued to its letter ("-d5") or several letters
    // behind one dash are not found. Rows without a letter hold 0 and are passed over.
    const bool isShort =
        name.size() == 2 && name[0] == '-' && option.shortName != 0 && name[1] == option.shortName;
    // The whole rest after the dashes must equal the long name, so a shortened "--dur" does not
    // match --duration.
    if (isShort ||
        (name.rfind("--", 0) == 0 && name.compare(2, std::string::npos, option.longName) == 0))
      return &option;
  }
  // Null means an unknown option. A pointer that is returned leads into the constant table and
  // stays valid for the whole run.
  return nullptr;
}

// What the user types, as --help shows it: "-d, --duration SECONDS".
std::string termOf(const Option& option) {
  // The four blanks take the place of "-d, ", so long names line up whether or not a row has a
  // letter.
  std::string term = option.shortName ? std::string{'-', option.shortName, ',', ' '} : "    ";
  term += std::string("--") + option.longName;
  if (option.argument)
    term += std::string(" ") + option.argument;
  return term;
}

// Everything after "--" is the command to record.
void readCommand(const std::vector<std::string>& arguments, std::size_t separator,
                 Reading& reading) {
  CaptureOptions& options = reading.options;
  // `separator` equals the size when there was no "--"; command and commandIndex then keep their
  // empty defaults, and that is no error.
  if (separator >= arguments.size())
    return;
  // For {"-p", "CPU", "--", "ls", "-l"} the separator is 2, so commandIndex is 3 and the command
  // is {"ls", "-l"}. A second "--" further on would belong to the command.
  options.commandIndex = separator + 1;
  options.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(separator) + 1,
                         arguments.end());
  // The relaunch appends its switch after everything, so after a command
  // too; it is told apart from a command's own last "/Start" by the one
  // that relaunchArguments puts among the options.
  if (options.relaunched && !options.command.empty() && options.command.back() == kRelaunchSwitch)
    options.command.pop_back();
  // Tested after the relaunch switch is dropped, so {"/Start", "--", "/Start"} counts as having no
  // command as well.
  if (options.command.empty())
    reading.fail("-- must be followed by the command to record");
}

// The rules between options, once all are read.
void checkCombinations(Reading& reading) {
  // Several rules can be broken at once, and the order of the tests then picks the message: "-d 5
  // --until-stopped -- ls" gets the one about --duration and a command.
  CaptureOptions& options = reading.options;
  const bool command = !options.command.empty();
  if (reading.durationGiven && command)
    reading.fail("--duration cannot be combined with a command: the recording lasts as long as "
                 "the command runs");
  if (options.pid && command)
    reading.fail("--pid cannot be combined with a command: give one program to put first");
  // --pid is absent from this test and the next, so it may go with --until-stopped or --flight.
  if (options.untilStopped && (reading.durationGiven || command))
    reading.fail("--until-stopped records until Ctrl-C: it takes neither --duration nor a command");
  if (options.flight &&
      (reading.durationGiven || command || options.untilStopped || options.fileMode))
    reading.fail("--flight records in memory until Ctrl-C: it takes no --duration, command, "
                 "--until-stopped or --file-mode");
  // One flag serves all three options, hence one message that names them together.
  if (reading.flightOption && !options.flight)
    reading.fail("--trigger, --after and --keep go with --flight");
  if (options.flight && reading.zipGiven)
    reading.fail("--flight makes one ZIP per bundle, beside its folder: it takes no --zip");
  // Counts the raw arguments, not the options recognised, so a second --snapshot, a -C with its
  // folder or the relaunch switch is refused too.
  if (options.snapshotRequest && options.arguments.size() != 1)
    reading.fail(
        "--snapshot asks your running flight capture for a snapshot: it takes nothing else");
  if (reading.zipGiven && options.noZip)
    reading.fail("--zip and --no-zip cannot be combined");
}

} // namespace

ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  CaptureOptions& options = parsed.options;
  // Stored before anything is read: the --snapshot rule counts these arguments, and commandIndex
  // is a position in them.
  options.arguments = arguments;
  Reading reading{options};
  // Declared outside the loop because its final value tells readCommand where "--" stands, or that
  // there is none.
  std::size_t i = 0;
  for (; i < arguments.size() && arguments[i] != "--"; ++i) {
    const std::string& argument = arguments[i];
    if (argument == kRelaunchSwitch) {
      options.relaunched = true;
      continue;
    }
    // An empty argument is caught first, so looking at its first character is valid. Reading goes
    // on after the failure, so a later --help still counts.
    if (argument.empty() || argument[0] != '-') {
      reading.fail("unexpected argument " + ovk::text::singleQuoted(argument) +
                   " (put the command to record after --, as in: ovk-capture -- " + argument + ")");
      continue;
    }
    std::string name = argument;
    std::optional<std::string> value;
    const auto equals = argument.find('=');
    // Only long options are split, and at the first '=': "--env=A=B" gives "--env" and "A=B".
    // "-d=5" stays whole and ends up as an unknown option.
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const Option* option = findOption(name);
    // A switch takes no value, so "--no-zip=1" is no option of ours.
    if (!option || (!option->argument && value)) {
      reading.fail("unknown option " + ovk::text::singleQuoted(name));
      continue;
    }
    // "--output=" has a value, an empty one, so it does not swallow the next argument.
    if (option->argument && !value) {
      if (i + 1 >= arguments.size()) {
        reading.fail("option " + ovk::text::singleQuoted(name) + " needs a value");
        continue;
      }
      // The next argument is taken whatever it looks like, and the index moves past it. "-d -5"
      // hands "-5" to the setter, which refuses it, and in "-o --" the dashes are the folder's
      // name and do not begin a command.
      value = arguments[++i];
    }
    option->set(reading, value.value_or(std::string()));
  }
  // The order matters: readCommand needs to know whether the relaunch switch was seen in the loop,
  // and checkCombinations needs the command.
  readCommand(arguments, i, reading);
  checkCombinations(reading);
  // Filled in only when nothing else decides how long to record, so durationSeconds stays empty
  // for a command, --until-stopped, --flight, or a --pid without --duration.
  if (options.command.empty() && !options.pid && !options.durationSeconds &&
      !options.untilStopped && !options.flight)
    options.durationSeconds = kDefaultDurationSeconds;
  if (!options.help && !options.version)
    parsed.error = reading.error;
  // The options are returned even with an error set, holding whatever was read; a caller should
  // look at `error` before using them.
  return parsed;
}

std::string usageText() {
  // The terms are gathered before any text is wrapped, because the column depends on the widest
  // one. That is 22 characters now ("-d, --duration SECONDS"), which puts the texts at column 26
  // and leaves them 53 of the 79 characters.
  std::vector<HelpItem> items;
  std::size_t widest = 0;
  for (const Option& option : kOptions) {
    items.push_back({termOf(option), option.help});
    widest = std::max(widest, items.back().term.size());
  }
  // Two blanks before the terms and two after the widest.
  const std::size_t column = 2 + widest + 2;
  // Only the option list is wrapped by code. The text around it is written out as it stands, so
  // its line breaks are kept by hand, and the exit statuses in it must be changed together with
  // CaptureExitCodes.h.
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
)" + helpList(items, column, kHelpWidth) +
         R"(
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
