#pragma once
// What this process holds now, from /proc/self/status (Linux): its threads, its resident memory.

#include <fstream>
#include <string>

namespace tw::test {

// A number field of /proc/self/status ("Threads:", "VmRSS:" in KiB); -1 when it is not there.
inline long processStatusField(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

inline int processThreadCount() { return static_cast<int>(processStatusField("Threads:")); }

}  // namespace tw::test
