#pragma once
// One simulated device with a powered radio, current for the test, and the scripted components and
// recording delegate a transmitter on it is built with.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "foundation/TWLogger.h"
#include "platform/Files.h"

#include "platform/ble/sim/SimRadio.h"
#include "platform/sim/SimWorld.h"
#include "tests/support/ScriptedOperator.h"

namespace tw::test {

class OneDeviceTransmitterTest : public ::testing::Test {
 protected:
  OneDeviceTransmitterTest() : device_(world_.addDevice("a")), scope_(device_) { radio_.attach(device_); }

  // Lets queued work and short delays run.
  void run() { world_.advance(std::chrono::milliseconds(20)); }

  // The transmitter records of the event log (file logging on), one line each: the event id, then
  // the message id and the crc field where the record has them ("6 <id> <uuid>", "4 <uuid>", "0").
  static std::vector<std::string> transmitterRecords() {
    std::vector<std::string> records;
    const auto path = TemporalMeshLogFilePath();
    const auto text = path ? platform::readTextFile(*path, 1 << 20) : std::nullopt;
    const auto doc = text ? json::decode(*text) : std::nullopt;
    const Value* tests = doc ? doc->find("tests") : nullptr;
    EXPECT_TRUE(tests && tests->ifArray() && !tests->ifArray()->empty()) << text.value_or("(no log)");
    if (!tests || !tests->ifArray() || tests->ifArray()->empty() || !tests->ifArray()->at(0).ifArray()) return records;
    for (const Value& r : *tests->ifArray()->at(0).ifArray()) {
      if (r.find("log_type")->toInt64() != 0) continue;
      std::string line = std::to_string(*r.find("event_id")->toInt64());
      if (const Value* id = r.find("message_id"); id && id->ifString() && *id->ifString() != "*") line += " " + *id->ifString();
      if (const Value* crc = r.find("crc"); crc && crc->ifString()) line += " " + *crc->ifString();
      records.push_back(line);
    }
    return records;
  }

  platform::sim::SimWorld world_;
  platform::DeviceContext& device_;
  platform::DeviceScope scope_;
  platform::ble::sim::SimRadio radio_;
  std::shared_ptr<ComponentLog> log_ = std::make_shared<ComponentLog>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

}  // namespace tw::test
