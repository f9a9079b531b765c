/*
 * Turns the record of the running recording into lines of text and back, and replaces or removes
 * the file that holds it. storeState serialises the whole state and swaps it in by rename;
 * loadState reads the file and hands it to parseState, which passes each line through unescape and
 * takeLine into one RecordingState. Writer and reader each have their own list of keys, so a key
 * added to serializeState must also be known to takeLine or takeNumber, or the next load refuses
 * the file. Nothing here takes the lock: callers must hold it, since storeState uses one fixed
 * temporary name.
 */
#include "state/RecordingState.h"

#include "io/DescriptorIo.h"
#include "io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>

namespace ovk::recorder {

namespace {

constexpr std::string_view kStateFile = "recording";
constexpr std::string_view kStateTemporary = "recording.new";
// Compared whole with the first line, before any key is looked at.
constexpr std::string_view kVersionLine = "ovk-recorder-state=1";

// Read in both directions, by phaseName and by takeLine: a phase missing here would be stored as
// "?" and refused on the next load.
constexpr std::array<std::pair<Phase, std::string_view>, 4> kPhases{{
    {Phase::Starting, "starting"},
    {Phase::Recording, "recording"},
    {Phase::Stopping, "stopping"},
    {Phase::Cancelling, "cancelling"},
}};

// Percent-escapes exactly what could break the line structure.
std::string escape(std::string_view value) {
  // "a%b" followed by a line break becomes "a%25b%0A". The percent sign is escaped too, so that
  // unescape can take each one it meets as the start of an escape.
  std::string out;
  for (const char c : value) {
    if (c == '%' || c == '\n' || c == '\r' || c == '\0') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Takes capitals only, as escape writes them; -1 makes unescape refuse the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must be there: in "a%2" the sign is at 1 and the size is 3, so 1 + 2 >= 3
    // refuses it, while "a%25" passes.
    if (i + 2 >= value.size())
      return std::nullopt;
    const int high = hexDigit(value[i + 1]);
    const int low = hexDigit(value[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

template <typename Number> bool parseNumber(std::string_view text, Number& out) {
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, out);
  // Text after the digits, as in "12x", and numbers too large for the type are refused. `out` may
  // already hold the 12 by then, so callers must drop it on false.
  return result.ec == std::errc() && result.ptr == end && !text.empty();
}

// Only the value is escaped: a key must itself be free of '=' and line breaks.
void line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(escape(value)).append("\n");
}

// "NUMBER TAKEN-AT DUMPED-NS /absolute/report path".
std::optional<SnapshotRecord> parseSnapshot(std::string_view text) {
  SnapshotRecord snapshot;
  std::string_view fields[3];
  // Splits at the first three spaces only, so the path may hold spaces: "2 500 900 /tmp/my report"
  // gives 2, 500, 900 and "/tmp/my report".
  for (auto& field : fields) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos)
      return std::nullopt;
    field = text.substr(0, space);
    text.remove_prefix(space + 1);
  }
  if (!parseNumber(fields[0], snapshot.number) || !parseNumber(fields[1], snapshot.takenAt) ||
      !parseNumber(fields[2], snapshot.dumpedNs) || text.empty() || text[0] != '/')
    return std::nullopt;
  snapshot.reportPath = std::string(text);
  return snapshot;
}

} // namespace

std::int64_t ringsFilledSinceNs(const RecordingState& state) {
  // Takes the last element for the newest, so snapshots must be appended in the order they were
  // taken; parseState keeps the file's order.
  return state.snapshots.empty() ? state.activeSinceNs : state.snapshots.back().dumpedNs;
}

std::string_view phaseName(Phase phase) {
  for (const auto& [p, name] : kPhases)
    if (p == phase)
      return name;
  return "?";
}

bool isRecordingId(std::string_view name) {
  // Four characters of prefix and six more. As no '/' or '.' passes, such a name cannot lead out
  // of the folder it is looked up in.
  if (name.size() != 10 || name.substr(0, 4) != "rec-")
    return false;
  for (const char c : name.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

std::string serializeState(const RecordingState& state) {
  std::string out(kVersionLine);
  out += '\n';
  line(out, "phase", phaseName(state.phase));
  line(out, "perf-pid", std::to_string(state.perf.pid));
  line(out, "perf-start-ticks", std::to_string(state.perf.startTicks));
  line(out, "boot-id", state.perf.bootId);
  line(out, "recording", state.recordingId);
  line(out, "started-at", std::to_string(state.startedAt));
  line(out, "active-since-ns", std::to_string(state.activeSinceNs));
  line(out, "mode", modeName(state.mode));
  line(out, "ring-bytes", std::to_string(state.ringBytes));
  line(out, "cpus", std::to_string(state.cpus));
  line(out, "ends-at", std::to_string(state.endsAt));
  line(out, "reserve-bytes", std::to_string(state.reserveBytes));
  // Left out when false, as are the zero counts below: an absent key leaves the field's default on
  // reading.
  if (state.flight)
    line(out, "flight", "1");
  line(out, "call-graph", state.callGraph);
  if (state.measuredRate != 0) {
    line(out, "measured-rate", std::to_string(state.measuredRate));
    line(out, "measured-over-ms", std::to_string(state.measuredOverMs));
  }
  if (state.snapshotCount != 0)
    line(out, "snapshot-count", std::to_string(state.snapshotCount));
  // The reader refuses more than kSnapshotsKept of these lines, so the oldest must have been
  // dropped before the state is stored.
  for (const auto& snapshot : state.snapshots)
    line(out, "snapshot",
         std::to_string(snapshot.number) + " " + std::to_string(snapshot.takenAt) + " " +
             std::to_string(snapshot.dumpedNs) + " " + snapshot.reportPath);
  for (const auto& profile : state.profiles)
    line(out, "profile", profile);
  for (const auto& description : state.descriptions)
    line(out, "records", description);
  for (const auto& note : state.notes)
    line(out, "note", note);
  for (const auto& file : state.temporaryFiles)
    line(out, "temporary", file);
  return out;
}

namespace {

// The lines a state file must hold.
struct Required {
  // Set by takeLine and checked by parseState at the end. Other keys may be absent and then keep
  // their defaults.
  bool phase = false, pid = false, ticks = false, id = false;
};

// The keys whose value is a plain number: whether `value` is one, or nothing
// for any other key.
std::optional<bool> takeNumber(std::string_view key, const std::string& value,
                               RecordingState& state) {
  if (key == "started-at")
    return parseNumber(value, state.startedAt);
  if (key == "active-since-ns")
    return parseNumber(value, state.activeSinceNs);
  if (key == "ring-bytes")
    return parseNumber(value, state.ringBytes);
  // The field's type sets the range: 4294967296 does not fit the 32-bit count and is refused.
  if (key == "cpus")
    return parseNumber(value, state.cpus);
  if (key == "ends-at")
    return parseNumber(value, state.endsAt);
  if (key == "reserve-bytes")
    return parseNumber(value, state.reserveBytes);
  if (key == "snapshot-count")
    return parseNumber(value, state.snapshotCount);
  if (key == "measured-rate")
    return parseNumber(value, state.measuredRate);
  if (key == "measured-over-ms")
    return parseNumber(value, state.measuredOverMs);
  return std::nullopt;
}

// Takes one "key=value" line into `state`. False for an unknown key or a
// value the key does not allow.
bool takeLine(std::string_view key, const std::string& value, RecordingState& state,
              Required& seen) {
  // Asks whether there is an answer, not what it is: a bad number returns false here instead of
  // falling through to the other keys.
  if (const auto number = takeNumber(key, value, state))
    return *number;
  if (key == "phase") {
    for (const auto& [phase, name] : kPhases)
      if (value == name) {
        state.phase = phase;
        seen.phase = true;
        return true;
      }
    return false;
  }
  // A pid of 0 or below is refused because kill() would take it for a process group.
  if (key == "perf-pid")
    return seen.pid = parseNumber(value, state.perf.pid) && state.perf.pid > 0;
  if (key == "perf-start-ticks")
    return seen.ticks = parseNumber(value, state.perf.startTicks);
  if (key == "boot-id") {
    state.perf.bootId = value;
    return true;
  }
  if (key == "recording") {
    if (!(seen.id = isRecordingId(value)))
      return false;
    state.recordingId = value;
    return true;
  }
  if (key == "mode") {
    // An unknown word is set to Memory for the moment, but the return below refuses the line and
    // parseState then drops the whole state.
    state.mode =
        value == modeName(RecordingMode::File) ? RecordingMode::File : RecordingMode::Memory;
    return value == modeName(RecordingMode::Memory) || value == modeName(RecordingMode::File);
  }
  if (key == "call-graph") {
    state.callGraph = value;
    return parseCallGraph(value).has_value();
  }
  // Only "1" is accepted; a "0" counts as a bad line, since the writer leaves the key out instead.
  if (key == "flight")
    return state.flight = value == "1";
  if (key == "snapshot") {
    const auto snapshot = parseSnapshot(value);
    if (!snapshot || state.snapshots.size() >= kSnapshotsKept)
      return false;
    state.snapshots.push_back(*snapshot);
    return true;
  }
  if (key == "profile") {
    state.profiles.push_back(value);
    return true;
  }
  if (key == "records") {
    state.descriptions.push_back(value);
    return true;
  }
  if (key == "note") {
    state.notes.push_back(value);
    return true;
  }
  if (key == "temporary") {
    // Only absolute paths: a relative one would be taken from whatever
    // folder a later command runs in.
    if (value.empty() || value[0] != '/')
      return false;
    state.temporaryFiles.push_back(value);
    return true;
  }
  return false;
}

} // namespace

std::optional<RecordingState> parseState(std::string_view text, std::string& error) {
  RecordingState state;
  Required seen;
  bool sawVersion = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Every line written ends in a line break, so a last line without one means a file cut short.
    if (end == std::string_view::npos) {
      error = "the state file ends in the middle of a line";
      return std::nullopt;
    }
    const std::string_view row = text.substr(at, end - at);
    at = end + 1;
    if (!sawVersion) {
      if (row != kVersionLine) {
        error = "the state file was not written by this version of ovk-recorder";
        return std::nullopt;
      }
      sawVersion = true;
      continue;
    }
    // The first '=' divides the line, so a value may hold more of them: "note=a=b" is the note
    // "a=b".
    const std::size_t equals = row.find('=');
    if (equals == std::string_view::npos) {
      error = "the state file holds a line without '='";
      return std::nullopt;
    }
    const std::string_view key = row.substr(0, equals);
    const auto value = unescape(row.substr(equals + 1));
    if (!value) {
      error = "the state file holds a badly escaped value";
      return std::nullopt;
    }
    if (!takeLine(key, *value, state, seen)) {
      error = "the state file holds a bad '" + std::string(key) + "' line";
      return std::nullopt;
    }
  }
  // An empty file ends here as well, since the loop never ran.
  if (!sawVersion || !seen.phase || !seen.pid || !seen.ticks || !seen.id) {
    error = "the state file is incomplete";
    return std::nullopt;
  }
  return state;
}

std::optional<RecordingState> loadState(int directoryFd, bool& present, std::string& error) {
  present = false;
  const io::UniqueFd fd(
      ::openat(directoryFd, std::string(kStateFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // No file is the normal idle case: `present` stays false and `error` is untouched. Any other
    // failure, such as ELOOP for a symlink, counts as a state that is there but unreadable, so
    // callers must look at `present` to tell the two apart.
    if (errno == ENOENT)
      return std::nullopt;
    present = true;
    error = std::string("cannot read the state file: ") + std::strerror(errno);
    return std::nullopt;
  }
  present = true;
  std::string text;
  if (!io::readAll(fd.get(), text, 1u << 20)) {
    error = errno == EFBIG ? "the state file is far too large"
                           : std::string("cannot read the state file: ") + std::strerror(errno);
    return std::nullopt;
  }
  return parseState(text, error);
}

bool storeState(int directoryFd, const RecordingState& state, std::string& error) {
  const std::string text = serializeState(state);
  // A write that died midway leaves this file behind, and O_EXCL would fail on it, hence the
  // unlink first. The current state file stays whole until the rename.
  const std::string temporary(kStateTemporary);
  ::unlinkat(directoryFd, temporary.c_str(), 0);
  io::UniqueFd fd(::openat(directoryFd, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = std::string("cannot write the state file: ") + std::strerror(errno);
    return false;
  }
  if (!io::writeAll(fd.get(), text)) {
    // Put into words before the close and the unlink, which may change errno.
    error = std::string("cannot write the state file: ") + std::strerror(errno);
    fd.reset();
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    return false;
  }
  fd.reset();
  // A state lost in a crash of the machine names a perf that did not survive
  // it either: readers need atomicity, not durability, so no fsync.
  if (::renameat(directoryFd, temporary.c_str(), directoryFd, std::string(kStateFile).c_str()) !=
      0) {
    error = std::string("cannot write the state file: ") + std::strerror(errno);
    ::unlinkat(directoryFd, temporary.c_str(), 0);
    return false;
  }
  return true;
}

// Also clears a temporary file left by a write that died. Failures are not reported, so a missing
// file is no error.
void removeState(int directoryFd) {
  ::unlinkat(directoryFd, std::string(kStateFile).c_str(), 0);
  ::unlinkat(directoryFd, std::string(kStateTemporary).c_str(), 0);
}

} // namespace ovk::recorder
