/*
 * Turns trigger options into checked specs and decides, from successive CPU readings, when a CPU
 * trigger fires. parseTrigger sorts each value by its prefix and appends to the caller's
 * FlightTriggers only once every check has passed, so a refused value leaves the earlier ones
 * untouched. At run time, readCpuTimes supplies cumulative counters and CpuTrigger::feed works on
 * the difference between two of them, so one reading alone can't fire.
 */
#include "flight/FlightTriggers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ovk::capture {

namespace {

// A plain decimal number ("90", "2.5"); nothing for anything else.
std::optional<double> decimal(const std::string& text) {
  // Digits with at most one inner dot: this keeps out signs, exponents, "inf" and "nan", which
  // strtod would accept.
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789.") != std::string::npos || text.front() == '.' ||
      text.back() == '.' || text.find('.') != text.rfind('.'))
    return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

bool cpuTrigger(const std::string& text, FlightTriggers& triggers, std::string& error) {
  // cpu>P%:Ds
  const auto percentSign = text.find("%:");
  const bool shaped = text.rfind("cpu>", 0) == 0 && percentSign != std::string::npos &&
                      text.size() > percentSign + 3 && text.back() == 's';
  // In "cpu>90%:3s" the "%:" is at 6, so the percent is the 2 characters from 4 and the seconds
  // the 1 character from 8.
  const auto percent = shaped ? decimal(text.substr(4, percentSign - 4)) : std::nullopt;
  const auto seconds =
      shaped ? decimal(text.substr(percentSign + 2, text.size() - percentSign - 3)) : std::nullopt;
  if (!percent || *percent < 1 || *percent > 100 || !seconds || *seconds <= 0 || *seconds > 3600) {
    error = "--trigger " + text +
            ": a CPU trigger reads cpu>PERCENT%:SECONDSs, such as cpu>90%:3s (1 to 100 percent, "
            "at most 3600 seconds)";
    return false;
  }
  triggers.cpu.push_back({*percent, *seconds});
  return true;
}

} // namespace

bool parseTrigger(const std::string& text, FlightTriggers& triggers, std::string& error) {
  if (text.rfind("cpu", 0) == 0)
    return cpuTrigger(text, triggers, error);
  const auto colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  if ((kind == "exit" || kind == "start") && colon != std::string::npos) {
    const std::string name = text.substr(colon + 1);
    // The root core watches for it: the name travels to it in the start
    // message, so it must be a plain token of the channel's.
    if (!isProcessName(name)) {
      error = "--trigger " + text +
              ": the program's name is the kernel's (as ps -o comm shows it): 1 to 15 visible "
              "characters of A-Z a-z 0-9 + , - . _";
      return false;
    }
    // Exit and start names have separate budgets, and the same name may be given once for each
    // kind.
    std::vector<std::string> names;
    for (const auto& trigger : triggers.processes)
      if (trigger.onExit == (kind == "exit"))
        names.push_back(trigger.name);
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      error = "--trigger " + text + " is given twice";
      return false;
    }
    names.push_back(name);
    // One separator between each two names: four names of 15 bytes take 60 + 3 = 63 and fit in 64;
    // a fifth of one byte makes 65 and is refused.
    std::size_t bytes = names.size() - 1;
    for (const auto& one : names)
      bytes += one.size();
    if (bytes > kMaxProcessNamesBytes) {
      error = "--trigger " + text + ": the names of the " + kind + " triggers take at most " +
              std::to_string(kMaxProcessNamesBytes) +
              " bytes together, one more for each after the first";
      return false;
    }
    triggers.processes.push_back({kind == "exit", name});
    return true;
  }
  error = "--trigger " + text + ": give cpu>PERCENT%:SECONDSs, exit:NAME or start:NAME";
  return false;
}

std::optional<CpuTimes> parseCpuTimes(const std::string& procStat) {
  if (procStat.rfind("cpu ", 0) != 0)
    return std::nullopt;
  // Without a newline the count stays huge and substr stops at the end of the text.
  std::istringstream line(procStat.substr(4, procStat.find('\n') - 4));
  // user nice system idle iowait irq softirq steal: idle and iowait are
  // the idle ones; guest time is inside user already.
  std::uint64_t fields[8] = {};
  for (auto& field : fields)
    if (!(line >> field))
      return std::nullopt;
  CpuTimes times;
  for (const auto field : fields)
    times.total += field;
  times.busy = times.total - fields[3] - fields[4];
  return times;
}

std::optional<CpuTimes> readCpuTimes() {
  std::ifstream stat("/proc/stat");
  std::string first;
  std::getline(stat, first);
  // If the file can't be read, the line is empty and the parser returns nothing.
  return parseCpuTimes(first);
}

bool CpuTrigger::feed(double now, CpuTimes times) {
  const auto previous = previous_;
  const double previousTime = previousTime_;
  previous_ = times;
  previousTime_ = now;
  // The counters must have advanced, or the division below would be by zero; the new reading still
  // becomes the baseline.
  if (!previous || times.total <= previous->total)
    return false;
  lastShare_ = static_cast<double>(times.busy - previous->busy) /
               static_cast<double>(times.total - previous->total);
  // A share equal to the threshold counts as above; one interval below it restarts the wait and
  // rearms the trigger.
  if (lastShare_ * 100.0 < spec_.percent) {
    aboveSince_.reset();
    fired_ = false;
    return false;
  }
  // Above from the start of the interval that first read above.
  if (!aboveSince_)
    aboveSince_ = previousTime;
  // For 3 seconds with readings at 0, 1, 2 and 3, all intervals above, the count starts at 0 and
  // the reading at 3 fires. The tiny addend keeps rounding in the subtraction from delaying that
  // by a reading.
  if (fired_ || now - *aboveSince_ + 1e-9 < spec_.seconds)
    return false;
  fired_ = true;
  return true;
}

} // namespace ovk::capture
