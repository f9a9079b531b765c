#include "fold/CommandTree.h"

#include "io/DescriptorIo.h"

#include <algorithm>
#include <dirent.h>
#include <map>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ovk::capture {
namespace {

// Often enough to see a compiler that a build's make runs for a tenth of a
// second; what the rounds miss, the report's own fork records give.
constexpr auto kRound = std::chrono::milliseconds(20);

double childrenCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0)
    return 0.0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A /proc file's text; what could be read of it when a read fails (the
// process has gone), nothing when it does not open.
std::string readSmallFile(const std::string& path) {
  std::string text;
  ovk::io::readSmallFile(path, text);
  return text;
}

void parsePids(const std::string& text, std::vector<std::int64_t>& out) {
  std::int64_t value = -1;
  for (const char c : text + " ") {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (value >= 0) {
      out.push_back(value);
      value = -1;
    }
  }
}

} // namespace

std::set<std::int64_t> withDescendants(const std::set<std::int64_t>& known,
                                       const std::vector<ProcessFork>& forks) {
  std::multimap<std::int64_t, std::int64_t> children;
  for (const auto& fork : forks)
    children.emplace(fork.parent, fork.child);
  std::set<std::int64_t> out = known;
  std::vector<std::int64_t> todo(known.begin(), known.end());
  while (!todo.empty()) {
    const std::int64_t pid = todo.back();
    todo.pop_back();
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it)
      if (out.insert(it->second).second)
        todo.push_back(it->second);
  }
  return out;
}

CommandTree::CommandTree(std::int64_t root, std::string name, bool ownChild)
    : ownChild_(ownChild), began_(std::chrono::steady_clock::now()) {
  record_.name = std::move(name);
  record_.root = root;
  record_.attached = !ownChild;
  record_.pids.insert(root);
  live_.insert(root);
  if (ownChild_) {
    cpuAtStart_ = childrenCpuSeconds();
    std::vector<std::int64_t> mine;
    readChildren(::getpid(), mine);
    foreign_.insert(mine.begin(), mine.end());
    foreign_.erase(root);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  }
  thread_ = std::thread([this] { follow(); });
}

CommandTree::~CommandTree() {
  if (thread_.joinable())
    finish(std::nullopt);
}

void CommandTree::readChildren(std::int64_t pid, std::vector<std::int64_t>& found) const {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    parsePids(readSmallFile(tasks + "/" + entry->d_name + "/children"), found);
  }
  ::closedir(dir);
}

void CommandTree::follow() {
  const std::int64_t self = ::getpid();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::vector<std::int64_t> known(live_.begin(), live_.end());
    lock.unlock();
    // Each round reads the live processes' children; a process found gone
    // drops out of the round but stays in the tree.
    std::set<std::int64_t> live;
    std::vector<std::int64_t> found;
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (::access(("/proc/" + std::to_string(known[i])).c_str(), F_OK) != 0)
        continue;
      live.insert(known[i]);
      const std::size_t before = found.size();
      readChildren(known[i], found);
      for (std::size_t j = before; j < found.size(); ++j)
        if (std::find(known.begin(), known.end(), found[j]) == known.end())
          known.push_back(found[j]);
    }
    // What the tree left behind comes back to the subreaper.
    std::vector<std::int64_t> adopted;
    if (ownChild_) {
      readChildren(self, adopted);
      for (const auto pid : adopted)
        if (!foreign_.count(pid) && pid != record_.root && !live.count(pid))
          live.insert(pid);
    }
    lock.lock();
    for (const auto pid : live) {
      if (record_.pids.insert(pid).second && ownChild_ &&
          std::find(adopted.begin(), adopted.end(), pid) != adopted.end())
        adopted_.push_back(ovk::process::ProcessHandle::open(pid));
    }
    live_ = std::move(live);
    wake_.wait_for(lock, kRound, [this] { return stopping_; });
  }
}

void CommandTree::finish(std::optional<int> waitStatus) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (ownChild_) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    // A process that came back here and ended is reaped; one that runs on
    // is left to run, and goes to init when the capture ends.
    for (auto& handle : adopted_)
      if (handle.isOpen())
        handle.tryReap();
    adopted_.clear();
    if (waitStatus) {
      record_.waitStatus = waitStatus;
      record_.cpuSeconds = childrenCpuSeconds() - cpuAtStart_;
    }
  }
  if (!record_.wallSeconds)
    record_.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

CommandRecord CommandTree::record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

} // namespace ovk::capture
