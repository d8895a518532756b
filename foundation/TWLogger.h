#pragma once
// The structured event log: while file logging is on, every record becomes one JSON object
// appended to "log.txt" in the device's documents directory. The file is one JSON document that
// grows by appending:
//
//   {"device_info":{...},"tests":[[r1,r2,],[r3,]      <- "log.txt" (records end with ",")
//   {"device_info":{...},"tests":[[r1,r2],[r3]]}      <- the closed copy, "<device name>.txt"
//
// File logging is off by default and its state survives relaunches through the user-defaults flag
// "logging_enabled" (TWLogger::recoverLoggingState() at the transmitter's construction).
//
// Everything here is per device (DeviceContext::current()): the logger, the log user UUID, the
// last mesh peer, the peer registry and the file lock. Every function may be called from any
// thread and never throws. Records are built on the caller's thread; the file is changed only
// under the device's file lock, so records and test boundaries never interleave. While logging is
// off the record functions return before building anything.
//
// Text arguments may be absent (std::nullopt): an absent text is written as "" unless a function
// says otherwise. Functions that take a format expand it with the following arguments (see
// foundation/Format.h); the overloads without a format write "". The operator type (0 Wi-Fi,
// 1 Bluetooth LE, 2 gateway) that eight functions take is not written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Value.h"

namespace tw {

using LogText = std::optional<std::string>;

// ---- switching and files -------------------------------------------------------------------------

// Creates the logger (and "log.txt" with its initial content when the file does not exist); sets
// "logging_enabled" and synchronises the user defaults in every case.
void startLogging();
// Drops the logger and clears "logging_enabled"; the file stays.
void stopLogging();
// Starts a new test group: "],[" over the last record's trailing comma. Nothing while off.
void AddNewTest();
// Writes the closed copy (valid JSON; empty when "log.txt" is missing or empty) and answers its
// path, whether logging is on or off; nothing when the copy cannot be written.
std::optional<std::filesystem::path> TemporalMeshLogFilePath();
// Deletes the closed copy. Nothing while off.
void DeleteTemporalLogFile();
// Deletes "log.txt", whether logging is on or off.
void RemoveMeshLogFile();
// Now on the device's wall clock, in milliseconds since 1970 with the fraction kept.
double LogTime();
// The local user's UUID for the device information.
void UpdateUUIDForLog(const LogText& userUUID);
// The peer that stands in for the CRC of a mesh record that gives none. Nothing while off.
void ChangeLastMeshLogPeer(const LogText& peerUUID);

// ---- the record functions (types 0 to 11) --------------------------------------------------------

// Fields by event id: 0-3 "event_id"; 4, 5 also "crc"; 6-9 and 11 "event_id", "message_id",
// "message_info", "crc"; 10 "event_id", "discarded_messages_id"; 12 and above none of its own.
// An absent message id or CRC is "*", an absent dictionary {}, an absent list [].
void LogTransmitterEvent(std::uint32_t eventId, const LogText& messageId = std::nullopt,
                         const std::optional<Map>& messageInfo = std::nullopt, const LogText& crc = std::nullopt,
                         const std::optional<std::vector<std::string>>& discardedMessageIds = std::nullopt);
void LogTransmitterErrorEvent(std::uint32_t eventId, const LogText& messageId, const LogText& crc,
                              const LogText& error);
void LogMessageEvent(std::uint32_t eventId, int operatorType, const LogText& messageId, const LogText& crc);
void LogMessageErrorEvent(std::uint32_t eventId, int operatorType, const LogText& messageId, const LogText& crc,
                          const LogText& error);
// An absent CRC is the last mesh peer ("" when none); absent mesh information {}.
void LogMeshEvent(std::uint32_t eventId, const LogText& messageId, const LogText& crc,
                  const std::optional<Map>& meshInfo, const LogText& comment);
// The ids of the mesh packets concerned, in list order; written as one text joined by ", ".
void LogMeshErrorEvent(std::uint32_t eventId, const std::vector<std::string>& meshPacketIds, const LogText& error);
void LogGatewayEvent(std::uint32_t eventId, int operatorType, const LogText& messageId);
void LogGatewayErrorEvent(std::uint32_t eventId, int operatorType, const LogText& messageId, const LogText& error);

namespace event_log_detail {
bool enabled() noexcept;
void statusEvent(std::uint32_t eventId, const LogText& crc, const std::string& comment);
void statusErrorEvent(std::uint32_t eventId, const LogText& crc, const std::string& description);
void communicationEvent(std::uint32_t eventId, const LogText& crc, const std::optional<Map>& packet,
                        const std::string& comment);
void communicationErrorEvent(std::uint32_t eventId, const LogText& crc, const std::string& error);

template <class F>
void guarded(F&& f) noexcept {
  try {
    if (enabled()) f();
  } catch (...) {
    // A log record is never worth a failure of its caller.
  }
}

inline LogText crcText(const LogText& crc) { return crc; }
template <class F>
  requires std::is_invocable_r_v<LogText, F&>
LogText crcText(F& crc) {
  return crc();
}
}  // namespace event_log_detail

// The CRC of the four record functions below is a text, or a callable that gives it: a callable is
// called only when the record is written, so a caller whose CRC takes work (a peer's registry
// lookup) pays nothing while logging is off.
template <class F>
concept LogCRC = std::is_convertible_v<const F&, const LogText&> || std::is_invocable_r_v<LogText, F&>;

// "event_id", "crc", "comment".
template <LogCRC C, class... Args>
void LogStatusEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc, FormatFor<Args...> f,
                    const Args&... args) noexcept {
  event_log_detail::guarded([&] {
    event_log_detail::statusEvent(eventId, event_log_detail::crcText(crc), format<Args...>(f, args...));
  });
}
template <LogCRC C>
void LogStatusEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc) noexcept {
  event_log_detail::guarded([&] { event_log_detail::statusEvent(eventId, event_log_detail::crcText(crc), ""); });
}

// "error_message" (the event id, as a number; no "event_id"), "crc", "error_description".
template <LogCRC C, class... Args>
void LogStatusErrorEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc, FormatFor<Args...> f,
                         const Args&... args) noexcept {
  event_log_detail::guarded([&] {
    event_log_detail::statusErrorEvent(eventId, event_log_detail::crcText(crc), format<Args...>(f, args...));
  });
}
template <LogCRC C>
void LogStatusErrorEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc) noexcept {
  event_log_detail::guarded([&] { event_log_detail::statusErrorEvent(eventId, event_log_detail::crcText(crc), ""); });
}

// "event_id", "crc", "packet" (absent: {}), "comment".
template <LogCRC C, class... Args>
void LogCommunicationEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc, const std::optional<Map>& packet,
                           FormatFor<Args...> f, const Args&... args) noexcept {
  event_log_detail::guarded([&] {
    event_log_detail::communicationEvent(eventId, event_log_detail::crcText(crc), packet, format<Args...>(f, args...));
  });
}
template <LogCRC C>
void LogCommunicationEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc,
                           const std::optional<Map>& packet) noexcept {
  event_log_detail::guarded(
      [&] { event_log_detail::communicationEvent(eventId, event_log_detail::crcText(crc), packet, ""); });
}

// "event_id", "crc", "error".
template <LogCRC C, class... Args>
void LogCommunicationErrorEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc, FormatFor<Args...> f,
                                const Args&... args) noexcept {
  event_log_detail::guarded([&] {
    event_log_detail::communicationErrorEvent(eventId, event_log_detail::crcText(crc), format<Args...>(f, args...));
  });
}
template <LogCRC C>
void LogCommunicationErrorEvent(std::uint32_t eventId, int /*operatorType*/, C&& crc) noexcept {
  event_log_detail::guarded(
      [&] { event_log_detail::communicationErrorEvent(eventId, event_log_detail::crcText(crc), ""); });
}

// ---- the Bluetooth peer registry -----------------------------------------------------------------
// Peers are known by their platform identifier's UUID text. The CRC of a link record (which needs
// the link record itself) belongs with the Bluetooth link records, built over CRCCBPeer.

// Records the user UUID a peer advertised; the first pair recorded for an identifier stays.
// Nothing while off.
void RegisterLogBLECRC(std::string_view peerIdentifier, std::string_view userUUID);
// The CRC-32 of the user UUID registered for the peer; 0 when none is registered or logging is off.
std::uint32_t CRCCBPeer(std::string_view peerIdentifier);
// The same as decimal text.
std::string CRCStringCBPeer(std::string_view peerIdentifier);

// ---- the logger's own operations -----------------------------------------------------------------

class TWLogger {
 public:
  // startLogging() when "logging_enabled" is set.
  static void recoverLoggingState();
  // The value of "logging_enabled" (false when never set).
  static bool isLoggingEnabled();
  // "log.txt" in the documents directory (not created here).
  static std::filesystem::path logFilePath();
  // The closed copy's path: "<device name>.txt", the name made one safe file-name component; a
  // name that would give "log.txt" or nothing at all takes "log_.txt" or "_.txt".
  static std::filesystem::path temporalLogFilePath();
  // The model name for a machine identifier (the fixed table, then "iPod", "iPad", "iPhone",
  // else "Unknown").
  static std::string deviceModelName(std::string_view machine);
  // The seven members of "device_info" for the current device.
  static Map getCurrentDeviceUserInfo();
  // {"device_info":...,"tests":[[ : a new file's text.
  static std::string getInitialLogContent();
};

}  // namespace tw
