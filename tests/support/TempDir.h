#pragma once
// A fresh private temporary directory, removed with everything in it at the end of the scope.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tw::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tw-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tw::test
