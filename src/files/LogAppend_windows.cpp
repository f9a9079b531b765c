#include "files/LogAppend.h"

#include <fstream>

namespace ovk::os {

bool appendToLog(const std::filesystem::path& path, const std::function<std::string()>& entry) {
  // A text-mode stream stores each line feed as CR LF; the runtime opens it
  // with no sharing restriction, so others may read and write meanwhile.
  std::ofstream log(path, std::ios::out | std::ios::app);
  if (!log.is_open())
    return false;
  log << entry();
  return true;
}

} // namespace ovk::os
