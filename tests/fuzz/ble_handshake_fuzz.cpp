// Handshake contents from a peer, one link's worth in a row, through the handshake step: the
// connection is reported at most once, only for an identified user that stays; the user, once set,
// never changes and is a canonical UUID other than this device's (the advertised one when the link
// came from an advertisement); replies hold only the request and response this side makes.
// Input: one flag byte (bit 0: the link came from an advertisement; bit 1: a secure connection is
// wanted), then contents, each a two-byte big-endian length and that many MessagePack bytes.
#include "ble/BLEHandshake.h"
#include "foundation/MessagePack.h"
#include "foundation/Uuid.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

constexpr const char* kOwn = "a1b2c3d4-e5f6-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kAdvertised = "3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40";

void checkReply(const tw::Map& reply) {
  for (const auto& [key, value] : reply) {
    TW_FUZZ_CHECK(key == "rq" || key == "rp");
    if (key == "rq") {
      const auto rq = value.toInt64();
      TW_FUZZ_CHECK(rq && *rq >= tw::ble::HandshakeRequestInfo && *rq <= tw::ble::HandshakeRequestRefused);
    } else {
      const tw::Map* rp = value.ifMap();
      TW_FUZZ_CHECK(rp != nullptr);
      const auto type = rp->at("type").toInt64();
      TW_FUZZ_CHECK(type && *type == tw::ble::HandshakeResponseInfo);  // no keys here, so no bundle
      TW_FUZZ_CHECK(*rp == tw::ble::informationResponse(kOwn));
    }
  }
  TW_FUZZ_CHECK(!reply.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tw::ble::HandshakeContext context;
  context.ownUUID = kOwn;
  if (data[0] & 1) context.advertisedUUID = kAdvertised;
  tw::ble::HandshakeState state;
  state.needsKey = (data[0] & 2) != 0;
  int connectionReports = 0;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t n = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    const auto decoded = tw::msgpack::decode(std::span<const std::uint8_t>(data + at + 2, n));
    at += 2 + n;
    if (!decoded || !decoded->ifMap()) continue;
    const auto before = state.uuid;
    const auto step = tw::ble::processHandshakeContent(*decoded->ifMap(), state, context);
    if (before) TW_FUZZ_CHECK(state.uuid == before);
    if (state.uuid) {
      const auto parsed = tw::Uuid::parse(*state.uuid);
      TW_FUZZ_CHECK(parsed && parsed->lowercaseString() == *state.uuid && *state.uuid != kOwn);
      if (context.advertisedUUID) TW_FUZZ_CHECK(*state.uuid == *context.advertisedUUID);
    }
    if (step.reply) checkReply(*step.reply);
    TW_FUZZ_CHECK(!step.reportSecureConnection);  // without keys nothing is ever confirmed
    if (step.reportConnection) {
      TW_FUZZ_CHECK(state.uuid && !step.removeUser);
      TW_FUZZ_CHECK(++connectionReports == 1);
    }
    if (step.removeUser) break;  // the operator drops the user: nothing more reaches it
  }
  return 0;
}
