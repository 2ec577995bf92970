#pragma once
// A process's line in /proc/<pid>/stat, read by the benchmarks that measure a daemon's processor
// time and its process tree from outside.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vozarerid::bench {

// The fields of /proc/<pid>/stat from the state (field 3) on; none when the process is gone. The
// command name before them is in brackets and may hold spaces, so they are counted after its end.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  const auto end = text.rfind(')');
  if (end == std::string::npos || end + 2 > text.size()) return {};
  std::istringstream stream(text.substr(end + 2));
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

// User and system seconds that the process `pid` has used so far (all its threads); 0 when it is
// gone. utime and stime are fields 14 and 15.
inline double process_cpu_seconds(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.size() < 13) return 0;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The parent of the process `pid` (field 4); 0 when it is gone.
inline pid_t parent_pid(pid_t pid) {
  const std::vector<std::string> fields = stat_fields(pid);
  return fields.size() < 2 ? 0 : static_cast<pid_t>(std::stol(fields[1]));
}

}  // namespace vozarerid::bench
