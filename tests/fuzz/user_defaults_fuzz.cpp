// User-defaults file: whatever a file holds, the store loads, takes a change, and writes a file that
// loads with the same answers.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/real/RealBackend.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() / ("tw-fuzz-defaults-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  const auto file = dir / "defaults";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string key = "logging_enabled";
  bool before = false;
  {
    tw::platform::real::FileUserDefaults defaults(file);
    before = defaults.boolForKey(key);
    defaults.setBool("tw_fuzz_probe", true);
    defaults.synchronize();
  }
  tw::platform::real::FileUserDefaults reloaded(file);
  TW_FUZZ_CHECK(reloaded.boolForKey("tw_fuzz_probe"));
  TW_FUZZ_CHECK(reloaded.boolForKey(key) == before);
  return 0;
}
