/*
 * Runs the handshake as a state machine over one link's HandshakeState. initialHandshakeContent
 * opens with an information request and this side's own information; processHandshakeContent then
 * checks a received content in full, applies its response, answers its request and tells the
 * caller what to send and report. When a key is needed, the information response triggers a key
 * request, and the bundle that answers it confirms the key. The in-flight and reported flags in
 * the state keep these steps from being repeated, so the same state object must be passed for the
 * life of the link.
 */
#include "ble/BLEHandshake.h"

#include <limits>
#include <utility>

#include "foundation/Uuid.h"
#include "security/TWEncryptionManager.h"

namespace tw::ble {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits without its leading zeros, so that runs compare by length, then digit by digit.
std::string_view digitRun(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // "007" becomes "7", and "000" keeps one digit and becomes "0", so a zero run still has
  // something to compare.
  std::string_view run = s.substr(start, i - start);
  while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
  return run;
}

const Value* member(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A present value that must be a bounded text; false when it is anything else.
bool optionalText(const Map& map, std::string_view key, std::size_t maxLength, std::optional<std::string>& out) {
  // An absent key passes and leaves `out` unset, so callers that require the field must test it
  // themselves, as parse() does for "key".
  const Value* v = member(map, key);
  if (!v) return true;
  const std::string* s = v->ifString();
  if (!s || s->size() > maxLength) return false;
  out = *s;
  return true;
}

bool optionalInteger(const Map& map, std::string_view key, std::optional<std::int64_t>& out) {
  const Value* v = member(map, key);
  if (!v) return true;
  if (!v->isInteger()) return false;
  out = v->toInt64();
  // An integer that does not fit 64 signed bits has no value here and fails the check.
  return out.has_value();
}

// The checked fields of a received content.
struct Parsed {
  std::optional<std::int64_t> request;
  bool hasResponse = false;
  std::int64_t responseType = -1;
  std::optional<std::string> uuid, version, lastCompatible, key;
  std::optional<std::int64_t> deviceType;
};

std::optional<Parsed> parse(const Map& content, const HandshakeState& state, const HandshakeContext& context) {
  Parsed p;
  if (!optionalInteger(content, "rq", p.request)) return std::nullopt;
  const Value* rpValue = member(content, "rp");
  // A content without "rp" is valid: it is a bare request, like the key request from
  // initialHandshakeContent.
  if (!rpValue) return p;
  const Map* rp = rpValue->ifMap();
  if (!rp) return std::nullopt;
  std::optional<std::int64_t> type;
  if (!optionalInteger(*rp, "type", type) || !type) return std::nullopt;
  p.hasResponse = true;
  p.responseType = *type;
  if (*type == HandshakeResponseInfo) {
    if (!optionalText(*rp, "uuid", 64, p.uuid) || !optionalText(*rp, "v", kMaxVersionLength, p.version) ||
        !optionalText(*rp, "lcv", kMaxVersionLength, p.lastCompatible) || !optionalInteger(*rp, "dt", p.deviceType)) {
      return std::nullopt;
    }
    // Checked here because processHandshakeContent narrows the value to 32 bits, where a larger
    // one would silently turn into another type.
    if (p.deviceType && (*p.deviceType < std::numeric_limits<std::int32_t>::min() ||
                         *p.deviceType > std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    if (p.uuid) {
      // One canonical form, so that lookups by UUID and the advertised UUID compare exactly.
      const auto parsed = Uuid::parse(*p.uuid);
      if (!parsed) return std::nullopt;
      p.uuid = parsed->lowercaseString();
      // A remote may not claim this device's user, nor rename itself once known.
      if (*p.uuid == context.ownUUID) return std::nullopt;
      if (state.uuid && *state.uuid != *p.uuid) return std::nullopt;
    }
  } else if (*type == HandshakeResponseKey) {
    if (!optionalText(*rp, "key", kMaxBundleTextLength, p.key) || !p.key) return std::nullopt;
  }
  // Response types other than information and key get here with no further field checks;
  // processHandshakeContent restarts on type 2 and ignores the rest.
  return p;
}

Map keyResponse(const std::string& bundle) {
  return makeMap({{"type", HandshakeResponseKey}, {"key", bundle}});
}

}  // namespace

int compareVersionStrings(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      const std::string_view x = digitRun(a, i);
      const std::string_view y = digitRun(b, j);
      // Without leading zeros the longer run is the larger number: "0.0.10" ranks above "0.0.9"
      // because "10" has two digits, with no conversion that could overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text is a prefix of the other, the longer one is greater, so "1.2.0" ranks above
  // "1.2" here.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool isVersionCompatible(const std::optional<std::string>& version, const std::optional<std::string>& lastCompatible,
                         std::string_view localVersion, std::string_view localLastCompatible) {
  const bool remoteAcceptsUs = !lastCompatible || compareVersionStrings(localVersion, *lastCompatible) >= 0;
  const bool weAcceptRemote = !version || compareVersionStrings(*version, localLastCompatible) >= 0;
  return remoteAcceptsUs && weAcceptRemote;
}

bool isLocalSDKVersionCompatibleWithVersion(const std::optional<std::string>& version,
                                            const std::optional<std::string>& lastCompatible) {
  return isVersionCompatible(version, lastCompatible, kHandshakeVersion, kHandshakeLastCompatibleVersion);
}

Map informationResponse(const std::string& ownUUID, std::string_view version, std::string_view lastCompatible) {
  return makeMap({{"type", HandshakeResponseInfo},
                  {"uuid", ownUUID},
                  {"v", version},
                  {"lcv", lastCompatible},
                  {"dt", kHandshakeDeviceType}});
}

std::optional<Map> initialHandshakeContent(HandshakeState& state, const HandshakeContext& context) {
  // While the remote is unknown this leaves the state alone, so calling again gives the same
  // opening content.
  if (!state.uuid) {
    return makeMap({{"rq", HandshakeRequestInfo},
                    {"rp", informationResponse(context.ownUUID, context.version, context.lastCompatibleVersion)}});
  }
  if (state.needsKey && !state.confirmedKey && !state.keyRequestInFlight) {
    // Set as the request is handed out, because processHandshakeContent accepts a bundle only
    // while this flag is set. The caller has to send what it gets: a lost request would block
    // further ones on this link.
    state.keyRequestInFlight = true;
    return makeMap({{"rq", HandshakeRequestKey}});
  }
  return std::nullopt;
}

HandshakeStep processHandshakeContent(const Map& content, HandshakeState& state, const HandshakeContext& context) {
  HandshakeStep step;
  const auto parsed = parse(content, state, context);
  // parse() has not touched the state, so a refused content leaves the link as it was and gives an
  // empty step.
  if (!parsed) return step;
  const Parsed& p = *parsed;

  std::optional<std::int64_t> request;
  if (p.hasResponse) {
    switch (p.responseType) {
      case HandshakeResponseInfo:
        if (!isVersionCompatible(p.version, p.lastCompatible, context.version, context.lastCompatibleVersion)) {
          // Leaves the switch rather than the function, so the refusal still goes into the reply
          // along with any answer to the remote's own request. The remote's UUID is not stored.
          request = HandshakeRequestRefused;
          step.removeUser = true;
          break;
        }
        if (p.uuid && context.advertisedUUID && *p.uuid != *context.advertisedUUID) {
          // The link's remote is not the user it advertised: nothing of it is taken, nothing answered.
          step.removeUser = true;
          return step;
        }
        if (p.uuid) state.uuid = p.uuid;
        // Looked up afresh for each compatible information response, so a session kept from an
        // earlier link confirms the key without a new bundle, and a vanished one clears the flag.
        state.confirmedKey = state.uuid && context.keys && context.keys->existsSessionForUUID(*state.uuid);
        step.deviceType = static_cast<std::int32_t>(p.deviceType.value_or(0));
        if (state.uuid && !state.confirmedKey && state.needsKey && !state.keyRequestInFlight) {
          request = HandshakeRequestKey;
          state.keyRequestInFlight = true;
        }
        break;
      case HandshakeResponseKey:
        // Only the answer to this side's own request: an unsolicited bundle would replace a session.
        if (!state.keyRequestInFlight || !state.uuid) break;
        // Cleared whether or not the bundle is accepted, so after a failure a later information
        // response can ask again, while a repeated bundle is ignored.
        state.keyRequestInFlight = false;
        if (context.keys && context.keys->processReceivedSerializedPreKeyBundle(*p.key, *state.uuid)) {
          state.confirmedKey = true;
        }
        break;
      case 2:  // not a response of ours: start over with the information
        request = HandshakeRequestInfo;
        break;
      default:
        break;
    }
  }

  std::optional<Map> response;
  if (p.request) {
    switch (*p.request) {
      case HandshakeRequestInfo:
        response = informationResponse(context.ownUUID, context.version, context.lastCompatibleVersion);
        break;
      case HandshakeRequestKey:
        // One bundle per link: asking again gets the same one, so a peer cannot fill the keychain.
        if (!state.offeredBundle && context.keys) state.offeredBundle = context.keys->generatePreKeyBundle();
        if (state.offeredBundle) response = keyResponse(*state.offeredBundle);
        break;
      case HandshakeRequestRefused:
        step.removeUser = true;
        break;
      default:
        break;
    }
  }

  if (request || response) {
    Map reply;
    if (request) reply["rq"] = *request;
    if (response) reply["rp"] = std::move(*response);
    step.reply = std::move(reply);
  }
  // The reply was set above, so a refusal is still sent although nothing is reported. Until the
  // remote has a UUID there is no user to report either.
  if (step.removeUser || !state.uuid) return step;
  if (!state.connectionReported) {
    state.connectionReported = true;
    step.reportConnection = true;
  }
  // Not an alternative to the report above: if a session already exists at the first information
  // response, one step asks for both reports. Otherwise this one follows when the bundle is
  // accepted.
  if (state.confirmedKey && !state.secureConnectionReported) {
    state.secureConnectionReported = true;
    step.reportSecureConnection = true;
  }
  return step;
}

}  // namespace tw::ble
