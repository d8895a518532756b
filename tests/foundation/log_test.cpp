/*
 * Captures stderr around the logging calls and compares the text exactly, prefix and newline
 * included. The level and the console switch are shared state, so the fixture saves the level
 * before a test and afterwards restores it and turns the console on. An argument that counts its
 * own formatting shows that silenced calls skip that work, and the last test checks that lines
 * stay whole when four threads log at once.
 */
#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tw {
namespace {

// Counts how often the log formats it, to show that nothing is formatted below the level.
struct CountingArg {
  int* formatted;
  std::string describe() const {
    ++*formatted;
    return "counted";
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = logLevel(); }
  void TearDown() override {
    setLogLevel(saved_);
    setConsoleLogEnabled(true);
  }

  // Runs every severity once at `level` and returns what reached the console.
  static std::string emitAllAt(std::uint64_t level) {
    setLogLevel(level);
    ::testing::internal::CaptureStderr();
    LogError("e %d", 1);
    LogInfo("i %@", "x");
    LogDebug("d %lu", 2UL);
    LogTrace("t");
    // Ends the capture begun above. googletest allows one stderr capture at a time, so a caller
    // must not have one open here.
    return ::testing::internal::GetCapturedStderr();
  }

  std::uint64_t saved_ = 0;
};

TEST_F(LogTest, LevelDecidesWhichSeveritiesPrint) {
  struct Case {
    std::uint64_t level;
    const char* expected;
  };
  // Errors print even at 0, and each step up to 3 adds one severity. UINT64_MAX would become -1 if
  // the level were narrowed to a signed type.
  const Case cases[] = {
      {0, "Error: e 1\n"},
      {1, "Error: e 1\nInfo: i x\n"},
      {2, "Error: e 1\nInfo: i x\nDebug: d 2\n"},
      {3, "Error: e 1\nInfo: i x\nDebug: d 2\nTrace: t\n"},
      {7, "Error: e 1\nInfo: i x\nDebug: d 2\nTrace: t\n"},
      {UINT64_MAX, "Error: e 1\nInfo: i x\nDebug: d 2\nTrace: t\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emitAllAt(c.level), c.expected) << "level " << c.level;
  }
}

TEST_F(LogTest, NothingIsFormattedBelowTheLevel) {
  struct Case {
    std::uint64_t level;
    const char* output;
    int formatted;
  };
  const Case cases[] = {
      {0, "", 0},
      {1, "Info: counted\n", 1},
      {2, "Info: counted\nDebug: counted\n", 2},
  };
  for (const Case& c : cases) {
    int formatted = 0;
    CountingArg arg{&formatted};
    setLogLevel(c.level);
    ::testing::internal::CaptureStderr();
    LogInfo("%@", arg);
    LogDebug("%@", arg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.output) << "level " << c.level;
    EXPECT_EQ(formatted, c.formatted) << "level " << c.level;
  }
}

TEST_F(LogTest, ConsoleOffPrintsAndFormatsNothingUntilOnAgain) {
  int formatted = 0;
  CountingArg arg{&formatted};
  setConsoleLogEnabled(false);
  // emitAllAt() leaves the level at 3, so from here the level would let the error, info and debug
  // calls through and the console switch alone holds them back.
  EXPECT_EQ(emitAllAt(3), "");
  ::testing::internal::CaptureStderr();
  LogError("%@", arg);
  LogInfo("%@", arg);
  LogDebug("%@", arg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(formatted, 0);
  setConsoleLogEnabled(true);
  EXPECT_EQ(emitAllAt(0), "Error: e 1\n");
}

TEST_F(LogTest, TraceTextIsNeverAFormat) {
  setLogLevel(3);
  ::testing::internal::CaptureStderr();
  // Even %% comes out as two signs, since the text is printed unformatted.
  LogTrace("100% done: %@ %s %d %n %%");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Trace: 100% done: %@ %s %d %n %%\n");
}

TEST_F(LogTest, ArgumentsAreNeverFormats) {
  ::testing::internal::CaptureStderr();
  LogError("peer said %@ and %s", std::string("%s%n%@"), "%d");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: peer said %s%n%@ and %d\n");
}

TEST_F(LogTest, ConcurrentCallersGetWholeLinesAndASharedLevel) {
  setLogLevel(1);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        LogInfo("thread %d line %d with some padding text", t, i);
        if (t == 0 && i == 100) setLogLevel(1);  // a concurrent write of the level is no race
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(::testing::internal::GetCapturedStderr());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("Info: thread ", 0), 0u) << line;
    ASSERT_NE(line.find(" with some padding text"), std::string::npos) << line;
  }
  // 4 threads times 200 lines; a line split or merged with another would change this count or fail
  // a check above.
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace tw
