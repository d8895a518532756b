/*
 * Replaces files whole and reads them under a size bound, on plain POSIX calls. Both
 * writeFileAtomically overloads end in writeBytes, which fills a temporary file, flushes it,
 * renames it over the target and then flushes the directory; that order keeps a half-written file
 * from standing under the final name. SystemFileStore passes its calls to these free functions,
 * except that its rename calls the system directly. Failures come back as false or an empty
 * optional.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <system_error>

namespace tw::platform {
namespace {

// write may take fewer bytes than asked, so the loop advances by what was taken; an interrupted
// call took none and is repeated.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the rename itself durable.
void syncDirectory(const std::filesystem::path& dir) {
  // parent_path() of a bare file name is empty, which here means the working directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool writeBytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size,
                FileProtection protection) {
  const auto dir = path.parent_path();
  // For "/d/a.bin" this gives "/d/.a.bin.tmp-XXXXXX", whose X's mkostemp overwrites in place.
  // Sharing the target's directory keeps the rename within one file system.
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  bool ok = writeAll(fd, data, size);
  if (ok && protection == FileProtection::None) ok = ::fchmod(fd, 0644) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  // close can still report a failed write, so it counts before the target is replaced.
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  syncDirectory(dir);
  return true;
}

}  // namespace

bool writeFileAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         FileProtection protection) {
  return writeBytes(path, bytes.data(), bytes.size(), protection);
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, FileProtection protection) {
  return writeBytes(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), protection);
}

std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Read up to one byte past the bound, in case the file grew meanwhile.
  const std::size_t cap = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  // A full buffer grows until read returns 0 or the cap is reached. With maxBytes 10 and a 10-byte
  // file, the buffer grows to 11, the next read gives 0 and 10 bytes are returned; had the file
  // grown, an 11th byte would arrive and the result would be empty.
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(out.size() + 4096, cap));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > maxBytes) return std::nullopt;
  out.resize(got);
  return out;
}

std::optional<std::string> readTextFile(const std::filesystem::path& path, std::size_t maxBytes) {
  auto bytes = readFile(path, maxBytes);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool removeFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

std::string safeFileComponent(const std::string& name) {
  constexpr std::size_t kMaxBytes = 200;  // file systems allow 255; room for a suffix
  std::string out;
  out.reserve(std::min(name.size(), kMaxBytes));
  for (char c : name) out.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
  if (out.size() > kMaxBytes) {
    // If a three-byte UTF-8 character fills bytes 199 to 201, out[200] is a continuation byte, so
    // the cut moves back to 199 and the whole character goes.
    std::size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
  }
  if (out.empty() || out == "." || out == "..") return std::string();
  return out;
}

bool makePrivateDirectory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

bool FileStore::writeIfChanged(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                               FileProtection protection) {
  // Bounding the read by the new size makes a longer file come back as nothing, which counts as
  // changed.
  if (auto current = read(path, bytes.size()); current && *current == bytes) return true;
  return write(path, bytes, protection);
}

bool SystemFileStore::write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                            FileProtection protection) {
  return writeFileAtomically(path, bytes, protection);
}

std::optional<std::vector<std::uint8_t>> SystemFileStore::read(const std::filesystem::path& path, std::size_t maxBytes) {
  return readFile(path, maxBytes);
}

bool SystemFileStore::exists(const std::filesystem::path& path) { return fileExists(path); }

bool SystemFileStore::remove(const std::filesystem::path& path) { return removeFile(path); }

bool SystemFileStore::rename(const std::filesystem::path& from, const std::filesystem::path& to,
                             FileProtection protection) {
  // When only the chmod fails, the result is false although the file already has its new name.
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  return ::chmod(to.c_str(), protection == FileProtection::Complete ? 0600 : 0644) == 0;
}

}  // namespace tw::platform
