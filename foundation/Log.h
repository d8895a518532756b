#pragma once
// Console log: one line per call on standard error (the stand-in for the system log), prefixed with
// the severity word: "Error: ", "Info: ", "Debug: ", "Trace: ". The level is the one process-wide
// setting (0 at start, never persisted): errors always print, information from level 1, debug from 2,
// trace from 3 (higher values behave as 3). Callable from any thread; lines never interleave.
//
//   tw::LogError("Failed to write %@: %@", path, error);
//   tw::LogTrace(alreadyBuiltText);   // printed as it stands, never read as a format
//
// LogInfo and LogDebug check the level before formatting, so nothing is formatted below it (C++ still
// evaluates the argument expressions).

#include <cstdint>
#include <string_view>

#include "foundation/Format.h"

namespace tw {

void setLogLevel(std::uint64_t level);
std::uint64_t logLevel();
// The console as a whole, on at start: a program that must keep standard error to itself (a fuzz
// target) turns it off, and then nothing prints or is formatted, errors included.
void setConsoleLogEnabled(bool enabled);
bool consoleLogEnabled();

namespace log_detail {
enum class Severity { Error, Info, Debug, Trace };
void write(Severity severity, std::string_view text);
}  // namespace log_detail

template <class... Args>
void LogError(FormatFor<Args...> f, const Args&... args) {
  if (!consoleLogEnabled()) return;
  log_detail::write(log_detail::Severity::Error, format<Args...>(f, args...));
}

template <class... Args>
void LogInfo(FormatFor<Args...> f, const Args&... args) {
  if (logLevel() < 1 || !consoleLogEnabled()) return;
  log_detail::write(log_detail::Severity::Info, format<Args...>(f, args...));
}

template <class... Args>
void LogDebug(FormatFor<Args...> f, const Args&... args) {
  if (logLevel() < 2 || !consoleLogEnabled()) return;
  log_detail::write(log_detail::Severity::Debug, format<Args...>(f, args...));
}

void LogTrace(std::string_view text);

}  // namespace tw
