#include <algorithm>
#include <filesystem>
#include <iostream>

#include "platform/Files.h"
#include "platform/real/RealBackend.h"

namespace tw::platform::real {
namespace {

constexpr std::size_t kMaxKeychainFileBytes = 16u << 20;
constexpr std::size_t kMaxDefaultsFileBytes = 1u << 20;
constexpr std::uint32_t kKeychainVersion = 1;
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

std::vector<std::uint8_t> encodeKeychainFile(const std::vector<KeychainItem>& items) {
  std::vector<std::uint8_t> out(std::begin(kKeychainMagic), std::end(kKeychainMagic));
  putU32(out, kKeychainVersion);
  putU32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    out.push_back(static_cast<std::uint8_t>(item.itemClass));
    putBytes(out, item.service);
    putBytes(out, item.account);
    out.push_back(item.accessGroup ? 1 : 0);
    if (item.accessGroup) putBytes(out, *item.accessGroup);
    out.push_back(item.generic ? 1 : 0);
    if (item.generic) putBytes(out, *item.generic);
    putBytes(out, item.value);
  }
  return out;
}

std::optional<std::vector<KeychainItem>> decodeKeychainFile(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 12 || !std::equal(std::begin(kKeychainMagic), std::end(kKeychainMagic), bytes.begin()))
    return std::nullopt;
  std::vector<std::uint8_t> body(bytes.begin() + 4, bytes.end());
  Reader r(body);
  std::uint32_t version = 0, count = 0;
  if (!r.u32(version) || version != kKeychainVersion || !r.u32(count)) return std::nullopt;
  constexpr std::size_t kSmallestItem = 1 + 4 + 4 + 1 + 1 + 4;
  if (count > r.remaining() / kSmallestItem) return std::nullopt;
  // The count is only a claim: reserve no more than the input could hold at the items' real size.
  std::vector<KeychainItem> items;
  items.reserve(std::min<std::size_t>(count, r.remaining() / sizeof(KeychainItem)));
  for (std::uint32_t i = 0; i < count; ++i) {
    KeychainItem item;
    std::uint8_t cls = 0;
    if (!r.u8(cls) || cls > static_cast<std::uint8_t>(ItemClass::Identity)) return std::nullopt;
    item.itemClass = static_cast<ItemClass>(cls);
    if (!r.bytes(item.service) || !r.bytes(item.account) || !r.optional(item.accessGroup) ||
        !r.optional(item.generic) || !r.bytes(item.value))
      return std::nullopt;
    items.push_back(std::move(item));
  }
  if (r.remaining() != 0) return std::nullopt;
  return items;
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
  auto items = bytes ? decodeKeychainFile(*bytes) : std::nullopt;
  if (items) {
    replaceAll(std::move(*items));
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
  if (!makePrivateDirectory(file_.parent_path())) return false;
  const auto bytes = encodeKeychainFile(items);
  if (bytes.size() > kMaxKeychainFileBytes) return false;  // it could not be read back
  return writeFileAtomically(file_, bytes, FileProtection::Complete);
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
