#pragma once
// The keychain item layer: binary values in generic-password items of the current device's
// keychain (DeviceContext::current().keychain()).
//
// Items are addressed by service, account and a third text, `passwordKey`, stored as the item's
// generic attribute; lookups, updates and deletions of one item match all three. An access group
// can be given (an empty text gives none); the forms without it pass none.
//
// Stateless; callable from any thread. Failures are answered as false or nullopt only; nothing is
// logged. The nil-answering loads treat every failure as absence; loadPasswordDataWithStatus tells
// absence (kStatusItemNotFound) apart from a keychain that cannot answer now (e.g. locked).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"
#include "platform/Keychain.h"

namespace tw {

// Keys of the attribute dictionary that loadDictionaryOfGenericPassword answers (the platform's).
inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecClassGenericPassword = "genp";
inline constexpr std::string_view kSecAttrService = "svce";
inline constexpr std::string_view kSecAttrAccount = "acct";
inline constexpr std::string_view kSecAttrGeneric = "gena";
inline constexpr std::string_view kSecAttrAccessGroup = "agrp";
inline constexpr std::string_view kSecValueData = "v_Data";

class KeychainUtil {
 public:
  KeychainUtil() = delete;

  // Adds the item; on a duplicate with `overwrite` set, updates its value instead.
  static bool saveGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                  std::string_view passwordKey, std::string_view accessGroup, bool overwrite);
  static bool saveGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                  std::string_view passwordKey, bool overwrite);

  static bool updateGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                    std::string_view passwordKey, std::string_view accessGroup);
  static bool updateGenericPassword(const Bytes& data, std::string_view account, std::string_view service,
                                    std::string_view passwordKey);

  // The item's attributes and value (keys kSecClass ... kSecValueData), nullopt on any failure.
  static std::optional<Map> loadDictionaryOfGenericPassword(std::string_view account, std::string_view service,
                                                            std::string_view passwordKey, std::string_view accessGroup);

  static std::optional<Bytes> loadPasswordData(std::string_view account, std::string_view service,
                                               std::string_view passwordKey, std::string_view accessGroup);
  static std::optional<Bytes> loadPasswordData(std::string_view account, std::string_view service,
                                               std::string_view passwordKey);

  struct LoadResult {
    platform::OSStatus status = platform::kStatusItemNotFound;
    std::optional<Bytes> data;  // present exactly when status is kStatusSuccess
    bool missing() const { return status == platform::kStatusItemNotFound; }
  };
  // As loadPasswordData, with the platform's status: only kStatusItemNotFound means absent.
  static LoadResult loadPasswordDataWithStatus(std::string_view account, std::string_view service,
                                               std::string_view passwordKey);

  // The value as UTF-8 text; nullopt when missing or not valid UTF-8.
  static std::optional<std::string> loadPasswordString(std::string_view account, std::string_view service,
                                                       std::string_view passwordKey, std::string_view accessGroup);
  static std::optional<std::string> loadPasswordString(std::string_view account, std::string_view service,
                                                       std::string_view passwordKey);

  // The loaded attribute dictionary as binary property-list bytes.
  static std::optional<Bytes> loadGenericPassword(std::string_view account, std::string_view service,
                                                  std::string_view passwordKey, std::string_view accessGroup);

  static bool genericPasswordExists(std::string_view account, std::string_view service,
                                    std::string_view passwordKey, std::string_view accessGroup);
  static bool genericPasswordExists(std::string_view account, std::string_view service,
                                    std::string_view passwordKey);

  static bool deleteGenericPassword(std::string_view account, std::string_view service,
                                    std::string_view passwordKey, std::string_view accessGroup);
  static bool deleteGenericPassword(std::string_view account, std::string_view service,
                                    std::string_view passwordKey);
  // Every generic password of the service, whatever its account; false when there was none.
  static bool deleteGenericPasswordForService(std::string_view service);
  // The accounts of every generic password of the service (none when it has no item); nullopt when
  // the keychain cannot answer.
  static std::optional<std::vector<std::string>> accountsForService(std::string_view service);

  // Binary property list of a dictionary (strings, data, integers, reals, booleans, arrays and
  // maps); nullopt for a value a property list cannot hold (null, unsigned integers above the signed
  // 64-bit range, text holding NUL or that is no valid UTF-8).
  static std::optional<Bytes> dataFromDictionary(const Map& dictionary);
  // The reverse; nullopt for bytes that are no property list or whose root is no dictionary.
  static std::optional<Map> dictionaryFromData(const Bytes& data);

  // The text of a platform status ("success", "item already exists", ..., else the decimal number).
  static std::string fetchStatus(platform::OSStatus status);

  // Removes every item the application can reach: identities, certificates, keys, generic and
  // internet passwords, in this order.
  static void resetCredentials();
};

// Text values under the application's bundle identifier (the service), one item per key (the
// account), without generic attribute. Stateless; any thread.
class TWKeychainStorage {
 public:
  TWKeychainStorage() = delete;

  // The current device's bundle identifier: the service of every item of this class.
  static std::string identifier();
  // nullopt when there is no item or its value is not UTF-8 text.
  static std::optional<std::string> stringForKey(std::string_view key);
  // The same with the platform's status of the lookup (when `status` is given): only
  // kStatusItemNotFound means there is no item; other failures (a locked keychain) say nothing.
  static std::optional<std::string> stringForKey(std::string_view key, platform::OSStatus* status);
  // Stores the text (an atomic upsert: concurrent saves of one key all succeed, the last one wins);
  // nullopt deletes the item and answers whether there was one to delete.
  static bool saveString(const std::optional<std::string>& text, std::string_view key);
};

}  // namespace tw
