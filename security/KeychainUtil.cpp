/*
 * Keeps byte and text values in generic-password items of the current device's keychain, and turns
 * attribute dictionaries into binary property lists and back. Lookups of a single item run from a
 * query builder through copyOne, whose status the callers pass on or reduce to false or nullopt.
 * Nothing is cached here: every keychain call looks up the current device anew, so the intended
 * device must be current when a method is called. Property lists go from Map to a libplist node
 * tree to bytes; on the way back the raw bytes are checked before libplist parses them.
 */
#include "security/KeychainUtil.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/DeviceContext.h"
#include "foundation/Utf8.h"

namespace tw {

using platform::ItemClass;
using platform::KeychainItem;
using platform::KeychainQuery;
using platform::MatchLimit;
using platform::OSStatus;

namespace {

// Looked up on each call because the current device can change between calls; a reference kept in
// a static would go on naming the first device's keychain.
platform::Keychain& keychain() { return platform::DeviceContext::current().keychain(); }

Bytes utf8Bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The value is text as a whole or not at all: one malformed sequence, such as the bytes C3 28,
// gives nullopt and no partial text.
std::optional<std::string> utf8Text(const Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

// An empty accessGroup leaves that field unset, while generic is set even for an empty
// passwordKey. saveGenericPassword fills its item by the same rules; keep the two in step, or the
// update that follows a duplicate would look for a different item.
KeychainQuery itemQuery(std::string_view account, std::string_view service, std::string_view passwordKey,
                        std::string_view accessGroup = {}) {
  KeychainQuery q;
  q.itemClass = ItemClass::GenericPassword;
  q.service = std::string(service);
  q.account = std::string(account);
  q.generic = utf8Bytes(passwordKey);
  if (!accessGroup.empty()) q.accessGroup = std::string(accessGroup);
  return q;
}

// Account and generic stay unset, so the query is narrowed by class and service alone.
// deleteGenericPasswordForService and accountsForService depend on this to reach the items of
// every account.
KeychainQuery serviceQuery(std::string_view service) {
  KeychainQuery q;
  q.itemClass = ItemClass::GenericPassword;
  q.service = std::string(service);
  return q;
}

// Success with an empty list is turned into "not found", so a caller that sees success can rely on
// having an item. A null `out` makes this a pure existence test; on failure `out` is left
// untouched.
OSStatus copyOne(const KeychainQuery& query, KeychainItem* out) {
  std::vector<KeychainItem> items;
  OSStatus status = keychain().copyMatching(query, MatchLimit::One, &items);
  if (status == platform::kStatusSuccess && items.empty()) return platform::kStatusItemNotFound;
  if (status == platform::kStatusSuccess && out) *out = std::move(items.front());
  return status;
}

// Generic and access group get a key only when the item has them, so readers must test for both.
// Generic and value are stored as bytes, the other entries as text, which decides whether toPlist
// writes a data or a string node.
Map attributesOf(const KeychainItem& item) {
  Map m;
  m[std::string(kSecClass)] = std::string(kSecClassGenericPassword);
  m[std::string(kSecAttrService)] = item.service;
  m[std::string(kSecAttrAccount)] = item.account;
  if (item.generic) m[std::string(kSecAttrGeneric)] = *item.generic;
  if (item.accessGroup) m[std::string(kSecAttrAccessGroup)] = *item.accessGroup;
  m[std::string(kSecValueData)] = item.value;
  return m;
}

// --- property lists ---------------------------------------------------------------------------

struct PlistFree {
  // plist_free releases a node with everything below it, so only the root of a tree may be held in
  // a PlistPtr; wrapping a child as well would free it twice.
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Declared ahead because toPlistMap and toPlist call each other for nested maps.
plist_t toPlist(const Value& v);

// libplist keeps texts as C strings, so one holding a NUL cannot be written whole, and it turns text
// that is no valid UTF-8 into UTF-16 units that do not read back: neither is written.
bool writableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

// The caller owns the returned tree. One key or value that cannot be written, at any depth, makes
// the whole result null: for {"a": 1, "b": null} the node already made for "a" is freed together
// with the dictionary.
plist_t toPlistMap(const Map& map) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : map) {
    plist_t child = writableText(key) ? toPlist(value) : nullptr;
    if (!child) {
      plist_free(dict);
      return nullptr;
    }
    // The dictionary takes over the child here, so the child must not be freed separately
    // afterwards.
    plist_dict_set_item(dict, key.c_str(), child);
  }
  return dict;
}

// Null means "cannot be written" and is passed up through every enclosing container. Otherwise the
// caller owns the new node until it hands it to a container or frees it.
plist_t toPlist(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Bool:
      return plist_new_bool(*v.ifBool() ? 1 : 0);
    case Value::Type::Int:
      // Binary property lists hold signed 64-bit integers; the node keeps the bits.
      return plist_new_uint(static_cast<std::uint64_t>(*v.toInt64()));
    case Value::Type::UInt:
      // Property-list integers are signed 64-bit.
      if (*v.toUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
      return plist_new_uint(*v.toUInt64());
    case Value::Type::Double:
      return plist_new_real(*v.toDouble());
    case Value::Type::String:
      if (!writableText(*v.ifString())) return nullptr;
      return plist_new_string(v.ifString()->c_str());
    case Value::Type::Bytes: {
      const Bytes& b = *v.ifBytes();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::Type::Array: {
      plist_t array = plist_new_array();
      for (const Value& item : *v.ifArray()) {
        plist_t child = toPlist(item);
        // An array with one unwritable item is refused whole, since leaving the item out would
        // shift the index of those after it.
        if (!child) {
          plist_free(array);
          return nullptr;
        }
        plist_array_append_item(array, child);
      }
      return array;
    }
    case Value::Type::Map:
      return toPlistMap(*v.ifMap());
  }
  return nullptr;
}

// Bounds the recursion of fromPlist, and with it the stack used. The root has depth 0, so a value
// at depth 64 is still read and one at depth 65 makes the whole conversion fail.
constexpr int kMaxPlistDepth = 64;

// libplist asserts (aborting the process) when a string or key it hands out as a C string holds a
// NUL, so the object table is checked first: every ASCII or UTF-16 string object must be free of
// NUL and lie inside the object area. Anything not binary is left to libplist.
bool binaryPlistTextsAreCStrings(const Bytes& data) {
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  // The size test must come first, as memcmp would otherwise read past the end of shorter data.
  if (data.size() < kHeader || std::memcmp(data.data(), "bplist00", kHeader) != 0) return true;
  // Data with the header but under 40 bytes has no room for a trailer; stopping here also keeps
  // the subtractions below from wrapping around.
  if (data.size() < kHeader + kTrailer) return false;
  const std::uint8_t* trailer = data.data() + data.size() - kTrailer;
  // Reads `width` bytes, most significant first: 01 02 gives 258. It checks no bounds, so each use
  // must first have made sure that at + width lies inside the data.
  auto bigEndian = [&](std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data[at + i];
    return v;
  };
  const std::size_t offsetSize = trailer[6];
  const std::size_t trailerAt = data.size() - kTrailer;
  const std::uint64_t objects = bigEndian(trailerAt + 8, 8);
  const std::uint64_t table = bigEndian(trailerAt + 24, 8);
  // A zero offset size must be refused before it becomes the divisor in the next check, and a
  // table beyond the trailer before trailerAt - table can wrap around.
  if (offsetSize < 1 || offsetSize > 8 || table < kHeader || table > trailerAt) return false;
  // Divides instead of multiplying because a huge object count times offsetSize could overflow and
  // pass. With the table at 100, the trailer at 110 and 2-byte offsets, at most 5 objects fit.
  if (objects > (trailerAt - table) / offsetSize) return false;
  const std::size_t objectsEnd = static_cast<std::size_t>(table);
  for (std::uint64_t i = 0; i < objects; ++i) {
    const std::uint64_t at = bigEndian(static_cast<std::size_t>(table + i * offsetSize), offsetSize);
    // An object has to start after the header and before the offset table, which also makes
    // reading its marker byte valid.
    if (at < kHeader || at >= objectsEnd) return false;
    const std::uint8_t marker = data[static_cast<std::size_t>(at)];
    // The high half of the marker is the kind (0x50 ASCII text, 0x60 UTF-16 text), the low half a
    // short length. Containers need no descent, because the strings they refer to have table
    // entries of their own.
    const unsigned type = marker & 0xF0u;
    if (type != 0x50 && type != 0x60) continue;
    std::size_t pos = static_cast<std::size_t>(at) + 1;
    std::uint64_t length = marker & 0x0Fu;
    // A low half of 15 means that the length follows as an integer object of 1, 2, 4 or 8 bytes.
    // For 5F 10 14 the width is 1, the length 20, and the text starts three bytes after the
    // marker's position.
    if (length == 0x0F) {
      if (pos >= objectsEnd || (data[pos] & 0xF0u) != 0x10 || (data[pos] & 0x0Fu) > 3) return false;
      const std::size_t width = std::size_t{1} << (data[pos] & 0x0Fu);
      if (objectsEnd - pos - 1 < width) return false;
      length = bigEndian(pos + 1, width);
      pos += 1 + width;
    }
    const std::uint64_t unit = type == 0x60 ? 2 : 1;
    // The length counts characters, not bytes, so it is compared with the remaining bytes divided
    // by the unit: 10 bytes left hold at most 5 UTF-16 units. Dividing also avoids an overflow of
    // length * unit.
    if (length > (objectsEnd - pos) / unit) return false;
    for (std::uint64_t k = 0; k < length; ++k) {
      const std::size_t p = pos + static_cast<std::size_t>(k * unit);
      // A UTF-16 unit is NUL only when both its bytes are zero: 00 41 is the letter A and passes,
      // 00 00 is refused. In ASCII text a single zero byte is enough.
      if (data[p] == 0 && (unit == 1 || data[p + 1] == 0)) return false;
    }
  }
  return true;
}

// Copies the tree into a Value and leaves the node with its owner. A failure at any depth is
// handed up as nullopt, so a caller never gets a partly filled array or map.
std::optional<Value> fromPlist(plist_t node, int depth) {
  if (!node || depth > kMaxPlistDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t n = 0;
      plist_get_uint_val(node, &n);
      // A node holding 0xFFFFFFFFFFFFFFFF comes back as -1. An unsigned value that went through
      // toPlist also returns as a signed one, with the same number.
      return Value(static_cast<std::int64_t>(n));  // the node keeps the signed integer's bits
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      // Texts holding a NUL were refused before parsing (binaryPlistTextsAreCStrings), so the C
      // string is the whole text; libplist's own length may count a converted UTF-16 text otherwise.
      const char* s = plist_get_string_ptr(node, nullptr);
      if (!s) return std::nullopt;
      return Value(std::string(s));
    }
    case PLIST_KEY: {
      char* s = nullptr;
      // Unlike the string pointer above, this text is a copy that the caller owns, so it is freed
      // once it has been taken over.
      plist_get_key_val(node, &s);
      std::string text = s ? s : "";
      std::free(s);
      return Value(std::move(text));
    }
    case PLIST_DATA: {
      std::uint64_t len = 0;
      const char* d = plist_get_data_ptr(node, &len);
      const auto* first = reinterpret_cast<const std::uint8_t*>(d);
      // With a null pointer the reported length is ignored and the range is empty, giving empty
      // bytes.
      return Value(Bytes(first, first + (d ? len : 0)));
    }
    case PLIST_ARRAY: {
      Array array;
      std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Map map;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      while (ok) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, it, &key, &child);
        // A null child marks the end of the dictionary and leaves `ok` true, which tells a normal
        // end from a failed entry. The key is allocated anew for each entry and has to be freed on
        // both ways out; the iterator is freed after the loop.
        if (!child) {
          std::free(key);
          break;
        }
        auto value = fromPlist(child, depth + 1);
        if (value && key) {
          map[std::string(key)] = std::move(*value);
        } else {
          ok = false;
        }
        std::free(key);
      }
      std::free(it);
      if (!ok) return std::nullopt;
      return Value(std::move(map));
    }
    // These kinds have no counterpart in Value, so a single date anywhere makes the whole property
    // list unreadable here.
    case PLIST_DATE:
    case PLIST_UID:
    case PLIST_NONE:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Tries the add first and lets its status decide. Without `overwrite` a duplicate answers false
// and no update is tried; any other failure answers false whatever the flag.
bool KeychainUtil::saveGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                       std::string_view passwordKey, std::string_view accessGroup,
                                       bool overwrite) {
  KeychainItem item;
  item.itemClass = ItemClass::GenericPassword;
  item.service = std::string(service);
  item.account = std::string(account);
  item.generic = utf8Bytes(passwordKey);
  if (!accessGroup.empty()) item.accessGroup = std::string(accessGroup);
  item.value = data;
  OSStatus status = keychain().add(item);
  if (status == platform::kStatusSuccess) return true;
  if (status == platform::kStatusDuplicateItem && overwrite) {
    return updateGenericPassword(data, account, service, passwordKey, accessGroup);
  }
  return false;
}

bool KeychainUtil::saveGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                       std::string_view passwordKey, bool overwrite) {
  return saveGenericPassword(data, account, service, passwordKey, std::string_view(), overwrite);
}

// Passes only the new value to the keychain and adds nothing when no item matches; that case
// answers false, like any other failure.
bool KeychainUtil::updateGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                         std::string_view passwordKey, std::string_view accessGroup) {
  return keychain().update(itemQuery(account, service, passwordKey, accessGroup), data) == platform::kStatusSuccess;
}

bool KeychainUtil::updateGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                         std::string_view passwordKey) {
  // The explicit empty group selects the five-argument overload; without it this method would call
  // itself endlessly. The other short forms follow the same pattern.
  return updateGenericPassword(data, account, service, passwordKey, std::string_view());
}

std::optional<Map> KeychainUtil::loadDictionaryOfGenericPassword(std::string_view account,
                                                                 std::string_view service,
                                                                 std::string_view passwordKey,
                                                                 std::string_view accessGroup) {
  KeychainItem item;
  if (copyOne(itemQuery(account, service, passwordKey, accessGroup), &item) != platform::kStatusSuccess) {
    return std::nullopt;
  }
  return attributesOf(item);
}

std::optional<Bytes> KeychainUtil::loadPasswordData(std::string_view account, std::string_view service,
                                                    std::string_view passwordKey, std::string_view accessGroup) {
  KeychainItem item;
  if (copyOne(itemQuery(account, service, passwordKey, accessGroup), &item) != platform::kStatusSuccess) {
    return std::nullopt;
  }
  // The value is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(item.value);
}

std::optional<Bytes> KeychainUtil::loadPasswordData(std::string_view account, std::string_view service,
                                                    std::string_view passwordKey) {
  return loadPasswordData(account, service, passwordKey, std::string_view());
}

KeychainUtil::LoadResult KeychainUtil::loadPasswordDataWithStatus(std::string_view account,
                                                                  std::string_view service,
                                                                  std::string_view passwordKey) {
  KeychainItem item;
  LoadResult result;
  result.status = copyOne(itemQuery(account, service, passwordKey), &item);
  // Data is set on success alone, which keeps the pairing LoadResult promises. An item with an
  // empty value gives present data of length zero, which is different from a missing item.
  if (result.status == platform::kStatusSuccess) result.data = std::move(item.value);
  return result;
}

std::optional<std::string> KeychainUtil::loadPasswordString(std::string_view account, std::string_view service,
                                                            std::string_view passwordKey,
                                                            std::string_view accessGroup) {
  auto data = loadPasswordData(account, service, passwordKey, accessGroup);
  if (!data) return std::nullopt;
  return utf8Text(*data);
}

std::optional<std::string> KeychainUtil::loadPasswordString(std::string_view account, std::string_view service,
                                                            std::string_view passwordKey) {
  return loadPasswordString(account, service, passwordKey, std::string_view());
}

// Can answer nullopt for an item that exists: a service or account text that toPlist refuses makes
// the whole dictionary unwritable. dictionaryFromData reads the resulting bytes back.
std::optional<Bytes> KeychainUtil::loadGenericPassword(std::string_view account, std::string_view service,
                                                       std::string_view passwordKey,
                                                       std::string_view accessGroup) {
  auto dict = loadDictionaryOfGenericPassword(account, service, passwordKey, accessGroup);
  if (!dict) return std::nullopt;
  return dataFromDictionary(*dict);
}

// Every status but success answers false, so false does not prove absence; a caller about to
// create a replacement should ask loadPasswordDataWithStatus.
bool KeychainUtil::genericPasswordExists(std::string_view account, std::string_view service,
                                         std::string_view passwordKey, std::string_view accessGroup) {
  return copyOne(itemQuery(account, service, passwordKey, accessGroup), nullptr) == platform::kStatusSuccess;
}

bool KeychainUtil::genericPasswordExists(std::string_view account, std::string_view service,
                                         std::string_view passwordKey) {
  return genericPasswordExists(account, service, passwordKey, std::string_view());
}

bool KeychainUtil::deleteGenericPassword(std::string_view account, std::string_view service,
                                         std::string_view passwordKey, std::string_view accessGroup) {
  return keychain().remove(itemQuery(account, service, passwordKey, accessGroup)) == platform::kStatusSuccess;
}

bool KeychainUtil::deleteGenericPassword(std::string_view account, std::string_view service,
                                         std::string_view passwordKey) {
  return deleteGenericPassword(account, service, passwordKey, std::string_view());
}

bool KeychainUtil::deleteGenericPasswordForService(std::string_view service) {
  return keychain().remove(serviceQuery(service)) == platform::kStatusSuccess;
}

// Gives one entry per item in the keychain's order and removes no duplicates, so an account with
// several items under the service appears several times.
std::optional<std::vector<std::string>> KeychainUtil::accountsForService(std::string_view service) {
  std::vector<KeychainItem> items;
  const OSStatus status = keychain().copyMatching(serviceQuery(service), MatchLimit::All, &items);
  if (status == platform::kStatusItemNotFound) return std::vector<std::string>{};
  if (status != platform::kStatusSuccess) return std::nullopt;
  std::vector<std::string> accounts;
  accounts.reserve(items.size());
  for (auto& item : items) accounts.push_back(std::move(item.account));
  return accounts;
}

// An empty map still makes a dictionary node and so gives bytes; nullopt is kept for failure.
std::optional<Bytes> KeychainUtil::dataFromDictionary(const Map& dictionary) {
  PlistPtr root(toPlistMap(dictionary));
  if (!root) return std::nullopt;
  char* out = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(root.get(), &out, &len);
  if (!out) return std::nullopt;
  Bytes bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + len);
  // libplist allocated this buffer, so it goes back through libplist's own function, after the
  // bytes have been copied out.
  plist_to_bin_free(out);
  return bytes;
}

std::optional<Map> KeychainUtil::dictionaryFromData(const Bytes& data) {
  // libplist takes a 32-bit length: a size of 4294967296 would be cut to 0 by the cast below, so
  // it is refused first.
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Must run before plist_from_bin, because fromPlist relies on texts without NUL when it reads C
  // strings.
  if (!binaryPlistTextsAreCStrings(data)) return std::nullopt;
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &node);
  // Owned from here on, so each return below frees the tree; a failed parse leaves the pointer
  // null and is caught by the next check.
  PlistPtr root(node);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  auto value = fromPlist(root.get(), 0);
  if (!value || !value->isMap()) return std::nullopt;
  return std::move(*value->ifMap());
}

// A code without a text comes back as its digits, so -1 gives "-1" and no status is lost.
std::string KeychainUtil::fetchStatus(OSStatus status) {
  switch (status) {
    case 0: return "success";
    case -4: return "not implemented";
    case -50: return "parameter error";
    case -108: return "memory allocation error";
    case -25291: return "no trust results available";
    case -25299: return "item already exists";
    case -25300: return "the item cannot be found";
    case -25308: return "user interaction not allowed";
    case -26275: return "unable to decode data";
    default: return std::to_string(status);
  }
}

// Each query names nothing but a class, so it is not limited to one service; the items of
// TWKeychainStorage go too. Every class is tried whatever the one before answered, and the caller
// is not told of failures.
void KeychainUtil::resetCredentials() {
  for (ItemClass c : {ItemClass::Identity, ItemClass::Certificate, ItemClass::Key, ItemClass::GenericPassword,
                      ItemClass::InternetPassword}) {
    KeychainQuery q;
    q.itemClass = c;
    keychain().remove(q);  // a class without items answers "not found"; nothing to do about it
  }
}

// --- TWKeychainStorage ------------------------------------------------------------------------

namespace {

// Generic stays unset here, unlike in itemQuery. saveString builds its item from the same service
// and account, so that an add and the update after it address the same entry.
KeychainQuery storageQuery(std::string_view key) {
  KeychainQuery q;
  q.itemClass = ItemClass::GenericPassword;
  q.service = TWKeychainStorage::identifier();
  q.account = std::string(key);
  return q;
}

}  // namespace

std::string TWKeychainStorage::identifier() { return platform::DeviceContext::current().bundle().bundleIdentifier; }

std::optional<std::string> TWKeychainStorage::stringForKey(std::string_view key) {
  return stringForKey(key, nullptr);
}

std::optional<std::string> TWKeychainStorage::stringForKey(std::string_view key, platform::OSStatus* status) {
  KeychainItem item;
  const platform::OSStatus s = copyOne(storageQuery(key), &item);
  // Written before the text is checked: success together with a nullopt result means that the item
  // exists but its value is not UTF-8.
  if (status) *status = s;
  if (s != platform::kStatusSuccess) return std::nullopt;
  return utf8Text(item.value);
}

// Only nullopt deletes; an empty string is saved as an item with an empty value.
bool TWKeychainStorage::saveString(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return keychain().remove(storageQuery(key)) == platform::kStatusSuccess;
  KeychainItem item;
  item.itemClass = ItemClass::GenericPassword;
  item.service = identifier();
  item.account = std::string(key);
  item.value = utf8Bytes(*text);
  // Add first and update on a duplicate: a save that meets another save of the same key updates
  // instead of failing. A delete between the two steps makes the update miss; then add again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    OSStatus status = keychain().add(item);
    if (status == platform::kStatusSuccess) return true;
    if (status != platform::kStatusDuplicateItem) return false;
    status = keychain().update(storageQuery(key), item.value);
    if (status == platform::kStatusSuccess) return true;
    // Only "not found" starts another round: add meets a duplicate, update finds it gone, and the
    // next add can succeed. Other failures end the save at once, since repeating the add is meant
    // for this race alone.
    if (status != platform::kStatusItemNotFound) return false;
  }
  // Reached after three rounds that each met a duplicate and then a missing item; the limit keeps
  // constant interference from holding the caller here forever.
  return false;
}

}  // namespace tw
