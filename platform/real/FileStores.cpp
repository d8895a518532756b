#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>

#include "platform/Files.h"
#include "platform/real/RealBackend.h"

namespace tw::platform::real {
namespace {

constexpr std::size_t kMaxKeychainFileBytes = 16u << 20;
constexpr std::size_t kMaxDefaultsFileBytes = 1u << 20;
constexpr std::uint32_t kKeychainVersion = 1;         // a snapshot alone (still read)
constexpr std::uint32_t kKeychainJournalVersion = 2;  // a snapshot, then appended changes
// The changes are folded into a new snapshot once they outgrow it (and at least this much).
constexpr std::size_t kMinJournalBytes = 64u << 10;
constexpr char kKeychainMagic[4] = {'T', 'W', 'K', 'C'};
constexpr char kDefaultsHeader[] = "tw-defaults 1";

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

template <class Bytes>
void putBytes(std::vector<std::uint8_t>& out, const Bytes& b) {
  putU32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& b) : b_(b) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > b_.size()) return false;
    v = b_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }
  template <class Bytes>
  bool bytes(Bytes& out) {
    std::uint32_t n = 0;
    if (!u32(n) || b_.size() - pos_ < n) return false;
    out.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  template <class Bytes>
  bool optional(std::optional<Bytes>& out) {
    std::uint8_t present = 0;
    if (!u8(present) || present > 1) return false;
    if (!present) {
      out.reset();
      return true;
    }
    Bytes v;
    if (!bytes(v)) return false;
    out = std::move(v);
    return true;
  }
  std::size_t remaining() const { return b_.size() - pos_; }

 private:
  const std::vector<std::uint8_t>& b_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace {

void putItem(std::vector<std::uint8_t>& out, const KeychainItem& item) {
  out.push_back(static_cast<std::uint8_t>(item.itemClass));
  putBytes(out, item.service);
  putBytes(out, item.account);
  out.push_back(item.accessGroup ? 1 : 0);
  if (item.accessGroup) putBytes(out, *item.accessGroup);
  out.push_back(item.generic ? 1 : 0);
  if (item.generic) putBytes(out, *item.generic);
  putBytes(out, item.value);
}

bool readItem(Reader& r, KeychainItem& item) {
  std::uint8_t cls = 0;
  if (!r.u8(cls) || cls > static_cast<std::uint8_t>(ItemClass::Identity)) return false;
  item.itemClass = static_cast<ItemClass>(cls);
  return r.bytes(item.service) && r.bytes(item.account) && r.optional(item.accessGroup) && r.optional(item.generic) &&
         r.bytes(item.value);
}

bool sameItem(const KeychainItem& a, const KeychainItem& b) {
  return a.itemClass == b.itemClass && a.service == b.service && a.account == b.account &&
         a.accessGroup == b.accessGroup && a.generic == b.generic && a.value == b.value;
}

enum : std::uint8_t { kRecordPut = 1, kRecordRemove = 2 };
constexpr std::size_t kRecordHeader = 8;  // u32 body length, u32 CRC-32 of the body

void putRecord(std::vector<std::uint8_t>& out, std::uint8_t op, const KeychainItem& item) {
  std::vector<std::uint8_t> body{op};
  if (op == kRecordRemove) {
    // A removal names the item only; its value is not written again.
    KeychainItem name;
    name.itemClass = item.itemClass;
    name.service = item.service;
    name.account = item.account;
    name.accessGroup = item.accessGroup;
    putItem(body, name);
  } else {
    putItem(body, item);
  }
  putU32(out, static_cast<std::uint32_t>(body.size()));
  putU32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
  out.insert(out.end(), body.begin(), body.end());
}

// Replays one change: a put replaces the item of the same identity in place or appends it; a
// removal drops it. The same rules as the store's own, so a replay gives the same order.
void applyRecord(std::vector<KeychainItem>& items, std::uint8_t op, KeychainItem item) {
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const KeychainItem& i) { return keychainSameIdentity(i, item); });
  if (op == kRecordRemove) {
    if (it != items.end()) items.erase(it);
  } else if (it != items.end()) {
    *it = std::move(item);
  } else {
    items.push_back(std::move(item));
  }
}

struct DecodedFile {
  std::vector<KeychainItem> items;
  std::size_t snapshotBytes = 0;  // header and items
  std::size_t goodBytes = 0;      // up to the end of the last whole change
  bool tail = false;              // bytes after it: a change that was never finished (or damage)
  std::uint32_t version = 0;
};

// Version 1 is a snapshot alone; version 2 is a snapshot followed by changes appended one by one.
std::optional<DecodedFile> decodeFile(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 12 || !std::equal(std::begin(kKeychainMagic), std::end(kKeychainMagic), bytes.begin()))
    return std::nullopt;
  std::vector<std::uint8_t> body(bytes.begin() + 4, bytes.end());
  Reader r(body);
  std::uint32_t version = 0, count = 0;
  if (!r.u32(version) || (version != kKeychainVersion && version != kKeychainJournalVersion) || !r.u32(count))
    return std::nullopt;
  constexpr std::size_t kSmallestItem = 1 + 4 + 4 + 1 + 1 + 4;
  if (count > r.remaining() / kSmallestItem) return std::nullopt;
  DecodedFile out;
  out.version = version;
  // The count is only a claim: reserve no more than the input could hold at the items' real size.
  out.items.reserve(std::min<std::size_t>(count, r.remaining() / sizeof(KeychainItem)));
  for (std::uint32_t i = 0; i < count; ++i) {
    KeychainItem item;
    if (!readItem(r, item)) return std::nullopt;
    out.items.push_back(std::move(item));
  }
  out.snapshotBytes = out.goodBytes = bytes.size() - r.remaining();
  if (version == kKeychainVersion) {
    if (r.remaining() != 0) return std::nullopt;
    return out;
  }
  while (r.remaining() > 0) {
    std::uint32_t length = 0, crc = 0;
    std::vector<std::uint8_t> record;
    if (!r.u32(length) || !r.u32(crc) || length == 0 || r.remaining() < length) break;
    record.resize(length);
    for (auto& b : record) r.u8(b);
    if (::crc32(0, record.data(), static_cast<uInt>(record.size())) != crc) break;
    Reader rr(record);
    std::uint8_t op = 0;
    KeychainItem item;
    if (!rr.u8(op) || (op != kRecordPut && op != kRecordRemove) || !readItem(rr, item) || rr.remaining() != 0) break;
    applyRecord(out.items, op, std::move(item));
    out.goodBytes += kRecordHeader + length;
  }
  out.tail = out.goodBytes != bytes.size();
  return out;
}

std::vector<std::uint8_t> encodeSnapshot(const std::vector<KeychainItem>& items, std::uint32_t version) {
  std::vector<std::uint8_t> out(std::begin(kKeychainMagic), std::end(kKeychainMagic));
  putU32(out, version);
  putU32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) putItem(out, item);
  return out;
}

// Appends `bytes` and makes them durable; on any failure the file is cut back to `size`.
bool appendDurably(const std::filesystem::path& file, std::size_t size, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::lseek(fd, static_cast<off_t>(size), SEEK_SET) == static_cast<off_t>(size);
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok) ok = ::fdatasync(fd) == 0;
  if (!ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0) ::fdatasync(fd);
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::uint8_t> encodeKeychainFile(const std::vector<KeychainItem>& items) {
  return encodeSnapshot(items, kKeychainJournalVersion);
}

std::optional<std::vector<KeychainItem>> decodeKeychainFile(const std::vector<std::uint8_t>& bytes) {
  auto decoded = decodeFile(bytes);
  if (!decoded || decoded->tail) return std::nullopt;
  return std::move(decoded->items);
}

namespace {

// A free name beside `file` for a damaged copy: "<name>.damaged", then "<name>.damaged-2", ...
std::optional<std::filesystem::path> asideName(const std::filesystem::path& file) {
  for (int n = 1; n <= 1000; ++n) {
    std::filesystem::path candidate = file;
    candidate += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  makePrivateDirectory(file_.parent_path());
  if (!fileExists(file_)) return;
  auto bytes = readFile(file_, kMaxKeychainFileBytes);
  auto decoded = bytes ? decodeFile(*bytes) : std::nullopt;
  if (decoded) {
    snapshotBytes_ = decoded->snapshotBytes;
    fileBytes_ = decoded->goodBytes;
    // A version-1 file, or one that ends in an unfinished change, is rewritten whole at the next change.
    compactNext_ = decoded->tail || decoded->version == kKeychainVersion;
    if (decoded->tail) {
      std::cerr << "Error: the keychain file " << file_ << " ends in " << bytes->size() - decoded->goodBytes
                << " bytes of an unfinished change; they are ignored\n";
    }
    replaceAll(std::move(decoded->items));
    return;
  }
  // The file may still hold the device's identity: it is kept aside, never overwritten.
  std::error_code ec;
  auto aside = asideName(file_);
  if (aside) std::filesystem::rename(file_, *aside, ec);
  if (!aside || ec) {
    readOnly_ = true;
    std::cerr << "Error: the keychain file " << file_
              << " is damaged or too large and could not be kept aside; the keychain is empty and refuses changes\n";
    return;
  }
  std::filesystem::permissions(*aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  std::cerr << "Error: the keychain file " << file_ << " is damaged or too large; kept aside as " << *aside
            << ", starting with an empty keychain\n";
}

bool FileKeychain::persist(const std::vector<KeychainItem>& items) {
  if (file_.empty()) return true;
  if (readOnly_) return false;
  if (!compactNext_ && fileBytes_ > 0) {
    // Only what changed is appended: the items keep their order, and new ones come last.
    const std::vector<KeychainItem>& before = currentItems();
    std::vector<std::uint8_t> records;
    std::size_t i = 0, j = 0;
    while (i < before.size() && j < items.size()) {
      if (keychainSameIdentity(before[i], items[j])) {
        if (!sameItem(before[i], items[j])) putRecord(records, kRecordPut, items[j]);
        ++i;
        ++j;
      } else {
        putRecord(records, kRecordRemove, before[i++]);
      }
    }
    for (; i < before.size(); ++i) putRecord(records, kRecordRemove, before[i]);
    for (; j < items.size(); ++j) putRecord(records, kRecordPut, items[j]);
    const std::size_t journal = fileBytes_ - snapshotBytes_ + records.size();
    if (journal <= std::max(kMinJournalBytes, snapshotBytes_) && fileBytes_ + records.size() <= kMaxKeychainFileBytes) {
      if (!appendDurably(file_, fileBytes_, records)) {
        compactNext_ = true;  // the file may end in a piece of this change: the next one rewrites it
        return false;
      }
      fileBytes_ += records.size();
      return true;
    }
  }
  if (!makePrivateDirectory(file_.parent_path())) return false;
  const auto bytes = encodeSnapshot(items, kKeychainJournalVersion);
  if (bytes.size() > kMaxKeychainFileBytes) return false;  // it could not be read back
  if (!writeFileAtomically(file_, bytes, FileProtection::Complete)) return false;
  snapshotBytes_ = fileBytes_ = bytes.size();
  compactNext_ = false;
  return true;
}

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto text = readTextFile(file_, kMaxDefaultsFileBytes);
  if (!text) return;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      if (line != kDefaultsHeader) {
        std::cerr << "Error: the user defaults file " << file_ << " is damaged; starting with no values\n";
        return;
      }
      continue;
    }
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') continue;
    values_.emplace_back(line.substr(2), line[0] == '1');
  }
}

FileUserDefaults::~FileUserDefaults() { synchronize(); }

void FileUserDefaults::setBool(std::string_view key, bool value) {
  if (key.empty() || key.find('\n') != std::string_view::npos) return;  // not storable in one line
  MemoryUserDefaults::setBool(key, value);
}

void FileUserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (!dirty_ || file_.empty()) return;
  std::string text = std::string(kDefaultsHeader) + "\n";
  for (const auto& [k, v] : values_) text += (v ? "1 " : "0 ") + k + "\n";
  if (makePrivateDirectory(file_.parent_path()) && writeFileAtomically(file_, text, FileProtection::Complete))
    dirty_ = false;
}

}  // namespace tw::platform::real
