#include "fold/ProcessKinds.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace ovk::capture {
namespace {

constexpr std::int64_t kKernelThreadDaemon = 2;

// The objects a kernel frame is in: the kernel and its modules, as perf
// names them ("[kernel.kallsyms]", "[nf_tables]"); user space has paths and a
// few bracketed names of its own.
bool inKernel(const std::string& file) {
  if (file.size() < 3 || file.front() != '[' || file.back() != ']')
    return false;
  for (const std::string_view user :
       {"[unknown]", "[vdso]", "[vsyscall]", "[uprobes]", "[heap]", "[stack]", "[anon]", "[vvar]"})
    if (file == user)
      return false;
  return true;
}

} // namespace

bool isCaptureProgram(const std::string& name) {
  // perf's own threads carry its name; the recorder is also wpr.exe beside
  // the host; names are cut at 15 bytes.
  constexpr std::array<std::string_view, 6> kNames{"perf",    "perf-exec",   "ovk-recorder",
                                                   "wpr.exe", "ovk-capture", "ovk-capture-cor"};
  for (const auto known : kNames)
    if (name == known)
      return true;
  return false;
}

ProcessKinds classifyProcesses(const StackFold& fold) {
  ProcessKinds kinds;
  for (const auto& fork : fold.forks())
    if (fork.parent == kKernelThreadDaemon)
      kinds.kernelThreads.insert(fork.child);
  kinds.kernelThreads.insert(kKernelThreadDaemon);
  // And where the fork records are gone (memory mode keeps the last
  // minutes): a process none of whose stacks leaves the kernel.
  std::unordered_map<std::int64_t, bool> userFrames;
  std::unordered_map<std::uint32_t, bool> nodeInUser;
  for (const auto& w : fold.weights()) {
    if (w.pid == 0)
      continue;
    bool& user = userFrames[w.pid];
    if (user)
      continue;
    auto found = nodeInUser.find(w.node);
    if (found == nodeInUser.end()) {
      const auto path = fold.path(w.node);
      bool any = path.size() < 2;
      // The first frame is the thread's name.
      for (std::size_t i = 1; i < path.size() && !any; ++i)
        any = !inKernel(fold.frame(path[i]).file);
      found = nodeInUser.emplace(w.node, any).first;
    }
    user = found->second;
  }
  for (const auto& process : fold.processes()) {
    if (process.pid == 0)
      continue;
    if (isCaptureProgram(process.name))
      kinds.capture.insert(process.pid);
    const auto found = userFrames.find(process.pid);
    if (found != userFrames.end() && !found->second)
      kinds.kernelThreads.insert(process.pid);
  }
  return kinds;
}

Programs groupPrograms(const StackFold& fold) {
  Programs out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& process : fold.processes()) {
    if (process.pid == 0)
      continue;
    // perf names a thread whose task records the report lacks ":PID" (and
    // one that had gone ":-1"): together they are one entry.
    const bool unnamed = process.name.size() > 1 && process.name[0] == ':' &&
                         process.name.find_first_not_of("-0123456789", 1) == std::string::npos;
    const std::string name = unnamed ? kUnnamedProcesses : process.name;
    auto found = index.find(name);
    if (found == index.end()) {
      found = index.emplace(name, out.list.size()).first;
      out.list.push_back({name, {}, 0});
    }
    Program& program = out.list[found->second];
    program.pids.push_back(process.pid);
    program.cpuSamples += process.cpuSamples;
  }
  std::vector<std::size_t> order(out.list.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Program& x = out.list[a];
    const Program& y = out.list[b];
    return x.cpuSamples != y.cpuSamples ? x.cpuSamples > y.cpuSamples : x.name < y.name;
  });
  std::vector<Program> sorted;
  for (const auto i : order)
    sorted.push_back(std::move(out.list[i]));
  out.list = std::move(sorted);
  for (std::size_t i = 0; i < out.list.size(); ++i)
    for (const auto pid : out.list[i].pids)
      out.of[pid] = i;
  return out;
}

} // namespace ovk::capture
