#pragma once
// The number of threads this process runs now (Linux: the "Threads:" line of /proc/self/status).

#include <fstream>
#include <string>

namespace tw::test {

inline int processThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace tw::test
