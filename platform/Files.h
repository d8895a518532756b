#pragma once
// File helpers over the real file system, and a device's file store (DeviceContext::files()): the
// real backend's is the file system itself, a simulated device keeps its files in memory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

enum class FileProtection { None, Complete };  // Complete: mode 0600

// Writes through a temporary file in the same directory, flushes, and renames over `path`.
bool writeFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         FileProtection protection = FileProtection::Complete);
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text,
                         FileProtection protection = FileProtection::Complete);
// Reads a whole file; nothing when it is missing, unreadable or larger than maxBytes.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path, std::size_t maxBytes);
std::optional<std::string> readTextFile(const std::filesystem::path& path, std::size_t maxBytes);
bool fileExists(const std::filesystem::path& path);
bool removeFile(const std::filesystem::path& path);
// A name usable as one path component: separators and NULs replaced by "_", cut to at most 200
// bytes on a character boundary; "" (refused) for "", "." and "..".
std::string safeFileComponent(const std::string& name);
// Creates the directory and its missing parents; the last one gets mode 0700.
bool makePrivateDirectory(const std::filesystem::path& path);

// The files a device keeps in its documents directory (paths are whole paths there). Any thread.
class FileStore {
 public:
  virtual ~FileStore() = default;
  // Replaces the file as a whole: a reader sees the old bytes or the new ones, never a mix.
  virtual bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                     FileProtection protection = FileProtection::Complete) = 0;
  // The whole file; nothing when it is missing, unreadable or larger than maxBytes.
  virtual std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& path, std::size_t maxBytes) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual bool remove(const std::filesystem::path& path) = 0;
  // Gives the file another name (replacing a file of that name) and the protection given.
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to,
                      FileProtection protection) = 0;

  // Writes only when the file does not hold these bytes already: unchanged data costs a read.
  bool writeIfChanged(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                      FileProtection protection = FileProtection::Complete);
};

// The real file system: writes through a temporary file, fsynced, renamed over the target, the
// directory fsynced (writeFileAtomically).
class SystemFileStore final : public FileStore {
 public:
  bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
             FileProtection protection = FileProtection::Complete) override;
  std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& path, std::size_t maxBytes) override;
  bool exists(const std::filesystem::path& path) override;
  bool remove(const std::filesystem::path& path) override;
  bool rename(const std::filesystem::path& from, const std::filesystem::path& to, FileProtection protection) override;
};

}  // namespace tw::platform
