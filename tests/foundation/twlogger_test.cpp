/*
 * Runs the event log on simulated devices and checks what reaches their files. Records are
 * appended to a raw log that is left open at its end, and TemporalMeshLogFilePath() writes a
 * closed copy, named after the device, that parses as JSON; closedCopy() and groups() read that
 * copy for the checks. The log functions take no device and act on the one whose DeviceScope is
 * open, so a scope must exist before a call. The on/off state and the files belong to that device,
 * and the record functions write nothing while logging is off.
 */
#include "foundation/TWLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "foundation/Json.h"
#include "foundation/StringUtils.h"
#include "platform/Files.h"
#include "platform/sim/SimWorld.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The system version and machine are fixed because the device_info check expects "10.3" and
// "iPhone 6S", the model name for iPhone8,1. The name given here also names the closed copy.
platform::BundleInfo bundle(std::string name) {
  platform::BundleInfo b;
  b.deviceName = std::move(name);
  b.systemVersion = "10.3";
  b.machine = "iPhone8,1";
  return b;
}

class EventLogTest : public ::testing::Test {
 protected:
  // Opens the scope on the new device, so the log functions a test calls act on it. The wall clock
  // is pinned to 1500000000 s, which device_info reports in milliseconds as 1500000000000.
  explicit EventLogTest(std::string name = "Maria") : device(world.addDevice("A", bundle(std::move(name)))), scope(device) {
    world.setWallEpoch(platform::Clock::WallTime(std::chrono::seconds(1500000000)));
  }

  std::string logText() { return platform::readTextFile(TWLogger::logFilePath(), 1 << 20).value_or("<missing>"); }
  // Makes a new closed copy on each call and decodes it. A failure comes back as a string Value
  // that says what went wrong, so a comparison with a map fails with the reason in its output.
  Value closedCopy() {
    const auto path = TemporalMeshLogFilePath();
    if (!path) return Value("<no path>");
    const auto text = platform::readTextFile(*path, 1 << 20);
    if (!text) return Value("<unreadable>");
    // Records sit three levels deep in the document; let them keep all of their own depth.
    json::Limits limits;
    limits.maxDepth += 3;
    std::string error;
    auto v = json::decode(*text, limits, &error);
    return v ? *v : Value("<invalid JSON (" + error + "): " + *text + ">");
  }
  // The records of the closed copy, grouped by test, as their "event_id" values.
  std::vector<std::vector<std::int64_t>> groups() {
    std::vector<std::vector<std::int64_t>> out;
    const Value copy = closedCopy();
    const Value* tests = copy.find("tests");
    // {{-1}} stands for a copy without a "tests" array and -2 for an event_id that is no integer,
    // so neither looks like a real id. Each record must have an event_id: status errors, which
    // keep their number under error_message, cannot be read this way.
    if (!tests || !tests->ifArray()) return {{-1}};
    for (const auto& g : *tests->ifArray()) {
      out.emplace_back();
      for (const auto& r : *g.ifArray()) out.back().push_back(r.find("event_id")->toInt64().value_or(-2));
    }
    return out;
  }
  void record(std::uint32_t id) { LogMessageEvent(id, 1, "m" + std::to_string(id), "c"); }

  // Declared in this order because construction follows it: the device comes from the world, and
  // the scope is opened on the device and closed first.
  platform::sim::SimWorld world;
  platform::DeviceContext& device;
  platform::DeviceScope scope;
};

TEST_F(EventLogTest, RecordsGroupIntoTestsAndTheClosedCopyIsJson) {
  UpdateUUIDForLog("5a1e5f4c-0000-4000-8000-000000000001");
  startLogging();
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{}}));
  record(1);
  record(2);
  AddNewTest();
  record(3);
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}}));

  // After records 1 and 2 the raw file ends in a comma; AddNewTest() puts "],[" in place of it,
  // and record 3 adds its own trailing comma. The closing brackets exist in the copy alone, so the
  // raw file can still be appended to after a copy is made.
  const std::string raw = logText();
  EXPECT_EQ(raw.rfind("{\"device_info\":{", 0), 0u) << raw;
  EXPECT_EQ(raw.back(), ',');
  EXPECT_NE(raw.find("],["), std::string::npos);
  EXPECT_EQ(raw.find(",],["), std::string::npos) << "the boundary must replace the trailing comma";

  const Value copy = closedCopy();
  ASSERT_TRUE(copy.isMap()) << copy;
  EXPECT_EQ(copy.ifMap()->size(), 2u);
  const Value expectedInfo(makeMap({{"uuid", "5a1e5f4c-0000-4000-8000-000000000001"},
                                    {"crc", crc32String("5a1e5f4c-0000-4000-8000-000000000001")},
                                    {"device_name", "Maria"},
                                    {"device_type", 1},
                                    {"time", 1500000000000.0},
                                    {"os_version", "10.3"},
                                    {"phone_model", "iPhone 6S"}}));
  EXPECT_EQ(*copy.find("device_info"), expectedInfo);
  EXPECT_EQ(TemporalMeshLogFilePath(), device.documentsDirectory() / "Maria.txt");
}

TEST_F(EventLogTest, BoundaryRightAfterStartAndEmptyOrMissingFiles) {
  startLogging();
  // There is no record yet and so no trailing comma to replace; the boundary must still leave
  // valid JSON, with the first group empty.
  AddNewTest();
  record(7);
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{}, {7}}));
  EXPECT_EQ(closedCopy().find("device_info")->find("uuid")->ifString() != nullptr, true);

  RemoveMeshLogFile();
  EXPECT_FALSE(platform::fileExists(TWLogger::logFilePath()));
  const auto path = TemporalMeshLogFilePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(platform::readTextFile(*path, 100), std::optional<std::string>("")) << "no log gives an empty copy";

  // A record while the file is gone starts a fresh file with it.
  record(8);
  // The fresh file is a full document again with one group; the empty group and record 7 went with
  // the old file.
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{8}}));
  DeleteTemporalLogFile();
  EXPECT_FALSE(platform::fileExists(*path));
}

TEST_F(EventLogTest, NothingIsWrittenWhileOffButTheFileStays) {
  record(1);
  AddNewTest();
  EXPECT_FALSE(platform::fileExists(TWLogger::logFilePath()));
  startLogging();
  record(2);
  stopLogging();
  EXPECT_FALSE(TWLogger::isLoggingEnabled());
  record(3);
  // A CRC given as a callable is not even made for a record that is not written.
  int made = 0;
  // Counts its calls, so the zero below shows that the four functions check the switch before they
  // ask for the CRC.
  const auto crc = [&made] {
    ++made;
    return std::string("c");
  };
  LogStatusEvent(4, 1, crc);
  LogStatusErrorEvent(4, 1, crc, "%d", 1);
  LogCommunicationEvent(4, 1, crc, std::nullopt);
  LogCommunicationErrorEvent(4, 1, crc, "%d", 1);
  EXPECT_EQ(made, 0);
  AddNewTest();
  ChangeLastMeshLogPeer("peer");
  const auto copy = TemporalMeshLogFilePath();  // works while off
  ASSERT_TRUE(copy);
  DeleteTemporalLogFile();  // does nothing while off
  EXPECT_TRUE(platform::fileExists(*copy));
  // A boundary written while off would show here as a second, empty group.
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{2}}));
  RemoveMeshLogFile();  // works while off
  EXPECT_FALSE(platform::fileExists(TWLogger::logFilePath()));
  RemoveMeshLogFile();  // nothing to delete: a trace line, nothing else
}

TEST_F(EventLogTest, EachRecordFunctionWritesExactlyItsFields) {
  startLogging();
  // Used as the CRC of a mesh record that is given none: the "mesh without crc" case expects
  // "last-peer".
  ChangeLastMeshLogPeer("last-peer");
  const Map packet = makeMap({{"et", 1}, {"ct", Bytes{1, 2}}, {"n", nullptr}});
  const Map sanitizedPacket = makeMap({{"et", 1}, {"ct", "(binary)"}, {"n", ""}});
  const auto crcCallable = [] { return std::string("c"); };
  struct Case {
    const char* name;
    std::function<void()> call;
    // The expected log_type. Each family has an even number for its events and the next odd one
    // for its errors, from transmitter 0 and 1 to gateway 10 and 11.
    int type;
    Map fields;
  };
  // For transmitter events the id decides which fields are written: 2 keeps just the id, 5 adds
  // the CRC, 6 and 11 add message id, info and CRC, 10 carries the discarded list, and 12 has no
  // fields of its own, not even event_id. Arguments an event does not use are dropped. Absent
  // texts become "*" there but "" in the other functions, transmitter errors included; the mesh
  // CRC falls back to the last peer.
  const Case cases[] = {
      {"transmitter 2", [] { LogTransmitterEvent(2, "m", makeMap({{"a", 1}}), "c", {{"x"}}); }, 0,
       makeMap({{"event_id", 2}})},
      {"transmitter 5 without crc", [] { LogTransmitterEvent(5); }, 0, makeMap({{"event_id", 5}, {"crc", "*"}})},
      {"transmitter 6", [&] { LogTransmitterEvent(6, "m", packet, "c"); }, 0,
       makeMap({{"event_id", 6}, {"message_id", "m"}, {"message_info", sanitizedPacket}, {"crc", "c"}})},
      {"transmitter 11 absent", [] { LogTransmitterEvent(11); }, 0,
       makeMap({{"event_id", 11}, {"message_id", "*"}, {"message_info", Map{}}, {"crc", "*"}})},
      {"transmitter 10", [] { LogTransmitterEvent(10, "m", std::nullopt, "c", {{"a", "b"}}); }, 0,
       makeMap({{"event_id", 10}, {"discarded_messages_id", Array{"a", "b"}}})},
      {"transmitter 10 absent list", [] { LogTransmitterEvent(10); }, 0,
       makeMap({{"event_id", 10}, {"discarded_messages_id", Array{}}})},
      {"transmitter 12", [] { LogTransmitterEvent(12, "m", std::nullopt, "c"); }, 0, Map{}},
      {"transmitter error", [] { LogTransmitterErrorEvent(3, "m", std::nullopt, "boom"); }, 1,
       makeMap({{"event_id", 3}, {"message_id", "m"}, {"crc", ""}, {"error", "boom"}})},
      {"status", [] { LogStatusEvent(4, 1, "c", "peer %@ at %d%%", std::string("p"), 5); }, 2,
       makeMap({{"event_id", 4}, {"crc", "c"}, {"comment", "peer p at 5%"}})},
      {"status without format", [] { LogStatusEvent(4, 1, std::nullopt); }, 2,
       makeMap({{"event_id", 4}, {"crc", ""}, {"comment", ""}})},
      {"status error", [] { LogStatusErrorEvent(9, 1, "c", "Initial connection not completed"); }, 3,
       makeMap({{"error_message", 9}, {"crc", "c"}, {"error_description", "Initial connection not completed"}})},
      {"communication", [&] { LogCommunicationEvent(6, 1, "c", packet, "sent %d", 3); }, 4,
       makeMap({{"event_id", 6}, {"crc", "c"}, {"packet", sanitizedPacket}, {"comment", "sent 3"}})},
      {"communication without packet", [] { LogCommunicationEvent(6, 0, "c", std::nullopt); }, 4,
       makeMap({{"event_id", 6}, {"crc", "c"}, {"packet", Map{}}, {"comment", ""}})},
      {"communication error", [] { LogCommunicationErrorEvent(2, 2, "c", "%@", std::string("bad")); }, 5,
       makeMap({{"event_id", 2}, {"crc", "c"}, {"error", "bad"}})},
      // The CRC as a callable (made only for a written record) gives the same fields.
      {"status, crc callable", [&] { LogStatusEvent(4, 1, crcCallable, "n %d", 1); }, 2,
       makeMap({{"event_id", 4}, {"crc", "c"}, {"comment", "n 1"}})},
      {"status error, crc callable", [&] { LogStatusErrorEvent(9, 1, crcCallable); }, 3,
       makeMap({{"error_message", 9}, {"crc", "c"}, {"error_description", ""}})},
      {"communication, crc callable", [&] { LogCommunicationEvent(6, 0, crcCallable, packet); }, 4,
       makeMap({{"event_id", 6}, {"crc", "c"}, {"packet", sanitizedPacket}, {"comment", ""}})},
      {"communication error, crc callable", [&] { LogCommunicationErrorEvent(2, 2, crcCallable, "%d", 7); }, 5,
       makeMap({{"event_id", 2}, {"crc", "c"}, {"error", "7"}})},
      {"message", [] { LogMessageEvent(1, 1, "m", "c"); }, 6,
       makeMap({{"event_id", 1}, {"crc", "c"}, {"message_id", "m"}})},
      {"message error", [] { LogMessageErrorEvent(1, 0, std::nullopt, "c", "e"); }, 7,
       makeMap({{"event_id", 1}, {"message_id", ""}, {"crc", "c"}, {"error", "e"}})},
      {"mesh", [&] { LogMeshEvent(3, "m", "c", packet, "note"); }, 8,
       makeMap({{"event_id", 3}, {"message_id", "m"}, {"crc", "c"}, {"mesh_info", sanitizedPacket},
                {"comment", "note"}})},
      {"mesh without crc", [] { LogMeshEvent(3, std::nullopt, std::nullopt, std::nullopt, std::nullopt); }, 8,
       makeMap({{"event_id", 3}, {"message_id", ""}, {"crc", "last-peer"}, {"mesh_info", Map{}}, {"comment", ""}})},
      {"mesh error", [] { LogMeshErrorEvent(5, {"id1", "id2", "id3"}, "full"); }, 9,
       makeMap({{"event_id", 5}, {"deleted_messages_id", "id1, id2, id3"}, {"error", "full"}})},
      {"mesh error, no packets", [] { LogMeshErrorEvent(5, {}, std::nullopt); }, 9,
       makeMap({{"event_id", 5}, {"deleted_messages_id", ""}, {"error", ""}})},
      {"gateway", [] { LogGatewayEvent(8, 2, "m"); }, 10, makeMap({{"event_id", 8}, {"message_id", "m"}})},
      {"gateway error", [] { LogGatewayErrorEvent(8, 2, "m", "e"); }, 11,
       makeMap({{"event_id", 8}, {"message_id", "m"}, {"error", "e"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveMeshLogFile();
    // Gives each case its own time, so a stale value would not match. The check against LogTime()
    // below works because the simulated clock stands still between the write and the comparison.
    world.advance(1500us);
    c.call();
    const Value copy = closedCopy();
    const Value* tests = copy.find("tests");
    ASSERT_TRUE(tests && tests->ifArray() && tests->ifArray()->size() == 1) << copy;
    const Array& records = *(*tests->ifArray())[0].ifArray();
    ASSERT_EQ(records.size(), 1u);
    // A copy, from which the two common fields are erased after their checks; the rest must match
    // exactly, so an extra field fails as well as a missing one.
    Map fields = *records[0].ifMap();
    EXPECT_EQ(fields["log_type"], Value(c.type));
    EXPECT_EQ(fields["time"], Value(LogTime()));
    fields.erase("log_type");
    fields.erase("time");
    EXPECT_EQ(Value(fields), Value(c.fields));
  }
}

TEST_F(EventLogTest, ValuesJsonCannotHoldStillGiveAValidCopy) {
  startLogging();
  Value deep = Map{};
  for (int i = 0; i < 60; ++i) deep = makeMap({{"d", deep}});
  // The CRC is no valid UTF-8, and JSON has no form for NaN or, in the next call, infinity. What
  // is written in their place is not checked, just that both records decode.
  LogCommunicationEvent(1, 1, std::string("\xff\xfe"), makeMap({{"deep", deep}, {"nan", std::nan("")}}), "x");
  LogMeshEvent(2, "m", "c", makeMap({{"inf", std::numeric_limits<double>::infinity()}, {"list", Array{nullptr, Bytes{1}}}}), "y");
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{1, 2}}));
}

TEST_F(EventLogTest, ThePeerRegistryKeepsTheFirstPairAndAnswersOnlyWhileOn) {
  RegisterLogBLECRC("peer-1", "ignored-while-off");
  startLogging();
  // "0" shows that the pair registered while off was dropped, as an unknown peer gives the same
  // answer.
  EXPECT_EQ(CRCStringCBPeer("peer-1"), "0");
  RegisterLogBLECRC("peer-1", "first");
  RegisterLogBLECRC("peer-1", "second");
  EXPECT_EQ(CRCCBPeer("peer-1"), crc32("first"));
  EXPECT_EQ(CRCStringCBPeer("peer-1"), crc32String("first"));
  EXPECT_EQ(CRCStringCBPeer("unknown"), "0");
  stopLogging();
  EXPECT_EQ(CRCCBPeer("peer-1"), 0u);
  startLogging();
  EXPECT_EQ(CRCCBPeer("peer-1"), crc32("first")) << "the registry outlives a switch off and on";
}

TEST_F(EventLogTest, LoggingSurvivesARelaunchThroughTheFlag) {
  startLogging();
  record(1);
  EXPECT_TRUE(device.userDefaults().boolForKey("logging_enabled"));
  world.relaunch(device);
  record(2);  // a fresh launch: off until recovered
  TWLogger::recoverLoggingState();
  record(3);
  // Record 2 is missing, and 3 lands in the same group as 1: recovery continues the existing file
  // and adds no boundary.
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{1, 3}}));

  // Stopping must reach the stored flag too, or the recovery after the relaunch would switch
  // logging on again.
  stopLogging();
  world.relaunch(device);
  TWLogger::recoverLoggingState();
  record(4);
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{1, 3}}));
  EXPECT_FALSE(TWLogger::isLoggingEnabled());
}

TEST_F(EventLogTest, DevicesKeepTheirOwnLogs) {
  auto& other = world.addDevice("B", bundle("Other"));
  startLogging();
  record(1);
  {
    platform::DeviceScope s(other);
    EXPECT_FALSE(platform::fileExists(TWLogger::logFilePath()));
    EXPECT_EQ(TemporalMeshLogFilePath(), other.documentsDirectory() / "Other.txt");
    record(9);  // off on this device
    EXPECT_FALSE(platform::fileExists(TWLogger::logFilePath()));
  }
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{1}}));
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
  startLogging();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each writer opens its own scope on the shared device instead of relying on the one the
      // main thread holds.
      platform::DeviceScope s(device);
      for (int i = 0; i < 50; ++i) {
        record(static_cast<std::uint32_t>(t * 100 + i));
        // Runs at i = 9, 19, 29, 39 and 49: five boundaries, hence the six groups expected below,
        // empty ones included.
        if (t == 0 && i % 10 == 9) AddNewTest();
        // Copies are taken at i = 0, 20 and 40 while others append; they must not disturb the log.
        if (t == 1 && i % 20 == 0) (void)TemporalMeshLogFilePath();
      }
    });
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  const auto g = groups();
  for (const auto& group : g) total += group.size();
  EXPECT_EQ(total, 200u);
  EXPECT_EQ(g.size(), 6u);
}

class NamedLogDevice : public EventLogTest {
 protected:
  // With this name a plain ".txt" suffix would give log.txt; the name table below expects log_.txt
  // instead, which keeps the copy off the log.
  NamedLogDevice() : EventLogTest("log") {}
};

TEST_F(NamedLogDevice, TheCopyNeverReplacesTheLogAndFailsWithoutAPath) {
  startLogging();
  record(1);
  const auto path = TemporalMeshLogFilePath();
  ASSERT_TRUE(path);
  EXPECT_NE(*path, TWLogger::logFilePath());
  EXPECT_EQ(path->parent_path(), device.documentsDirectory());
  record(2);
  EXPECT_EQ(groups(), (std::vector<std::vector<std::int64_t>>{{1, 2}})) << "the log lost records to its copy";
  DeleteTemporalLogFile();
  EXPECT_TRUE(platform::fileExists(TWLogger::logFilePath()));

  // A copy that cannot be written (a directory stands in its way) gives no path.
  fs::create_directory(*path);
  EXPECT_EQ(TemporalMeshLogFilePath(), std::nullopt);
}

TEST(EventLogNames, CopyNamesAreOneComponentInTheDocuments) {
  // Slashes become underscores, and an empty name or ".." becomes "_". "log" gets an extra
  // underscore but "LOG" does not, so that comparison is case-sensitive.
  const struct {
    const char* device;
    const char* file;
  } cases[] = {{"Maria's phone", "Maria's phone.txt"}, {"../up", ".._up.txt"}, {"", "_.txt"}, {"..", "_.txt"},
               {"log", "log_.txt"}, {"LOG", "LOG.txt"}};
  platform::sim::SimWorld world;
  for (const auto& c : cases) {
    auto& d = world.addDevice("d", bundle(c.device));
    platform::DeviceScope s(d);
    EXPECT_EQ(TWLogger::temporalLogFilePath(), d.documentsDirectory() / c.file) << c.device;
  }
}

TEST(EventLogModels, MachineIdentifiersGiveModelNames) {
  // The numbers after the family name matter: iPad4,2 is an iPad Air while iPad4,7 is an iPad
  // Mini, so a prefix such as "iPad4" cannot decide. Matching is case-sensitive, which leaves
  // "iphone9,1" unknown.
  const struct {
    const char* machine;
    const char* model;
  } cases[] = {
      {"x86_64", "Simulator"},   {"i386", "Simulator"},      {"iPod7,1", "iPod Touch"},  {"iPhone1,2", "iPhone"},
      {"iPad2,1", "iPad 2"},     {"iPhone3,3", "iPhone 4"},  {"iPhone4,1", "iPhone 4S"}, {"iPad2,5", "iPad Mini"},
      {"iPhone5,4", "iPhone 5c"}, {"iPhone6,2", "iPhone 5s"}, {"iPhone7,1", "iPhone 6 Plus"},
      {"iPhone7,2", "iPhone 6"}, {"iPhone8,2", "iPhone 6S Plus"}, {"iPhone8,4", "iPhone SE"},
      {"iPad4,2", "iPad Air"},   {"iPad4,7", "iPad Mini"},
      // Not in the table: the substring tests, in the order iPod, iPad, iPhone.
      {"iPhone9,3", "iPhone"},   {"iPad6,11", "iPad"},       {"iPod9,1", "iPod Touch"},  {"iPodiPad", "iPod Touch"},
      {"iPadiPhone", "iPad"},    {"aarch64", "Unknown"},     {"", "Unknown"},            {"iphone9,1", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(TWLogger::deviceModelName(c.machine), c.model) << c.machine;
}

}  // namespace
}  // namespace tw
