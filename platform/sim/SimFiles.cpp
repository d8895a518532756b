/*
 * Keeps files in an in-memory map from path to bytes and protection, so nothing touches the disk.
 * Each method holds the one mutex throughout. failWrite and tearWrite arm counters that later
 * writes count down, so a chosen write can fail outright or leave partial content.
 */
#include <algorithm>

#include "platform/sim/SimWorld.h"

namespace tw::platform::sim {

bool SimFiles::write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                     FileProtection protection) {
  std::lock_guard lock(mutex_);
  ++writes_;
  // Both counters tick before either result is used, so a failing write also uses up a step of the
  // tear. After failWrite(2) the first write leaves 1 and succeeds, the second reaches 0 and
  // fails; 0 then means unarmed.
  const bool fail = writesUntilFailure_ > 0 && --writesUntilFailure_ == 0;
  const bool tear = writesUntilTear_ > 0 && --writesUntilTear_ == 0;
  if (fail) return false;
  if (tear) {
    const auto kept = static_cast<std::ptrdiff_t>(std::min(tearKeeps_, bytes.size()));
    // The old content is lost here even though the caller is told the write failed.
    files_[path] = File{{bytes.begin(), bytes.begin() + kept}, protection};
    return false;
  }
  files_[path] = File{bytes, protection};
  return true;
}

std::optional<std::vector<std::uint8_t>> SimFiles::read(const std::filesystem::path& path, std::size_t maxBytes) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end() || it->second.bytes.size() > maxBytes) return std::nullopt;
  return it->second.bytes;
}

bool SimFiles::exists(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return files_.count(path) > 0;
}

bool SimFiles::remove(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return files_.erase(path) > 0;
}

bool SimFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to, FileProtection protection) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(from);
  if (it == files_.end()) return false;
  File moved = std::move(it->second);
  // Erased before the insertion below, so renaming a path to itself keeps the file.
  files_.erase(it);
  moved.protection = protection;
  files_[to] = std::move(moved);
  return true;
}

void SimFiles::failWrite(int n) {
  std::lock_guard lock(mutex_);
  writesUntilFailure_ = std::max(n, 0);
}

void SimFiles::tearWrite(int n, std::size_t kept) {
  std::lock_guard lock(mutex_);
  writesUntilTear_ = std::max(n, 0);
  tearKeeps_ = kept;
}

std::size_t SimFiles::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::optional<FileProtection> SimFiles::protection(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.protection;
}

void SimFiles::removeAll(const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const auto& entry) {
    const auto rel = entry.first.lexically_relative(directory);
    // Compared by path component: for "/a", "/a/b" gives "b" and goes, while "/ab/x" gives
    // "../ab/x" and stays.
    return !rel.empty() && *rel.begin() != "..";
  });
}

}  // namespace tw::platform::sim
