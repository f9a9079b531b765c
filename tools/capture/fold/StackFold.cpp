#include "fold/StackFold.h"

#include "fold/PerfScriptText.h"
#include "text/Trimmed.h"

#include <algorithm>

namespace ovk::capture {
using namespace perfscript;
using ovk::text::trimmed;
namespace {

constexpr std::uint32_t kNoNode = 0xffffffffu;

} // namespace

std::vector<std::string> perfScriptArguments(const std::string& report, bool noInline) {
  std::vector<std::string> arguments{"script",
                                     "--input",
                                     report,
                                     "--force",
                                     "--ns",
                                     "--fields",
                                     "comm,pid,tid,time,period,event,trace,ip,sym,dso",
                                     "--show-task-events"};
  if (noInline)
    arguments.push_back("--no-inline");
  return arguments;
}

StackFold::StackFold(std::uint64_t timeSlice) : timeSlice_(timeSlice == 0 ? 1 : timeSlice) {}

void StackFold::feed(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(text);
      return;
    }
    if (partial_.empty()) {
      line(text.substr(0, end));
    } else {
      partial_.append(text.substr(0, end));
      line(partial_);
      partial_.clear();
    }
    text.remove_prefix(end + 1);
  }
}

void StackFold::finish() {
  if (!partial_.empty()) {
    const std::string last = std::move(partial_);
    partial_.clear();
    line(last);
  }
  close();
}

void StackFold::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r')
    text.remove_suffix(1);
  // perf indents every frame with a tab; a header line never starts with one.
  if (!text.empty() && text.front() == '\t') {
    if (record_.open)
      frameLine(text);
    else
      ++skipped_;
    return;
  }
  if (trimmed(text).empty()) {
    close();
    return;
  }
  // A record without frames is followed directly by the next header.
  close();
  if (!header(text))
    ++skipped_;
}

// "comm pid/tid time: event: trace". The name may hold spaces (and comes
// first), so the record is found from the first "pid/tid time:" pair.
bool StackFold::header(std::string_view text) {
  // The name is at most 15 bytes, so the pair is among the first words.
  const auto parts = tokens(text, 20);
  for (std::size_t k = 0; k + 2 < parts.size(); ++k) {
    const std::string_view ids = parts[k].text;
    const auto slash = ids.find('/');
    std::int64_t pid = 0;
    std::int64_t tid = 0;
    std::uint64_t time = 0;
    if (slash == std::string_view::npos || !parseId(ids.substr(0, slash), pid) ||
        !parseId(ids.substr(slash + 1), tid) || !parseTime(parts[k + 1].text, time))
      continue;
    std::size_t at = k + 2;
    if (parts[at].text.rfind("PERF_RECORD_", 0) == 0) {
      taskEvent(parts[at].text, text.substr(parts[at].at + parts[at].text.size()), time);
      return true;
    }
    // The sample's period, where perf prints one, comes before the event.
    std::int64_t period = 0;
    if (at + 1 < parts.size() && parseNumber(parts[at].text, period))
      ++at;
    std::string_view event = parts[at].text;
    if (event.size() < 2 || event.back() != ':')
      return false;
    event.remove_suffix(1);
    record_.frames.clear();
    record_.open = true;
    record_.comm.assign(trimmed(text.substr(0, parts[k].at)));
    record_.pid = pid;
    record_.tid = tid;
    record_.time = time;
    record_.period = static_cast<std::uint64_t>(period);
    record_.series = seriesFor(event);
    record_.trace.assign(trimmed(text.substr(parts[at].at + parts[at].text.size())));
    return true;
  }
  return false;
}

// "PERF_RECORD_FORK(child:tid):(parent:tid)", "PERF_RECORD_COMM exec:
// name:pid/tid" or "PERF_RECORD_COMM: name:pid/tid" (perf's list of the
// processes that ran); an exit changes nothing here.
void StackFold::taskEvent(std::string_view event, std::string_view rest, std::uint64_t time) {
  const auto idsIn = [](std::string_view text, std::int64_t& first, std::int64_t& second,
                        char between) {
    const auto mid = text.find(between);
    return mid != std::string_view::npos && parseNumber(text.substr(0, mid), first) &&
           parseNumber(text.substr(mid + 1), second);
  };
  if (event.rfind("PERF_RECORD_FORK(", 0) == 0) {
    // "(child:tid):(parent:tid)"
    const auto close = event.find(')');
    const auto open2 = event.find('(', close);
    std::int64_t child = 0, childTid = 0, parent = 0, parentTid = 0;
    if (close == std::string_view::npos || open2 == std::string_view::npos ||
        !idsIn(event.substr(17, close - 17), child, childTid, ':') ||
        !idsIn(event.substr(open2 + 1, event.size() - open2 - 2), parent, parentTid, ':')) {
      ++skipped_;
      return;
    }
    if (child != parent)
      forks_.push_back({time, parent, child});
    return;
  }
  if (event.rfind("PERF_RECORD_COMM", 0) != 0)
    return;
  // The name may hold ':' and spaces: "pid/tid" is after the last ':'.
  std::string_view named = trimmed(rest);
  if (named.rfind("exec:", 0) == 0)
    named = trimmed(named.substr(5));
  const auto colon = named.rfind(':');
  std::int64_t pid = 0, tid = 0;
  if (colon == std::string_view::npos || !idsIn(named.substr(colon + 1), pid, tid, '/')) {
    ++skipped_;
    return;
  }
  if (pid != tid || pid == 0)
    return;
  auto& process = processes_[pid];
  process.total.pid = pid;
  process.total.name.assign(named.substr(0, colon));
  process.mainNamed = true;
  process.taskNamed = true;
}

// "\t  addr symbol (object)"; the symbol may hold spaces and parentheses, the
// object is the last parenthesised part.
void StackFold::frameLine(std::string_view text) {
  text = trimmed(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) {
    ++skipped_;
    return;
  }
  std::string_view rest = trimmed(text.substr(space + 1));
  std::string_view object;
  if (!rest.empty() && rest.back() == ')') {
    // The object's own name may end in parentheses ("/memfd:x (deleted)"):
    // its opening one is where they balance.
    std::size_t open = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = rest.size(); i-- > 0;) {
      depth += rest[i] == ')' ? 1 : rest[i] == '(' ? -1 : 0;
      if (depth == 0) {
        if (i > 0 && rest[i - 1] == ' ')
          open = i - 1;
        break;
      }
    }
    if (open == std::string_view::npos)
      open = rest.rfind(" (");
    if (open != std::string_view::npos) {
      object = rest.substr(open + 2, rest.size() - open - 3);
      rest = trimmed(rest.substr(0, open));
    } else if (rest.front() == '(') {
      object = rest.substr(1, rest.size() - 2);
      rest = {};
    }
  }
  std::string name(rest);
  // A frame perf could not name is known by its object at least.
  if (name.empty() || name == "[unknown]")
    name = object.empty() || object == "[unknown]" ? "[unknown]" : "[" + baseName(object) + "]";
  record_.frames.push_back(internFrame(name, object));
}

void StackFold::close() {
  if (!record_.open)
    return;
  record_.open = false;
  ++records_;
  ++seriesRecords_[record_.series];
  if (!firstTime_ || record_.time < *firstTime_)
    firstTime_ = record_.time;
  if (!lastTime_ || record_.time > *lastTime_)
    lastTime_ = record_.time;

  std::uint32_t node = child(kNoNode, internFrame(record_.comm, ""));
  for (auto frame = record_.frames.rbegin(); frame != record_.frames.rend(); ++frame)
    node = child(node, *frame);

  auto& state = processes_[record_.pid];
  ProcessTotal& process = state.total;
  process.pid = record_.pid;
  // The process is known by its main thread's name.
  if (!state.taskNamed && (process.name.empty() || record_.tid == record_.pid)) {
    process.name = record_.comm;
    state.mainNamed = record_.tid == record_.pid;
  }

  switch (series_[record_.series].measure) {
  case Measure::CpuSamples: {
    ++process.cpuSamples;
    add(record_.series, record_.pid, record_.tid, node, 1);
    // The idle task has no profile in time order.
    if (record_.pid != 0)
      ++timeline_[{record_.series, node, record_.pid, record_.time / timeSlice_}];
    if (record_.period > 0)
      periods_[{record_.series, 0, record_.pid, 0}] += record_.period;
    auto& thread = threads_[record_.tid];
    thread.pid = record_.pid;
    thread.tid = record_.tid;
    thread.name = record_.comm;
    ++thread.cpuSamples;
    break;
  }
  case Measure::Events:
    add(record_.series, record_.pid, record_.tid, node, 1);
    break;
  case Measure::OffCpuNanoseconds:
    switched(node);
    break;
  }
}

// A switch record is written by the thread that leaves the CPU, with the
// stack it blocked in; its time off the CPU ends when a later record names it
// as the thread that comes on.
void StackFold::switched(std::uint32_t node) {
  const std::string_view trace = record_.trace;
  std::int64_t next = -1;
  const auto arrow = trace.rfind(" ==> ");
  if (arrow != std::string_view::npos &&
      parseNumber(traceField(trace.substr(arrow), "next_pid", true), next)) {
    const auto back = switchedOut_.find(next);
    if (back != switchedOut_.end()) {
      if (record_.time > back->second.since)
        add(record_.series, back->second.pid, back->second.tid, back->second.node,
            record_.time - back->second.since);
      switchedOut_.erase(back);
    } else if (next != 0) {
      firstSwitchIn_.emplace(next, record_.time);
    }
  }
  // The idle task is not waiting for anything, nor is a task that has gone.
  if (record_.pid > 0) {
    switchedOut_[record_.tid] =
        Pending{record_.time, record_.pid, node, record_.series, record_.tid};
    // Its first switch-in here is behind it now.
    firstSwitchIn_.emplace(record_.tid, 0);
  }
}

std::uint32_t StackFold::internFrame(std::string_view name, std::string_view file) {
  std::string& key = frameKey_;
  key.assign(name).push_back('\0');
  key.append(file);
  const auto found = frameIds_.find(key);
  if (found != frameIds_.end())
    return found->second;
  const auto id = static_cast<std::uint32_t>(frames_.size());
  frames_.push_back({std::string(name), std::string(file)});
  frameIds_.emplace(key, id);
  return id;
}

std::uint32_t StackFold::child(std::uint32_t parent, std::uint32_t frame) {
  const std::uint64_t key = (static_cast<std::uint64_t>(parent) << 32) | frame;
  const auto found = children_.find(key);
  if (found != children_.end())
    return found->second;
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back({parent, frame});
  children_.emplace(key, id);
  return id;
}

std::uint32_t StackFold::seriesFor(std::string_view event) {
  for (std::size_t i = 0; i < series_.size(); ++i)
    if (series_[i].event == event)
      return static_cast<std::uint32_t>(i);
  series_.push_back({std::string(event), measureOf(event)});
  seriesRecords_.push_back(0);
  return static_cast<std::uint32_t>(series_.size() - 1);
}

void StackFold::add(std::uint32_t series, std::int64_t pid, std::int64_t tid, std::uint32_t node,
                    std::uint64_t weight) {
  weights_[{series, node, pid, 0, tid}] += weight;
}

void StackFold::merge(const StackFold& later) {
  std::vector<std::uint32_t> seriesMap;
  for (const auto& one : later.series_)
    seriesMap.push_back(seriesFor(one.event));
  std::vector<std::uint32_t> frameMap;
  frameMap.reserve(later.frames_.size());
  for (const auto& frame : later.frames_)
    frameMap.push_back(internFrame(frame.name, frame.file));
  // A node's parent is numbered before it.
  std::vector<std::uint32_t> nodeMap(later.nodes_.size());
  for (std::size_t i = 0; i < later.nodes_.size(); ++i) {
    const Node& node = later.nodes_[i];
    nodeMap[i] =
        child(node.parent == kNoNode ? kNoNode : nodeMap[node.parent], frameMap[node.frame]);
  }
  for (const auto& [key, weight] : later.weights_)
    weights_[{seriesMap[key.series], nodeMap[key.node], key.pid, 0, key.tid}] += weight;
  for (const auto& [key, weight] : later.timeline_)
    timeline_[{seriesMap[key.series], nodeMap[key.node], key.pid, key.slice}] += weight;
  for (const auto& [key, weight] : later.periods_)
    periods_[{seriesMap[key.series], 0, key.pid, 0}] += weight;
  for (const auto& [pid, theirs] : later.processes_) {
    ProcessState& mine = processes_[pid];
    const bool better = theirs.taskNamed || (!mine.taskNamed && theirs.mainNamed) ||
                        (!mine.mainNamed && !mine.taskNamed && mine.total.name.empty());
    if (better && !theirs.total.name.empty()) {
      mine.total.name = theirs.total.name;
      mine.mainNamed = mine.mainNamed || theirs.mainNamed;
      mine.taskNamed = mine.taskNamed || theirs.taskNamed;
    }
    mine.total.pid = pid;
    mine.total.cpuSamples += theirs.total.cpuSamples;
  }
  for (const auto& [tid, theirs] : later.threads_) {
    ThreadTotal& mine = threads_[tid];
    mine.pid = theirs.pid;
    mine.tid = tid;
    mine.name = theirs.name;
    mine.cpuSamples += theirs.cpuSamples;
  }
  forks_.insert(forks_.end(), later.forks_.begin(), later.forks_.end());
  // A thread switched out at the end of these records comes back at its
  // first switch-in in the later ones; one that switched out there first
  // was seen leaving again, and its earlier wait has no end to measure.
  for (auto it = switchedOut_.begin(); it != switchedOut_.end();) {
    const auto back = later.firstSwitchIn_.find(it->first);
    if (back == later.firstSwitchIn_.end()) {
      ++it;
      continue;
    }
    if (back->second > it->second.since)
      add(it->second.series, it->second.pid, it->second.tid, it->second.node,
          back->second - it->second.since);
    it = switchedOut_.erase(it);
  }
  for (const auto& [tid, pending] : later.switchedOut_)
    switchedOut_[tid] = Pending{pending.since, pending.pid, nodeMap[pending.node],
                                seriesMap[pending.series], pending.tid};
  for (std::size_t i = 0; i < later.seriesRecords_.size(); ++i)
    seriesRecords_[seriesMap[i]] += later.seriesRecords_[i];
  records_ += later.records_;
  skipped_ += later.skipped_;
  if (later.firstTime_ && (!firstTime_ || *later.firstTime_ < *firstTime_))
    firstTime_ = later.firstTime_;
  if (later.lastTime_ && (!lastTime_ || *later.lastTime_ > *lastTime_))
    lastTime_ = later.lastTime_;
}

} // namespace ovk::capture
