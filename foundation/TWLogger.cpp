#include "foundation/TWLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/Json.h"
#include "foundation/JsonSanitizer.h"
#include "foundation/Log.h"
#include "foundation/StringUtils.h"
#include "platform/DeviceContext.h"
#include "platform/Files.h"

namespace tw {
namespace {

// The saved switch, which outlives the process: recoverLoggingState reads it to decide whether to
// start again.
constexpr char kLoggingEnabledKey[] = "logging_enabled";
constexpr char kLogFileName[] = "log.txt";
// Ends the running test's array and opens the next. With two records and a boundary between them
// the list reads [[{...}],[{...}, until it is closed.
constexpr char kTestBoundary[] = "],[";
// Ends the last test, the list of tests and the document. getInitialLogContent cuts off these same
// three characters, so the two must change together.
constexpr char kClosing[] = "]]}";

// The logger object: file logging is on exactly while one exists.
struct Logger {};

// One device's log state. The file lock lives here, not in the logger, so that it serialises the
// file across a stop and a start.
struct LogShared {
  std::mutex mutex;  // the fields below
  std::shared_ptr<Logger> logger;
  std::atomic<bool> on{false};  // whether `logger` is set, read without the lock on every record
  // Goes into the header when a log file is created; a later change does not touch a header
  // already written.
  LogText userUUID;
  // Stands in as the "crc" of a mesh record when LogMeshEvent is given none.
  LogText lastMeshPeer;
  // Peer identifier to user UUID, filled by RegisterLogBLECRC and read by CRCCBPeer.
  std::unordered_map<std::string, std::string> peerRegistry;

  std::mutex fileMutex;  // every change of "log.txt" and of the closed copy
};

// Held through a shared pointer, so that a call under way keeps it while a relaunch drops the state.
struct LogState {
  std::shared_ptr<LogShared> shared = std::make_shared<LogShared>();
};

// Looked up afresh on each call, so the state is that of the device context current at that
// moment.
std::shared_ptr<LogShared> shared() { return platform::DeviceContext::current().state<LogState>().shared; }

// The answer is a snapshot: a record that has passed this test may still be written after another
// thread stops logging.
std::shared_ptr<Logger> currentLogger(LogShared& s) {
  std::lock_guard lock(s.mutex);
  return s.logger;
}

// Absent text becomes "", so a record keeps the same keys whether or not the caller had a value.
std::string text(const LogText& t) { return t.value_or(std::string()); }

// ---- the file ---------------------------------------------------------------------------------

bool writeAllFd(int fd, std::string_view data) {
  // write() may take fewer bytes than asked, so the loop goes on with the rest. A call interrupted
  // by a signal is repeated and is no failure.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates "log.txt" with a fresh initial content when it is missing. Under the file lock.
bool ensureLogFile(const std::filesystem::path& path) {
  // An existing file is kept as it is, so records after a restart continue the same document.
  if (platform::fileExists(path)) return true;
  return platform::writeFileAtomically(path, TWLogger::getInitialLogContent(), platform::FileProtection::Complete);
}

// Appends a record's text (ending in ",") or a test boundary. Under the file lock. A write that
// fails half way is cut back, so the file never holds a partial record.
void appendToLogFile(std::string_view data) {
  const auto path = TWLogger::logFilePath();
  // The file can vanish between records, as RemoveMeshLogFile deletes it; the next record or
  // boundary then starts a new one.
  if (!ensureLogFile(path)) return;
  // Opened without O_APPEND because the boundary may have to start one byte before the end, and
  // with read access because the last byte is looked at first.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;  // lost without a report, as while the device is locked
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  off_t at = st.st_size;
  // After a record the file ends in {...}, and the boundary overwrites that comma, giving {...}],[
  // as JSON allows no comma before a closing bracket. In a fresh file the last byte is "[", so the
  // boundary goes at the very end.
  if (data == kTestBoundary && at > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, at - 1) == 1 && last == ',') --at;  // the boundary replaces that comma
  }
  if (::lseek(fd, at, SEEK_SET) != at || !writeAllFd(fd, data)) {
    if (::ftruncate(fd, st.st_size) != 0) {
      // Nothing more to do: the record is lost either way.
    }
  }
  ::close(fd);
}

// Types run from 0 to 11 in pairs, the even number for an event and the odd one after it for the
// matching error. The logger test comes first, so that nothing is sanitised or encoded while
// logging is off.
void writeRecord(int type, Map fields) {
  auto s = shared();
  if (!currentLogger(*s)) return;
  Map record = sanitizedDictionaryForJSON(fields);
  // Set after sanitising, so these two replace any fields of the same name from the caller.
  record["time"] = LogTime();
  record["log_type"] = type;
  // The level is tested here to spare the formatting. The record is copied for the trace because
  // the next step moves it away.
  if (logLevel() >= 3) LogTrace(format("Structured Log: \n%@", Value(record)));
  const auto json = json::encode(Value(std::move(record)));
  if (!json || json->empty()) return;  // nothing rather than a lone "," in the file
  // Taken for the append alone, with the encoding already done. As the time was set earlier,
  // records from two threads may stand in the file in a different order from their times.
  std::lock_guard lock(s->fileMutex);
  appendToLogFile(*json + ",");
}

// Runs f whether or not a logger exists and swallows every exception, so a failure in logging does
// not reach the caller.
template <class F>
void guardedAlways(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

template <class F>
void guardedRecord(F&& f) noexcept {
  event_log_detail::guarded(std::forward<F>(f));
}

void setLoggingFlag(bool on) {
  auto& defaults = platform::DeviceContext::current().userDefaults();
  defaults.setBool(kLoggingEnabledKey, on);
  defaults.synchronize();
}

// ---- the model table --------------------------------------------------------------------------

const std::map<std::string, std::string, std::less<>>& modelTable() {
  // Built once, on first use. std::less<> lets deviceModelName search with a string_view without
  // making a string.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"i386", "Simulator"},          {"x86_64", "Simulator"},        {"iPod1,1", "iPod Touch"},
      {"iPod2,1", "iPod Touch"},      {"iPod3,1", "iPod Touch"},      {"iPod4,1", "iPod Touch"},
      {"iPod7,1", "iPod Touch"},      {"iPhone1,1", "iPhone"},        {"iPhone1,2", "iPhone"},
      {"iPhone2,1", "iPhone"},        {"iPad1,1", "iPad"},            {"iPad2,1", "iPad 2"},
      {"iPad3,1", "iPad"},            {"iPhone3,1", "iPhone 4"},      {"iPhone3,3", "iPhone 4"},
      {"iPhone4,1", "iPhone 4S"},     {"iPhone5,1", "iPhone 5"},      {"iPhone5,2", "iPhone 5"},
      {"iPad3,4", "iPad"},            {"iPad2,5", "iPad Mini"},       {"iPhone5,3", "iPhone 5c"},
      {"iPhone5,4", "iPhone 5c"},     {"iPhone6,1", "iPhone 5s"},     {"iPhone6,2", "iPhone 5s"},
      {"iPhone7,1", "iPhone 6 Plus"}, {"iPhone7,2", "iPhone 6"},      {"iPhone8,1", "iPhone 6S"},
      {"iPhone8,2", "iPhone 6S Plus"}, {"iPhone8,4", "iPhone SE"},    {"iPad4,1", "iPad Air"},
      {"iPad4,2", "iPad Air"},        {"iPad4,4", "iPad Mini"},       {"iPad4,5", "iPad Mini"},
      {"iPad4,7", "iPad Mini"},
  };
  return table;
}

}  // namespace

// ---- switching and files ------------------------------------------------------------------------

void startLogging() {
  guardedAlways([] {
    auto s = shared();
    bool created = false;
    {
      std::lock_guard lock(s->mutex);
      if (!s->logger) {
        s->logger = std::make_shared<Logger>();
        s->on.store(true, std::memory_order_release);
        created = true;
      }
    }
    if (created) {
      std::lock_guard lock(s->fileMutex);
      ensureLogFile(TWLogger::logFilePath());
    }
    setLoggingFlag(true);
  });
}

void stopLogging() {
  guardedAlways([] {
    auto s = shared();
    std::shared_ptr<Logger> dropped;
    {
      std::lock_guard lock(s->mutex);
      dropped = std::move(s->logger);
      s->on.store(false, std::memory_order_release);
    }
    setLoggingFlag(false);
  });
}

// Two calls in a row leave an empty test: the second finds "[" as the last byte and appends at the
// end, which gives [],[ in the list.
void AddNewTest() {
  guardedRecord([] {
    auto s = shared();
    std::lock_guard lock(s->fileMutex);
    appendToLogFile(kTestBoundary);
  });
}

std::optional<std::filesystem::path> TemporalMeshLogFilePath() {
  try {
    auto s = shared();
    const auto copy = TWLogger::temporalLogFilePath();
    const auto log = TWLogger::logFilePath();
    std::lock_guard lock(s->fileMutex);
    // The old copy goes first, so that a failure further down does not leave an outdated one to be
    // taken for the new.
    platform::removeFile(copy);
    std::string closed;
    if (const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      // Our own file, and no one appends while we hold the file lock.
      char buffer[1 << 16];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        closed.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
    // With no log to read, the copy is written empty and its path is still returned; the closing
    // brackets alone would not be JSON.
    if (!closed.empty()) {
      // A log ending in a record loses its last comma and closes as {...}]]}. One ending in a
      // boundary closes as []]}, with an empty last test.
      if (closed.back() == ',') closed.pop_back();
      closed += kClosing;
    }
    if (!platform::writeFileAtomically(copy, closed, platform::FileProtection::Complete)) return std::nullopt;
    return copy;
  } catch (...) {
    return std::nullopt;
  }
}

void DeleteTemporalLogFile() {
  guardedRecord([] {
    auto s = shared();
    // The lock keeps the copy from being deleted while TemporalMeshLogFilePath is still making it.
    std::lock_guard lock(s->fileMutex);
    platform::removeFile(TWLogger::temporalLogFilePath());
  });
}

// Works with logging off as well. The logger, the user UUID and the peer registry stay as they
// are, so logging simply goes on in a new file.
void RemoveMeshLogFile() {
  guardedAlways([] {
    auto s = shared();
    std::lock_guard lock(s->fileMutex);
    if (!platform::removeFile(TWLogger::logFilePath())) LogTrace("Error al borrar el archivo de log");
  });
}

double LogTime() {
  const auto wall = platform::DeviceContext::current().clock().wallNow();
  // The double keeps fractions of a millisecond: 1.5 seconds after the epoch gives 1500.0.
  return std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count();
}

// Stored even while logging is off, so that a log started later has the UUID in its header.
void UpdateUUIDForLog(const LogText& userUUID) {
  guardedAlways([&] {
    auto s = shared();
    std::lock_guard lock(s->mutex);
    s->userUUID = userUUID;
  });
}

void ChangeLastMeshLogPeer(const LogText& peerUUID) {
  guardedRecord([&] {
    auto s = shared();
    std::lock_guard lock(s->mutex);
    s->lastMeshPeer = peerUUID;
  });
}

// ---- records ------------------------------------------------------------------------------------

void LogTransmitterEvent(std::uint32_t eventId, const LogText& messageId, const std::optional<Map>& messageInfo,
                         const LogText& crc, const std::optional<std::vector<std::string>>& discardedMessageIds) {
  guardedRecord([&] {
    Map f;
    // This record marks absent text with "*", where the other kinds write "".
    const auto star = [](const LogText& t) { return t.value_or("*"); };
    // The event number decides which fields the record has. Above 11 none of the tests here match,
    // and the record holds just its time and type.
    if (eventId <= 11) f["event_id"] = eventId;
    if (eventId == 4 || eventId == 5) f["crc"] = star(crc);
    // Events 6 to 9 and 11 concern a single message and carry its id, info and crc; events 4 and 5
    // carry the crc without a message.
    if ((eventId >= 6 && eventId <= 9) || eventId == 11) {
      f["message_id"] = star(messageId);
      f["message_info"] = messageInfo.value_or(Map{});
      f["crc"] = star(crc);
    }
    // The key is written even without a list, then with an empty array.
    if (eventId == 10) {
      Array ids;
      if (discardedMessageIds)
        for (const auto& id : *discardedMessageIds) ids.emplace_back(id);
      f["discarded_messages_id"] = std::move(ids);
    }
    writeRecord(0, std::move(f));
  });
}

void LogTransmitterErrorEvent(std::uint32_t eventId, const LogText& messageId, const LogText& crc,
                              const LogText& error) {
  guardedRecord([&] {
    writeRecord(1, makeMap({{"event_id", eventId}, {"message_id", text(messageId)}, {"crc", text(crc)},
                            {"error", text(error)}}));
  });
}

namespace event_log_detail {

bool enabled() noexcept {
  try {
    // No copy of the shared pointer: this runs for every record a caller might make.
    return platform::DeviceContext::current().state<LogState>().shared->on.load(std::memory_order_acquire);
  } catch (...) {
    return false;
  }
}

void statusEvent(std::uint32_t eventId, const LogText& crc, const std::string& comment) {
  writeRecord(2, makeMap({{"event_id", eventId}, {"crc", text(crc)}, {"comment", comment}}));
}

void statusErrorEvent(std::uint32_t eventId, const LogText& crc, const std::string& description) {
  // The event number stands under "error_message" in this record, not under "event_id", so whoever
  // reads type 3 must look for it there.
  writeRecord(3, makeMap({{"error_message", eventId}, {"crc", text(crc)}, {"error_description", description}}));
}

void communicationEvent(std::uint32_t eventId, const LogText& crc, const std::optional<Map>& packet,
                        const std::string& comment) {
  // An absent packet is written as an empty map, so the key is there in either case.
  writeRecord(4, makeMap({{"event_id", eventId}, {"crc", text(crc)}, {"packet", packet.value_or(Map{})},
                          {"comment", comment}}));
}

void communicationErrorEvent(std::uint32_t eventId, const LogText& crc, const std::string& error) {
  writeRecord(5, makeMap({{"event_id", eventId}, {"crc", text(crc)}, {"error", error}}));
}

}  // namespace event_log_detail

void LogMessageEvent(std::uint32_t eventId, int, const LogText& messageId, const LogText& crc) {
  guardedRecord([&] {
    writeRecord(6, makeMap({{"event_id", eventId}, {"crc", text(crc)}, {"message_id", text(messageId)}}));
  });
}

void LogMessageErrorEvent(std::uint32_t eventId, int, const LogText& messageId, const LogText& crc,
                          const LogText& error) {
  guardedRecord([&] {
    writeRecord(7, makeMap({{"event_id", eventId}, {"message_id", text(messageId)}, {"crc", text(crc)},
                            {"error", text(error)}}));
  });
}

void LogMeshEvent(std::uint32_t eventId, const LogText& messageId, const LogText& crc,
                  const std::optional<Map>& meshInfo, const LogText& comment) {
  guardedRecord([&] {
    // The given crc wins; without one the last mesh peer is used, and "" when that is not set
    // either.
    std::string peer;
    if (crc) {
      peer = *crc;
    } else {
      auto s = shared();
      // Must be released before writeRecord, which locks the same mutex to look for the logger;
      // holding it across that call would deadlock.
      std::lock_guard lock(s->mutex);
      peer = text(s->lastMeshPeer);
    }
    writeRecord(8, makeMap({{"event_id", eventId}, {"message_id", text(messageId)}, {"crc", peer},
                            {"mesh_info", meshInfo.value_or(Map{})}, {"comment", text(comment)}}));
  });
}

void LogMeshErrorEvent(std::uint32_t eventId, const std::vector<std::string>& meshPacketIds, const LogText& error) {
  guardedRecord([&] {
    // The ids go out as one text, not as an array: "a" and "b" give "a, b", and an empty list
    // gives "".
    std::string joined;
    for (std::size_t i = 0; i < meshPacketIds.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += meshPacketIds[i];
    }
    writeRecord(9, makeMap({{"event_id", eventId}, {"deleted_messages_id", joined}, {"error", text(error)}}));
  });
}

void LogGatewayEvent(std::uint32_t eventId, int, const LogText& messageId) {
  guardedRecord([&] { writeRecord(10, makeMap({{"event_id", eventId}, {"message_id", text(messageId)}})); });
}

void LogGatewayErrorEvent(std::uint32_t eventId, int, const LogText& messageId, const LogText& error) {
  guardedRecord([&] {
    writeRecord(11, makeMap({{"event_id", eventId}, {"message_id", text(messageId)}, {"error", text(error)}}));
  });
}

// ---- the peer registry --------------------------------------------------------------------------

void RegisterLogBLECRC(std::string_view peerIdentifier, std::string_view userUUID) {
  guardedRecord([&] {
    auto s = shared();
    std::lock_guard lock(s->mutex);
    // The first UUID registered for a peer stays; a later call with the same identifier changes
    // nothing.
    s->peerRegistry.try_emplace(std::string(peerIdentifier), std::string(userUUID));
  });
}

// Gives 0 when logging is off, the peer is unknown or something throws. The CRC-32 of an empty
// UUID is 0 too, so callers cannot tell these cases apart.
std::uint32_t CRCCBPeer(std::string_view peerIdentifier) {
  try {
    auto s = shared();
    std::lock_guard lock(s->mutex);
    if (!s->logger) return 0;
    const auto it = s->peerRegistry.find(std::string(peerIdentifier));
    return it == s->peerRegistry.end() ? 0 : crc32(it->second);
  } catch (...) {
    return 0;
  }
}

std::string CRCStringCBPeer(std::string_view peerIdentifier) {
  try {
    // Logging off or an unknown peer therefore reads "0"; the empty string appears just when
    // building the text throws.
    return std::to_string(CRCCBPeer(peerIdentifier));
  } catch (...) {
    return std::string();
  }
}

// ---- the logger's operations --------------------------------------------------------------------

void TWLogger::recoverLoggingState() {
  if (isLoggingEnabled()) startLogging();
}

// Reads the saved switch, not the logger. After a relaunch it can be true before
// recoverLoggingState has made a logger.
bool TWLogger::isLoggingEnabled() {
  try {
    return platform::DeviceContext::current().userDefaults().boolForKey(kLoggingEnabledKey);
  } catch (...) {
    return false;
  }
}

std::filesystem::path TWLogger::logFilePath() {
  return platform::DeviceContext::current().documentsDirectory() / kLogFileName;
}

std::filesystem::path TWLogger::temporalLogFilePath() {
  auto& device = platform::DeviceContext::current();
  std::string name = platform::safeFileComponent(device.bundle().deviceName);
  // Without this an empty name would give a file called just ".txt".
  if (name.empty()) name = "_";
  // A device named "log" gets "log_.txt". With equal paths TemporalMeshLogFilePath would delete
  // the log before reading it.
  if (name + ".txt" == kLogFileName) name += "_";  // the copy must never replace the log itself
  return device.documentsDirectory() / (name + ".txt");
}

// An exact match in the table wins; otherwise the family name found in the identifier is used.
// "iPhone9,1" is not in the table and gives "iPhone".
std::string TWLogger::deviceModelName(std::string_view machine) {
  const auto& table = modelTable();
  if (const auto it = table.find(machine); it != table.end()) return it->second;
  if (machine.find("iPod") != std::string_view::npos) return "iPod Touch";
  if (machine.find("iPad") != std::string_view::npos) return "iPad";
  if (machine.find("iPhone") != std::string_view::npos) return "iPhone";
  return "Unknown";
}

Map TWLogger::getCurrentDeviceUserInfo() {
  auto& device = platform::DeviceContext::current();
  // Copied out in a block of its own, so the mutex is free again before the map is built. Callers
  // may hold the file lock but must not hold the state mutex.
  LogText uuid;
  {
    auto s = shared();
    std::lock_guard lock(s->mutex);
    uuid = s->userUUID;
  }
  // Without a UUID the "crc" is "", not the "0" that crc32String gives for an empty text.
  return makeMap({
      {"uuid", text(uuid)},
      {"crc", uuid ? crc32String(*uuid) : std::string()},
      {"device_name", device.bundle().deviceName},
      {"device_type", 1},
      {"time", LogTime()},
      {"os_version", device.bundle().systemVersion},
      {"phone_model", deviceModelName(device.bundle().machine)},
  });
}

// Encodes a complete document with one empty test and cuts its end off: "tests":[[]]} becomes
// "tests":[[ and the first record can follow directly. This needs an encoder that puts no blanks
// between the closing brackets.
std::string TWLogger::getInitialLogContent() {
  // Keys are written in sorted order: "device_info" comes first and "tests" last, as the layout needs.
  const Value whole(makeMap({{"device_info", sanitizedDictionaryForJSON(getCurrentDeviceUserInfo())},
                             {"tests", Array{Value(Array{})}}}));
  auto json = json::encode(whole);
  if (!json || json->size() < 3) return std::string();
  json->resize(json->size() - 3);  // less the closing "]]}"
  return *json;
}

}  // namespace tw
