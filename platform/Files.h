#pragma once
// File helpers over the real file system (both backends: a simulated device gets a private
// documents directory of its own).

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

}  // namespace tw::platform
