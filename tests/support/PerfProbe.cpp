/*
 * Finds out whether recording tests can run by looking perf up on PATH and then opening, and at
 * once dropping, a system-wide kernel event; the first obstacle comes back as text for a skip
 * message.
 */
#include "PerfProbe.h"

#include "TestSupport.h"

#include "io/UniqueFd.h"
#include "process/ProgramLookup.h"

#include <cerrno>
#include <cstring>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovk::test {

std::string perfPath() {
  return ovk::process::findProgramOnPath("perf").value_or("");
}

std::optional<std::string> whyPerfCannotRecord() {
  if (perfPath().empty())
    return "perf is not installed (linux-perf)";
  // What the recorder asks first: a software clock on every CPU.
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.disabled = 1;
  // Pid -1 with cpu 0 covers every process on that CPU; the event starts disabled, so nothing is
  // counted.
  const ovk::io::UniqueFd fd(static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, 0, -1, 0)));
  if (!fd)
    return std::string("the kernel refuses a system-wide cpu-clock event to this user: ") +
           std::strerror(errno) + " (perf_event_paranoid is " +
           readFile("/proc/sys/kernel/perf_event_paranoid") + ")";
  return std::nullopt;
}

} // namespace ovk::test
