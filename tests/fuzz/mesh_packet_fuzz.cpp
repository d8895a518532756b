// Mesh packets from a peer: a well-formed packet that makes an object stays well formed with one
// hop less, and encodes and decodes to the same packet.
#include <chrono>

#include "foundation/MessagePack.h"
#include "mesh/MeshObject.h"
#include "tests/fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tw::msgpack::decode(tw::fuzz::input(data, size));
  if (!value || !value->isMap()) return 0;
  if (!tw::MeshObject::isWellFormedPacket(*value)) return 0;
  // A fixed moment, so that the seeds' times stay valid.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
  auto object = tw::MeshObject::fromForwardPacket(*value->ifMap(), now);
  if (!object) return 0;
  const auto hopsIn = value->find("hops")->toInt64();
  const auto hopsOut = object->forwardPacket().at("hops").toInt64();
  TW_FUZZ_CHECK(!hopsIn || (hopsOut && *hopsOut == *hopsIn - 1));
  const tw::Bytes written = tw::msgpack::encode(tw::Value(object->forwardPacket()));
  auto back = tw::msgpack::decode(written);
  TW_FUZZ_CHECK(back && tw::MeshObject::isWellFormedPacket(*back));
  TW_FUZZ_CHECK(tw::msgpack::encode(*back) == written);
  return 0;
}
