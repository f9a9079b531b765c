/*
 * Turns the recorder's command line into one typed request, or into an error text, and builds the
 * text of -help. parseArguments picks a parser by the first argument alone and hands it the whole
 * list, so each parser finds its command at index 0 and relies on the list not being empty. A
 * parser either returns its request with an empty error or goes through fail. Nothing here acts on
 * a request. The limits and defaults named in messages and help come from the same constants the
 * checks use.
 */
#include "cli/RecorderGrammar.h"

#include "cli/RecorderExitCodes.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>

namespace ovk::recorder {

namespace {

// What the stop command holds until the host names an output folder. Taken
// as a path it would drop a file of that name into whatever folder the host
// runs in, so it is refused instead, and the recording goes on.
constexpr std::string_view kUnfilledPlaceholder = "{OutputFileName}";

// The result needs some request beside the error, so HelpRequest fills the place. A caller has to
// look at the error before it uses the request.
ParsedArguments fail(std::string error) {
  return {HelpRequest{}, std::move(error)};
}

// A whole decimal number from `low` to `high`; nothing for anything else.
std::optional<std::uint64_t> boundedNumber(const std::string& text, std::uint64_t low,
                                           std::uint64_t high) {
  std::uint64_t value = 0;
  // Twelve digits stay below 10^12, so the loop cannot overflow 64 bits and needs no check at each
  // step.
  if (text.empty() || text.size() > 12)
    return std::nullopt;
  for (const char c : text) {
    // Signs, spaces and prefixes are refused along with letters: "+5", " 5" and "0x10" all give
    // nothing, while "0064" is read as 64.
    if (c < '0' || c > '9')
      return std::nullopt;
    // For "64" the value goes 0, 6, then 6 * 10 + 4 = 64.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value < low || value > high)
    return std::nullopt;
  return value;
}

bool isPowerOfTwo(std::uint64_t value) {
  // A power of two has one bit set, which value - 1 clears: 64 & 63 is 0, but 96 & 95 is 64. Zero
  // would pass the mask, so it is ruled out separately.
  return value != 0 && (value & (value - 1)) == 0;
}

// Reads the -start NAME pairs and then the options in any order. Options that take a value look at
// the next argument and step over it with an extra ++i. A repeated option overwrites its earlier
// value, and conflicts between options are judged only after the loop.
ParsedArguments parseStart(const std::vector<std::string>& arguments) {
  StartRequest start;
  // The options carry defaults, so their values cannot show whether the user gave a size or a
  // reserve; these flags remember it for the checks at the end.
  bool sawOption = false, sawBufferSize = false, sawReserve = false;
  // Begins at 0, not 1, because the first argument is itself a -start that belongs to a pair.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Checked before each use of arguments[i + 1], which would otherwise run past the end when an
    // option comes last.
    const bool hasValue = i + 1 < arguments.size();
    if (option == "-start") {
      // Once an option has been seen, a further -start is refused: "-start CPU -filemode -start
      // GPU" fails at the second -start.
      if (sawOption)
        return fail("-start NAME must come before -filemode, -buffersize, -lifetime, -reserve and "
                    "-flight");
      if (!hasValue || arguments[i + 1].empty())
        return fail("-start needs a profile name (known profiles: " + knownProfileNames() + ")");
      // The index moves onto the name here, so the error below quotes the name and not "-start".
      // The name is not tested for a dash: in "-start -filemode", "-filemode" is looked up as a
      // profile.
      const auto profile = profileFromName(arguments[++i]);
      if (!profile)
        return fail("unknown profile '" + arguments[i] +
                    "' (known profiles: " + knownProfileNames() + ")");
      // A profile named twice is kept once, at its first place, without an error.
      if (std::find(start.profiles.begin(), start.profiles.end(), *profile) == start.profiles.end())
        start.profiles.push_back(*profile);
      continue;
    }
    // Set for whatever is not -start, before it is known to be a valid option; an unknown one ends
    // the parse anyway.
    sawOption = true;
    if (option == "-filemode") {
      start.options.mode = RecordingMode::File;
    } else if (option == "-flight") {
      start.options.flight = true;
    } else if (option == "-callgraph") {
      // A missing value and a malformed one both leave this empty and get the same message.
      const auto callGraph = hasValue ? parseCallGraph(arguments[i + 1]) : std::nullopt;
      if (!callGraph)
        return fail("-callgraph needs fp, dwarf, dwarf,BYTES (a multiple of 8 from " +
                    std::to_string(kMinDwarfStackBytes) + " to " +
                    std::to_string(kMaxDwarfStackBytes) + ") or lbr");
      start.options.callGraph = *callGraph;
      ++i;
    } else if (option == "-buffersize") {
      const auto mib = hasValue ? boundedNumber(arguments[i + 1], 1, kMaxRingMiB) : std::nullopt;
      // The range check alone would let 96 through; the ring size must also be a power of two.
      if (!mib || !isPowerOfTwo(*mib))
        return fail("-buffersize needs the ring per CPU in MiB, a power of two from 1 to " +
                    std::to_string(kMaxRingMiB));
      start.options.ringMiB = static_cast<std::uint32_t>(*mib);
      sawBufferSize = true;
      ++i;
    } else if (option == "-lifetime") {
      const auto seconds =
          hasValue ? boundedNumber(arguments[i + 1], 1, kMaxLifetimeSeconds) : std::nullopt;
      if (!seconds)
        return fail("-lifetime needs the most seconds the recording may last, from 1 to " +
                    std::to_string(kMaxLifetimeSeconds));
      start.options.lifetimeSeconds = static_cast<std::int64_t>(*seconds);
      ++i;
    } else if (option == "-reserve") {
      // Without a reserve nothing would end a file-mode recording that fills
      // its disk.
      const auto mib = hasValue ? boundedNumber(arguments[i + 1], 1, 1u << 30) : std::nullopt;
      // The upper bound of 2^30 MiB is 2^50 bytes, so the reserve still fits 64 bits once it is
      // turned into bytes.
      if (!mib)
        return fail("-reserve needs the free space to leave, in MiB, at least 1");
      start.options.reserveMiB = *mib;
      sawReserve = true;
      ++i;
    } else {
      // A bare word lands here too: in "-start CPU GPU" the "GPU" is refused, since each profile
      // needs its own -start.
      return fail("unexpected argument '" + option +
                  "': only -start NAME pairs, then -filemode, -buffersize MIB, -lifetime SECONDS, "
                  "-reserve MIB, -flight or -callgraph MODE may follow -start");
    }
  }
  // These checks wait for the end of the loop because -filemode may come before or after the
  // option it conflicts with.
  if (start.options.mode == RecordingMode::File && sawBufferSize)
    return fail("-buffersize sizes memory mode's rings; -filemode records into a file");
  if (start.options.mode == RecordingMode::File && start.options.flight)
    return fail("-flight keeps recording in memory mode's rings; -filemode records into a file");
  if (start.options.mode == RecordingMode::Memory && sawReserve)
    return fail("-reserve bounds -filemode; memory mode writes nothing until the stop");
  return {std::move(start), {}};
}

// -stop and -snapshot: a report path, then perhaps -skipPdbGen.
template <typename Report> ParsedArguments parseReport(const std::vector<std::string>& arguments) {
  // The same parser serves both commands, so its messages quote whichever one was typed.
  const std::string& command = arguments[0];
  // A forgotten path would make "-stop -skipPdbGen" write a report named after the option, so that
  // word is not taken as a path.
  if (arguments.size() < 2 || arguments[1].empty() || arguments[1] == "-skipPdbGen")
    return fail(command + " needs the path of the report file");
  if (arguments[1] == kUnfilledPlaceholder)
    return fail("the report path is the unfilled placeholder " + std::string(kUnfilledPlaceholder) +
                ": the host never named an output folder; the recording goes on");
  Report report{arguments[1], false};
  // The third argument is judged before the count, so the message names the first argument that
  // does not belong.
  if (arguments.size() >= 3) {
    if (arguments[2] != "-skipPdbGen")
      return fail("unexpected argument '" + arguments[2] + "' after " + command +
                  " PATH (only -skipPdbGen may follow)");
    report.skipSymbols = true;
  }
  if (arguments.size() > 3)
    return fail("unexpected argument '" + arguments[3] + "' after -skipPdbGen");
  return {std::move(report), {}};
}

// Only the recorder writes this command line, so it is checked for shape,
// not explained.
ParsedArguments parseWarden(const std::vector<std::string>& arguments) {
  // The command itself and its five values, each at a fixed position.
  if (arguments.size() != 6)
    return fail("-warden is internal to the recorder");
  // Unlike boundedNumber this takes numbers of more than 12 digits, up to INT64_MAX, which keeps
  // the casts to int64_t below from turning negative. from_chars skips no spaces and takes no sign
  // for an unsigned value, and `last != end` refuses trailing text such as "12x".
  const auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end || value > INT64_MAX)
      return std::nullopt;
    return value;
  };
  const auto pid = number(arguments[1]);
  const auto ticks = number(arguments[2]);
  const auto endsAt = number(arguments[4]);
  const auto reserve = number(arguments[5]);
  // Only the pid must not be zero; the ticks, the end time and the reserve may be.
  if (!pid || *pid == 0 || !ticks || arguments[3].empty() || !endsAt || !reserve)
    return fail("-warden is internal to the recorder");
  return {WardenRequest{static_cast<std::int64_t>(*pid), *ticks, arguments[3],
                        static_cast<std::int64_t>(*endsAt), *reserve},
          {}};
}

// Accepts either one path or the word -archive, which gives a request with an empty path and its
// flag set.
ParsedArguments parseCollectSymbols(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 || arguments[1].empty())
    return fail("-collect-symbols is internal to the recorder");
  if (arguments[1] == "-archive")
    return {CollectSymbolsRequest{{}, true}, {}};
  // Has to follow the -archive test, since that word starts with a dash as well. Reading the first
  // character is fine because an empty argument was refused above.
  if (arguments[1][0] == '-')
    return fail("-collect-symbols is internal to the recorder");
  return {CollectSymbolsRequest{arguments[1], false}, {}};
}

// For commands that take nothing more: the request type is the whole answer, and the first surplus
// argument is the one reported.
template <typename Alone> ParsedArguments parseAlone(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1)
    return fail("unexpected argument '" + arguments[1] + "' after " + arguments[0]);
  return {Alone{}, {}};
}

} // namespace

// Names are matched exactly, case included, and only in first place: "-filemode -start CPU" fails
// as the unknown command '-filemode'.
ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
  // Keeps the reads of arguments[0] here and in the parsers within the list.
  if (arguments.empty())
    return fail("no command given (try -help)");
  const std::string& command = arguments[0];
  if (command == "-start")
    return parseStart(arguments);
  if (command == "-stop")
    return parseReport<StopRequest>(arguments);
  if (command == "-snapshot")
    return parseReport<SnapshotRequest>(arguments);
  if (command == "-cancel")
    return parseAlone<CancelRequest>(arguments);
  if (command == "-status")
    return parseAlone<StatusRequest>(arguments);
  if (command == "-help")
    return parseAlone<HelpRequest>(arguments);
  if (command == "-warden")
    return parseWarden(arguments);
  if (command == "-collect-symbols")
    return parseCollectSymbols(arguments);
  return fail("unknown command '" + command + "' (try -help)");
}

namespace {

// -help's paragraph on the profiles (Profiles.h).
std::string profilesText() {
  // The rate comes from the constant, so the help follows when it changes.
  const std::string rate = std::to_string(kCpuSampleRate);
  return "Profiles (names in any case):\n"
         "  CPU     every CPU sampled " +
         rate +
         " times a second with call stacks (the\n"
         "          hardware cycle counter, or the software cpu-clock where there is none)\n"
         "  GPU     the kernel's GPU/DRM tracepoints, where it has any\n"
         "  DiskIO  the block layer's request issue and completion tracepoints\n"
         "  OffCPU  context switches with the call stack of the thread that waits, and\n"
         "          wake-ups (who woke whom); much more data than CPU on a busy machine\n";
}

// -help's exit codes, one per outcome (RecorderExitCodes.h).
std::string exitCodesText() {
  // The numbers are taken from the enum but the descriptions are written out by hand, so a new or
  // changed exit code needs its line edited here.
  return "Exit codes:\n"
         "  " +
         std::to_string(kExitOk) +
         "  done (-status: a recording is in progress)\n"
         "  " +
         std::to_string(kExitFailed) +
         "  failed (see the message)\n"
         "  " +
         std::to_string(kExitUsage) +
         "  bad arguments\n"
         "  " +
         std::to_string(kExitAlreadyRecording) +
         "  a recording is already in progress\n"
         "  " +
         std::to_string(kExitNotRecording) +
         "  no recording is in progress\n"
         "  " +
         std::to_string(kExitPerfMissing) +
         "  perf is not installed (install linux-perf)\n"
         "  " +
         std::to_string(kExitNotPermitted) +
         "  not permitted to record every CPU (run elevated, or lower\n"
         "     kernel.perf_event_paranoid)\n"
         "  " +
         std::to_string(kExitPerfEnded) +
         "  perf ended before the stop (on its own, or at the recording's\n"
         "     lifetime or free-space reserve): the recording was lost, or the\n"
         "     report holds only what came before\n";
}

} // namespace

std::string usageText() {
  // Line breaks and indentation are set by hand around the inserted numbers; a constant with many
  // more digits makes its line longer, as nothing wraps the text again.
  return "Usage: ovk-recorder -start NAME [-start NAME]... [-filemode] [-buffersize MIB]\n"
         "                          [-lifetime SECONDS] [-reserve MIB] [-flight]\n"
         "                          [-callgraph fp|dwarf[,BYTES]|lbr]\n"
         "       ovk-recorder -stop PATH [-skipPdbGen]\n"
         "       ovk-recorder -snapshot PATH [-skipPdbGen]\n"
         "       ovk-recorder -cancel | -status | -help\n"
         "\n"
         "Records every CPU of this machine with Linux perf, one recording at a time.\n"
         "\n"
         "  -start NAME     begin a recording with the named profiles; returns once\n"
         "                  perf is recording, and leaves it running in the background\n"
         "  -buffersize MIB memory mode (the default): perf keeps the most recent part of\n"
         "                  the recording in a ring of MIB per CPU (a power of two; " +
         std::to_string(kDefaultRingMiB) +
         " by\n"
         "                  default), written out only at the stop\n"
         "  -filemode       write everything perf records into a file instead; it stops\n"
         "                  by itself when the disk's free space falls below -reserve MIB\n"
         "                  (" +
         std::to_string(kDefaultReserveMiB) +
         " by default)\n"
         "  -lifetime SECONDS  a recording nobody stops ends by itself after this long\n"
         "                  (" +
         std::to_string(kDefaultLifetimeSeconds) +
         " s by default); -stop then places what it holds\n"
         "  -stop PATH      end the recording and write perf's data to PATH (read it\n"
         "                  with: perf report -i PATH), with side notes in PATH.notes.txt\n"
         "                  and the symbols needed on another machine in PATH.tar.bz2\n"
         "  -skipPdbGen     with -stop or -snapshot: leave out the symbol archive\n"
         "  -flight         a flight recording: memory mode that runs until its lifetime,\n"
         "                  saved as often as wanted with -snapshot\n"
         "  -snapshot PATH  a -flight recording: write what the rings hold now to PATH,\n"
         "                  as -stop does, while recording goes on; a snapshot empties\n"
         "                  the rings, so it reaches back at most to the previous one\n"
         "  -callgraph MODE how perf follows call stacks: fp, frame pointers (the\n"
         "                  default, cheap; stacks stop in code built without them),\n"
         "                  dwarf[,BYTES], a copy of BYTES of each sample's stack (" +
         std::to_string(kDefaultDwarfStackBytes) +
         "\n"
         "                  by default) unwound when read: follows any code with unwind\n"
         "                  tables, at many times the data, or lbr, the CPU's last branch\n"
         "                  records, where it has them\n"
         "  -cancel         end the recording and discard it\n"
         "  -status         tell whether a recording is in progress, and list a flight\n"
         "                  recording's snapshots\n"
         "\n" +
         profilesText() + "\n" + exitCodesText();
}

} // namespace ovk::recorder
