#include "foundation/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tw {

namespace {
// The console level: the one process-wide setting. Relaxed is enough for a diagnostic switch; atomic
// so that a change from another thread is never a data race.
std::atomic<std::uint64_t> gLogLevel{0};
std::atomic<bool> gConsole{true};

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void setLogLevel(std::uint64_t level) { gLogLevel.store(level, std::memory_order_relaxed); }

std::uint64_t logLevel() { return gLogLevel.load(std::memory_order_relaxed); }

void setConsoleLogEnabled(bool enabled) { gConsole.store(enabled, std::memory_order_relaxed); }

bool consoleLogEnabled() { return gConsole.load(std::memory_order_relaxed); }

void LogTrace(std::string_view text) {
  if (logLevel() < 3) return;
  log_detail::write(log_detail::Severity::Trace, text);
}

namespace log_detail {

void write(Severity severity, std::string_view text) {
  if (!consoleLogEnabled()) return;
  std::string_view word;
  switch (severity) {
    case Severity::Error: word = "Error: "; break;
    case Severity::Info: word = "Info: "; break;
    case Severity::Debug: word = "Debug: "; break;
    case Severity::Trace: word = "Trace: "; break;
  }
  std::string line;
  line.reserve(word.size() + text.size() + 1);
  line += word;
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace log_detail
}  // namespace tw
