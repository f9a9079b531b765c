#include "perf/RingFill.h"

#include "perf/RingSpan.h"

#include "io/UniqueFd.h"
#include "process/ProcessHandleDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ovk::recorder {

namespace {

// How long the start watches the rings fill before it tells their span.
constexpr std::int64_t kRateWindowNs = 1'000'000'000;

std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// perf's descriptors of its events, by number, as /proc names them.
std::vector<int> eventDescriptors(std::int64_t pid, std::string& error) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    error = "cannot list perf's descriptors: " + std::string(std::strerror(errno));
    return {};
  }
  std::vector<int> found;
  while (const dirent* entry = ::readdir(listing)) {
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[perf_event]")
      found.push_back(std::atoi(entry->d_name));
  }
  ::closedir(listing);
  // In order, so that two readings name the rings alike.
  std::sort(found.begin(), found.end());
  if (found.empty())
    error = "perf holds no event descriptors";
  return found;
}

// The write position of the ring behind one of perf's descriptors. Only an
// event that owns a ring maps; those whose records go into another event's
// ring are refused by the kernel and give nothing.
std::optional<std::uint64_t> ringPosition(const PerfProcess& perf, int descriptor,
                                          std::size_t mappedBytes, int& lastErrno) {
  const io::UniqueFd fd = process::copyDescriptor(perf.handle(), descriptor);
  if (!fd) {
    lastErrno = errno;
    return std::nullopt;
  }
  void* map = ::mmap(nullptr, mappedBytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED)
    return std::nullopt;
  const auto* page = static_cast<const perf_event_mmap_page*>(map);
  const std::uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  ::munmap(map, mappedBytes);
  // A ring perf overwrites is written backwards: its position counts down
  // from 0.
  const auto signedHead = static_cast<std::int64_t>(head);
  return static_cast<std::uint64_t>(signedHead < 0 ? -signedHead : signedHead);
}

} // namespace

std::optional<std::vector<std::uint64_t>>
readRingFill(const PerfProcess& perf, std::uint64_t ringBytes, std::string& error) {
  const auto descriptors = eventDescriptors(perf.identity().pid, error);
  if (descriptors.empty())
    return std::nullopt;
  const auto mappedBytes = static_cast<std::size_t>(ringBytes + ::sysconf(_SC_PAGESIZE));
  std::vector<std::uint64_t> fill;
  int lastErrno = 0;
  for (const int descriptor : descriptors)
    if (const auto position = ringPosition(perf, descriptor, mappedBytes, lastErrno))
      fill.push_back(*position);
  if (fill.empty()) {
    error = lastErrno != 0
                ? "cannot take perf's descriptors: " + std::string(std::strerror(lastErrno))
                : "none of perf's rings could be mapped";
    return std::nullopt;
  }
  return fill;
}

// Memory mode: the rate this recording writes at, read from perf's rings once
// they have filled for a moment, so that the span told at the start is this
// recording's, with its profiles and call-graph mode and the machine's load.
// Where the rings cannot be read the usual rate stands in, and the notes say
// so.
void measureStartRate(const PerfProcess& perf, RecordingState& state) {
  if (state.mode != RecordingMode::Memory)
    return;
  // Two readings a window apart, the first once the start's own work is
  // done: what the start's processes did on some CPU would otherwise count
  // as that ring's rate, and the busiest ring is the one that counts.
  std::string error;
  const auto before = readRingFill(perf, state.ringBytes, error);
  const std::int64_t from = monotonicNs();
  const std::int64_t until = from + kRateWindowNs;
  const timespec wake{static_cast<time_t>(until / 1'000'000'000),
                      static_cast<long>(until % 1'000'000'000)};
  while (before && ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  const auto after = before ? readRingFill(perf, state.ringBytes, error) : std::nullopt;
  const std::int64_t over = monotonicNs() - from;
  std::vector<std::uint64_t> taken;
  if (after && after->size() == before->size())
    for (std::size_t i = 0; i < after->size(); ++i)
      taken.push_back((*after)[i] - std::min((*after)[i], (*before)[i]));
  else if (after)
    error = "perf's rings changed between two readings";
  const double rate = busiestRingRate(taken, static_cast<double>(over) / 1e9);
  if (rate < 1) {
    state.notes.push_back("memory mode: the span is estimated from the usual rate of the default "
                          "profiles, not measured (" +
                          (error.empty() ? std::string("the rings took nothing in the first second")
                                         : "perf's rings could not be read: " + error) +
                          ")");
    return;
  }
  state.measuredRate = static_cast<std::uint64_t>(rate);
  state.measuredOverMs = static_cast<std::uint64_t>(over / 1'000'000);
}

} // namespace ovk::recorder
