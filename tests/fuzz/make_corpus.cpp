// Writes the fuzz targets' seed corpus from the library's own encoders, so that every seed is a
// well-formed input of today's formats. Usage: fuzz_make_corpus <corpus-dir>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ble/BLEChunk.h"
#include "ble/BLEHandshake.h"
#include "ble/BLEManager.h"
#include "ble/BLEPackets.h"
#include "ble/BLETransferCoding.h"
#include "foundation/Ascii85.h"
#include "foundation/EncodedData.h"
#include "foundation/Gzip.h"
#include "foundation/Json.h"
#include "foundation/MessagePack.h"
#include "foundation/StringUtils.h"
#include "gateway/GatewayManager.h"
#include "mesh/MeshObject.h"
#include "mesh/RelayStore.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "security/KeychainUtil.h"
#include "security/SignalStores.h"
#include "security/TWEncryptionManager.h"
#include "wifi/NTSPackets.h"
#include "wifi/NTSTransaction.h"
#include "tests/mesh/MeshFakes.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;

// Set once from the command line at the start of main, before the first put. A relative path is
// taken from the working directory.
fs::path gRoot;

// Writes one seed as <root>/<target>/<name>, making the directory when it is not there yet. Binary
// mode keeps bytes such as 0x0A as they are on platforms that translate line ends. An existing
// file is truncated, so a second run replaces the seeds of the same name and leaves other files in
// the directory alone; names must therefore be unique within a target.
void put(const std::string& target, const std::string& name, const Bytes& data) {
  const fs::path dir = gRoot / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
// Copies by the string's length, not up to a NUL, which the service-name seeds depend on.
void put(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, Bytes(text.begin(), text.end()));
}
// Puts a target's selector or flag byte in front of the payload. The braces matter: they make a
// vector holding the value of first, where parentheses would make one of that many zero bytes.
Bytes prefixed(std::uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
Bytes prefixed(std::uint8_t first, const std::string& rest) { return prefixed(first, Bytes(rest.begin(), rest.end())); }

// A fixed time instead of the clock, handed to the packet and mesh-object builders. The
// seen-packet seed is set around it: 1'750'000'060.5 lies 60.5 seconds after it, 1.0 long before
// it.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

// Packets that differ only in id and in being encrypted or not; sender and receiver are the same
// throughout.
Map packet(const std::string& id, bool encrypted) {
  return meshtest::makePacket(meshtest::PacketSpec{.id = id, .sender = "a1b2c3d4-e5f6-4a0b-9c1d-2e3f4a5b6c7d",
                                                   .receiver = "3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40",
                                                   .encrypted = encrypted},
                              kNow);
}

}  // namespace

// Exits with 2 unless there is exactly one argument. Encoder results are unwrapped with value(),
// which throws when there is none. Nothing catches that, so a failing encoder ends the run rather
// than leaving an empty seed, and the seeds after it are not written. Most blocks stand alone, but
// record, nested, plain, expired and content are used again further down and must keep their
// shape.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gRoot = argv[1];

  const Map record = makeMap({{"event_id", "42"}, {"peer", "a1b2"}, {"count", 3}, {"ok", true}});
  // One value of many kinds, with integers past 32 bits on both sides of zero (2^40 is
  // 1,099,511,627,776). The outermost value has to stay an array: the "not-a-map" plaintext seed
  // below is made from it.
  const Value nested = Value(Array{Value(1), Value(-1), Value(std::uint64_t{1} << 40), Value(-(std::int64_t{1} << 40)),
                                   Value(0.5), Value("text"), Value(Bytes{0, 1, 2}), Value(Array{}), Value(Map{})});
  put("msgpack", "map", msgpack::encode(Value(record)));
  put("msgpack", "kinds", msgpack::encode(nested));
  put("msgpack", "packet", msgpack::encode(Value(packet("p1", false))));

  put("json", "record", json::encode(Value(record)).value());
  // Written by hand rather than encoded, to bring in a negative number, a fraction, null and an
  // empty nested array.
  put("json", "array", std::string(R"([1,-2,3.25,"x",null,true,{"a":[]}])"));

  const std::string text = "The same words, again and again. The same words, again and again.";
  const Bytes plain(text.begin(), text.end());
  // The gzip format allows members to follow one another in a stream. This one becomes the text's
  // member followed by a second that holds three bytes.
  Bytes two = gzipCompress(plain);
  const Bytes second = gzipCompress(Bytes{1, 2, 3});
  put("gzip", "one", gzipCompress(plain));
  two.insert(two.end(), second.begin(), second.end());
  put("gzip", "two-members", two);
  // 65,536 zeros pack into very little, yet inflate to a quarter of the gzip target's cap of
  // 262,144, so this seed is not cut off by it.
  put("gzip", "zeros", gzipCompress(Bytes(64 << 10, 0)));

  put("container", "one", createTWEncodedData(std::vector<Bytes>{plain}).value());
  // Covers an empty item, a single byte and the 65-byte text. By the container target's count of 5
  // bytes plus the content for each item, that is 5 + 6 + 70 = 81 bytes.
  put("container", "three", createTWEncodedData(std::vector<Bytes>{Bytes{}, Bytes{7}, plain}).value());

  // Ascii85 works on groups of four bytes. These 12 bytes fill three groups exactly, while the 65
  // bytes of the next seed leave a last group of one.
  put("ascii85", "local-name", ascii85EncodedString(Bytes{0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8}).value());
  put("ascii85", "text", ascii85EncodedString(plain).value());

  put("base64", "text", base64StringWithData(plain));
  // Base64 works on groups of three bytes: 4 bytes leave one over, the 65 of the text leave two,
  // so the two seeds end in different partial groups.
  put("base64", "padded", base64StringWithData(Bytes{1, 2, 3, 4}));

  // A copy, because record is packed again later. It adds what JSON cannot carry (bytes, NaN) and
  // nulls at three depths: in the map, in a list, and in a map inside that list. The seed is
  // MessagePack for the same reason, and the sanitiser target decodes it as such.
  Map dirty = record;
  dirty["null"] = Value();
  dirty["bytes"] = Bytes{1, 2};
  dirty["nan"] = std::nan("");
  dirty["list"] = Array{Value(), Value(Bytes{3}), Value(makeMap({{"deep", Value()}}))};
  put("json_sanitizer", "dirty", msgpack::encode(Value(dirty)));

  put("mesh_packet", "plain", msgpack::encode(Value(packet("p1", false))));
  put("mesh_packet", "encrypted", msgpack::encode(Value(packet("p2", true))));

  // Carries a plain and an encrypted packet side by side. The Bluetooth mesh seed is built from
  // this map too.
  const Map content = makeMap({{"mesh", Array{Value(packet("p3", false)), Value(packet("p4", true))}},
                               {"sender", "a1b2c3d4-e5f6-4a0b-9c1d-2e3f4a5b6c7d"},
                               {"dump", false}});
  put("mesh_forwarder", "content", msgpack::encode(Value(content)));
  put("mesh_forwarder", "dump", msgpack::encode(Value(makeMap({{"mesh", Array{}}, {"dump", true}}))));

  std::vector<MeshObjectPtr> objects{MeshObject::fromForwardPacket(packet("p5", false), kNow),
                                     MeshObject::fromForwardPacket(packet("p6", true), kNow)};
  put("relay_files", "forward", prefixed(0, encodeForwardList(objects)));
  put("relay_files", "received", prefixed(1, encodeReceivedIds({"p5", "p6", "p7"})));
  // The seen-packet record: ids with their expiration times (one repeated, one already past).
  put("relay_files", "seen", prefixed(2, encodeSeenPackets({{"p5", 1'750'003'600.0}, {"p6", 1'750'000'060.5},
                                                            {"p5", 1'750'007'200.0}, {"p7", 1.0}})));

  platform::KeychainItem item;
  item.service = "tw_signal";
  item.account = "identity";
  item.value = {1, 2, 3};
  // Starts as a copy, so it keeps the service and value of the first item. Only this one has an
  // access group and generic data, so the file holds an item with these optional fields and one
  // without.
  platform::KeychainItem grouped = item;
  grouped.account = "other";
  grouped.accessGroup = "group";
  grouped.generic = std::vector<std::uint8_t>{9};
  const auto keychain = platform::real::encodeKeychainFile({item, grouped});
  put("keychain_file", "two-items", Bytes(keychain.begin(), keychain.end()));

  put("plist", "dictionary",
      KeychainUtil::dataFromDictionary(makeMap({{"name", "value"}, {"n", 7}, {"data", Bytes{1, 2}},
                                                {"list", Array{Value(1.5), Value(true)}}}))
          .value());

  // Gateway replies: the first byte picks the status (low bits) and the request (0x80: relay).
  const std::string tokenReply = json::encode(Value(makeMap({{"token", "abc-123"}}))).value();
  const std::string expired = json::encode(Value(makeMap({{"code", 1}, {"message", "Expired token"}}))).value();
  put("gateway_reply", "token-ok", prefixed(0x00, tokenReply));
  put("gateway_reply", "token-401", prefixed(0x01, expired));
  // 0x81 is the relay bit plus status index 1, which is 401 in the target's table. Bit 0x40 is
  // clear, so the refresh gets a good token and the target expects a second relay request.
  put("gateway_reply", "relay-401", prefixed(0x81, expired));
  put("gateway_reply", "relay-500", prefixed(0x84, std::string("not json")));
  // Long replies: a token reply the gateway parses, one past its parse bound, a long relay answer.
  auto paddedToken = [](std::size_t length) {
    return json::encode(Value(makeMap({{"token", "abc-123"}, {"pad", std::string(length, 'p')}}))).value();
  };
  put("gateway_reply", "token-padded", prefixed(0x00, paddedToken(8 << 10)));
  // The padding alone is as long as the bound, so with the JSON around it the reply is certain to
  // exceed it.
  put("gateway_reply", "token-past-parse-bound", prefixed(0x00, paddedToken(kMaxTokenReplySize)));
  put("gateway_reply", "relay-200-long", prefixed(0x80, std::string(16 << 10, 'r')));
  // 0xC1 is 0x81 with 0x40 added: the refresh is answered with the same 401, so the target expects
  // one relay request and no stored token afterwards.
  put("gateway_reply", "relay-401-refresh-refused", prefixed(0xC1, expired));

  // Bluetooth values: each one length byte, then the value (chunks of 150 payload bytes, a command).
  {
    const Map dictionary = makeMap({{"et", 1}, {"ct", makeMap({{"id", "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13"}})}});
    const Bytes dictionaryPart = ble::encodeTransactionDictionary(&dictionary).bytes.value();
    const Bytes dataPart = ble::encodeTransactionData(Bytes(200, 0x42)).bytes.value();
    Bytes values;
    // The length has to fit in one byte, so a value, chunk header included, may be at most 255
    // bytes long.
    auto add = [&](const Bytes& v) {
      values.push_back(static_cast<std::uint8_t>(v.size()));
      values.insert(values.end(), v.begin(), v.end());
    };
    // Here i is a byte offset, not a chunk number: a part of 310 bytes gives chunks at 0, 150 and
    // 300. The loop step and the size passed as the last argument must stay equal, or chunks would
    // overlap or leave gaps.
    auto chunks = [&](const Bytes& part, ble::BLEChunkPartType type, std::uint8_t code) {
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(part.size()); i += 150)
        add(ble::createChunkToSendWithData(part, i, type, code, 150));
    };
    chunks(dictionaryPart, ble::BLEChunkPartDictionaryBeforeData, ble::BLEChunkCodeDictionary);
    chunks(dataPart, ble::BLEChunkPartData, ble::BLEChunkCodeData);
    add(ble::commandData(ble::BLECommandReadRequest));
    put("ble_chunks", "dictionary-and-data", values);
  }

  // Wi-Fi stream bytes: the first byte sets the read size; then a ping, a handshake frame, a message.
  {
    // Builds a frame from the inside out: MessagePack, then gzip, then the flagged form.
    auto frame = [](const Map& packet) { return createflaggedData(gzipCompress(msgpack::encode(Value(packet)))).value(); };
    // The 16 is the read size and not part of the stream, which starts with the ping.
    Bytes stream{16, kPingByte};
    const Bytes info = frame(makeMap({{"et", 0}, {"ct", makeMap({{"rq", 0}, {"rp", nts::infoResponse(
        "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13", "0123456789ABCDEF01")}})}}));
    const Bytes message = frame(makeMap({{"et", 1}, {"ct", makeMap({{"id", "m1"}, {"pld", makeMap({{"text", "hi"}})}})}}));
    stream.insert(stream.end(), info.begin(), info.end());
    stream.insert(stream.end(), message.begin(), message.end());
    put("wifi_frames", "ping-info-message", stream);
    // Neither a frame nor a ping: the read pass reports an inconsistency, and prints nothing.
    put("wifi_frames", "inconsistent", Bytes{5, 7, 7, 7, 7, 7, 7, 7});
  }

  // Service names: this device's and a found one, split at a NUL; names of two and four parts.
  {
    const std::string group = "0123456789ABCDEF01";
    std::string names = nts::makeServiceName(group, "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13", 8.1e8);
    names += '\0';
    names += nts::makeServiceName(group, "3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40", 8.1e8 + 0.3);
    put("service_names", "two-devices", names);
    put("service_names", "two-parts", group + "|6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13");
    // The left operand must be a std::string, since adding a char to a literal would only move a
    // pointer. The second name, "x||", has two empty parts.
    put("service_names", "four-parts", std::string("a|b|c|d") + '\0' + "x||");
  }

  // A peer against a live operator: records of [kind][length, 2 bytes][payload] (the target says).
  {
    const std::string raw = "55555555-5555-4555-8555-555555555555";
    Bytes script;
    // Appends one record with its length high byte first: 300 bytes are written as 1, 44. A
    // payload may have at most 65,535 bytes, and an empty one still takes three bytes for kind and
    // length.
    auto step = [&](std::uint8_t kind, const Bytes& payload) {
      script.push_back(kind);
      script.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
      script.push_back(static_cast<std::uint8_t>(payload.size()));
      script.insert(script.end(), payload.begin(), payload.end());
    };
    // The payload is the bare MessagePack map; unlike frame above, nothing is compressed or
    // flagged here.
    auto send = [&](std::int64_t et, const Map& ct) { step(0, msgpack::encode(Value(makeMap({{"et", et}, {"ct", ct}})))); };
    // Ends a seed. Clearing the script is what keeps its steps out of the next one.
    auto flush = [&](const std::string& name) {
      put("wifi_operator", name, script);
      script.clear();
    };
    step(2, {});
    send(1, makeMap({{"pld", makeMap({{"a", 1}})}, {"id", "x"}}));
    send(1, makeMap({{"data", Bytes(40, 3)}}));
    step(4, {0});
    step(3, {10});
    flush("info-messages");

    platform::sim::SimWorld world;
    platform::DeviceContext& device = world.addDevice("seed-wifi");
    // Makes the device current, so that the shared encryption manager below has one to work for.
    // Declared after the world, it is also closed before the world goes away.
    platform::DeviceScope scope(device);
    step(2, {});
    step(4, {2});
    send(0, makeMap({{"rq", 1}}));
    send(0, makeMap({{"rp", nts::keyResponse(TWEncryptionManager::shared().generatePreKeyBundle().value())}}));
    step(3, {5});
    flush("key-exchange");

    step(2, {});
    send(2, makeMap({{"mesh", Array{}}, {"sender", raw}}));
    send(2, makeMap({{"mesh_reach", "p"}}));
    step(4, {1});
    flush("mesh");

    // Six rounds of a ping and a kind 3 step, with no kind 0 record anywhere in the script.
    for (int i = 0; i < 6; ++i) {
      step(1, {kPingByte});
      step(3, {19});
    }
    flush("never-identifies");

    step(1, {0, 0, 0, 0, 9, 1, 2});
    step(3, {30});
    step(1, {7, 7, 7, 7, 7});
    flush("broken-frame");
  }

  put("user_defaults", "two-flags", std::string("tw-defaults 1\n1 logging_enabled\n0 tw_first_launch\n"));

  {
    platform::sim::SimWorld world;
    platform::DeviceContext& device = world.addDevice("seed");
    platform::DeviceScope scope(device);
    TWEncryptionManager& manager = TWEncryptionManager::shared();
    put("signal", "bundle", prefixed(1, manager.generatePreKeyBundle().value()));
    put("signal", "ciphertext-form", prefixed(0, Bytes{0x03, 0x33, 0x0a, 0x21, 0x05}));
  }

  // Decrypted plaintexts (the first byte: even through the operator, odd through the mesh; bit 1:
  // compressed by the target): a dictionary as a sender packs it, and a stream that carries no map.
  {
    // The layers a sender applies, in the order the target's own check undoes them: gunzip, then
    // MessagePack.
    const Bytes packed = gzipCompress(msgpack::encode(Value(record)));
    put("decrypted_dictionary", "direct", prefixed(0, packed));
    put("decrypted_dictionary", "mesh", prefixed(1, packed));
    put("decrypted_dictionary", "not-a-map", prefixed(0, gzipCompress(msgpack::encode(nested))));
    // Left uncompressed on purpose of the selector: 2 has bit 1 set, so the target does the gzip
    // step itself, and it is even, so the message goes through the operator.
    put("decrypted_dictionary", "packed-content", prefixed(2, msgpack::encode(Value(record))));
  }

  // Signal records as the keychain holds them (the first byte picks the record, modulo 5): a session
  // and pre-keys of a live exchange, a key pair and an identity key.
  {
    platform::sim::SimWorld world;
    platform::DeviceContext& a = world.addDevice("a");
    platform::DeviceContext& b = world.addDevice("b");
    // The scope closes on return, but the reference stays usable: the manager is reached through a
    // device that the world above keeps alive.
    auto managerOf = [](platform::DeviceContext& d) -> TWEncryptionManager& {
      platform::DeviceScope scope(d);
      return TWEncryptionManager::shared();
    };
    // This exchange has to come before the reads below. Making the bundle fills b's stores with
    // its keys, and processing it gives a the session and b's identity key. That is why session
    // and identity key are read from a, the rest from b.
    const auto bundle = managerOf(b).generatePreKeyBundle().value();
    managerOf(a).processReceivedSerializedPreKeyBundle(bundle, "6a1c3e2f-0000-4000-8000-00000000000b");
    // Returns the first item stored under the service, or under the given account when one is
    // named. The item that holds the current pre-key index is passed over, since it is not a key
    // record. With no match the result is empty, and the seed would be its selector byte alone.
    auto storedValue = [&](platform::DeviceContext& d, std::string_view service, std::string_view account = {}) {
      for (const auto& stored : world.keychain(d).allItems()) {
        if (stored.service == service && stored.account != "tw_signal_current_pre_key_index" &&
            (account.empty() || stored.account == account)) {
          return stored.value;
        }
      }
      return Bytes{};
    };
    put("signal_records", "session", prefixed(0, storedValue(a, kServiceSessionRecord)));
    put("signal_records", "pre-key", prefixed(1, storedValue(b, kServicePreKey)));
    put("signal_records", "signed-pre-key", prefixed(2, storedValue(b, kServiceSignedPreKey)));
    put("signal_records", "identity-key-pair",
        prefixed(3, storedValue(b, kServiceLocalIdentity, TWSignalLocalIdentityStore::accountForLocalIdentityKeyPair())));
    put("signal_records", "identity-key", prefixed(4, storedValue(a, kServiceIdentityKey)));
  }

  // Bluetooth handshake: a flag byte, then contents each with a two-byte length.
  {
    // Each map is packed and preceded by its length, high byte first, so a packed map may have at
    // most 65,535 bytes.
    auto contents = [](std::uint8_t flags, const std::vector<Map>& list) {
      Bytes out{flags};
      for (const Map& m : list) {
        const Bytes b = msgpack::encode(Value(m));
        out.push_back(static_cast<std::uint8_t>(b.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
      }
      return out;
    };
    const std::string remote = "3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40";
    put("ble_handshake", "exchange",
        contents(1, {makeMap({{"rq", 0}, {"rp", ble::informationResponse(remote)}}), makeMap({{"rq", 1}})}));
    put("ble_handshake", "key-wanted",
        contents(2, {makeMap({{"rp", ble::informationResponse(remote)}}),
                     makeMap({{"rp", makeMap({{"type", 1}, {"key", "not a bundle"}})}})}));
    // Passes explicit versions, where the two seeds above take the defaults of
    // informationResponse.
    put("ble_handshake", "refused", contents(0, {makeMap({{"rp", ble::informationResponse(remote, "0.0.1", "0.0.1")}}),
                                                 makeMap({{"rq", 2}})}));
  }

  // Bluetooth packets: a flag byte (a binary part follows), the packet with a two-byte length, the part.
  {
    // Only the packet has a length; the binary part runs to the end of the seed. The flag tells
    // whether a part is present, not whether it has content, so an empty one still gives 1.
    auto packed = [](const Map& packet, const std::optional<Bytes>& binary) {
      const Bytes b = msgpack::encode(Value(packet));
      Bytes out{static_cast<std::uint8_t>(binary ? 1 : 0), static_cast<std::uint8_t>(b.size() >> 8),
                static_cast<std::uint8_t>(b.size())};
      out.insert(out.end(), b.begin(), b.end());
      if (binary) out.insert(out.end(), binary->begin(), binary->end());
      return out;
    };
    TWMessage open("6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13");
    open.setOptions(SendingOptionDirect);
    open.setDictionary(makeMap({{"text", "hi"}}));
    open.setData(Bytes(300, 'a'));
    const auto p = ble::makeMessagePacket(open).value();
    put("ble_packets", "plain-message", packed(p.packet, p.binary));
    TWMessage sealed("0b7e6c5d-4a39-4281-9f0e-1d2c3b4a5968");
    sealed.setOptions(SendingOptionDirect | SendingOptionEncrypted);
    // Filler in place of real ciphertext; no session is set up for this message.
    sealed.setEncryptedData(Bytes(48, 0x33));
    const auto e = ble::makeMessagePacket(sealed).value();
    put("ble_packets", "encrypted-message", packed(e.packet, e.binary));
    const auto mesh = ble::makeMeshTransfers(content).front();
    put("ble_packets", "mesh-content", packed(mesh.packet, mesh.binary));
    put("ble_packets", "reach", packed(makeMap({{"et", 3}, {"ct", makeMap({{"mesh_reach", "p3"}})}}), std::nullopt));
  }

  // Bluetooth advertisements: a flag byte (local name, service data under the two listening services,
  // under another), then each field with a one-byte length.
  {
    // The length byte limits a field to 255 bytes.
    auto field = [](Bytes& out, const std::string& value) {
      out.push_back(static_cast<std::uint8_t>(value.size()));
      out.insert(out.end(), value.begin(), value.end());
    };
    // The advertised name is the Ascii85 text of one block, version data first and the device id
    // after it.
    Bytes block = ble::BLEManager::createDataForCurrentVersion("0.0.2", "0.0.2");
    const auto id = ble::BLEManager::createDataForUUID("3f0c1b2a-5d4e-4f60-8a71-9b8c7d6e5f40").value();
    block.insert(block.end(), id.begin(), id.end());
    const std::string name = ascii85EncodedString(block).value();
    Bytes byName{1};
    field(byName, name);
    put("ble_advertising", "local-name", byName);
    // Both service-data flags are set and the local-name flag is not, so two fields follow.
    Bytes byData{2 | 4};
    field(byData, "garbage");
    // The NUL is built by count because a "\0" literal would append nothing. The field's length
    // covers it and the two characters after it.
    field(byData, name + std::string(1, '\0') + "xy");
    put("ble_advertising", "service-data", byData);
  }
  return 0;
}
