// Cost of the Wi-Fi stream framing per message (100 B, 1 KB, 10 KB): the peer's frame encoding
// (MessagePack, gzip, header, 1024-byte windows) and decoding (cutting frames from 1024-byte reads,
// gunzip, MessagePack) beside gzip plus MessagePack alone, so the difference is the framing's share.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/sim/SimWorld.h"
#include "wifi/NTSPeer.h"

namespace {

using tw::Bytes;
using tw::Map;

// A message packet whose payload text has `size` bytes (letters and blanks: compressible, as text is).
Map messagePacket(std::size_t size) {
  // The fixed seed gives the same text for a given size in every benchmark and every run.
  std::mt19937 gen(7);
  std::string text(size, ' ');
  // The literal holds 26 letters and 4 blanks, so the remainder 0 to 29 stays within it and never
  // picks the closing zero. About 4 in 30 characters are blanks.
  for (auto& c : text) c = "abcdefghijklmnopqrstuvwxyz    "[gen() % 30];
  return tw::makeMap({{"et", 1},
                      {"ct", tw::makeMap({{"pld", tw::makeMap({{"text", text}})},
                                          {"id", "6f1b8a36-0f59-4b8e-9d0c-3f1f5e0c2a11"}})}});
}

void BM_GzipMsgpackEncode(benchmark::State& state) {
  const Map packet = messagePacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes out = tw::gzipCompress(tw::msgpack::encode(tw::Value(packet)));
    benchmark::DoNotOptimize(out);
  }
}

// A transaction is drained by reading it, so each iteration builds a new one and takes windows
// until none is left. Packing the dictionary is therefore timed along with the framing, as it is
// in the baseline.
void BM_FrameEncode(benchmark::State& state) {
  const Map packet = messagePacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tw::NTSTransaction t;
    t.setDictionary(packet);
    while (auto piece = t.processNextChunkWithCapacity(tw::kWriteWindowSize)) benchmark::DoNotOptimize(piece);
  }
}

// The payload is packed once before the loop, so only the unpacking is timed.
void BM_GzipMsgpackDecode(benchmark::State& state) {
  const Bytes payload = tw::gzipCompress(tw::msgpack::encode(tw::Value(messagePacket(static_cast<std::size_t>(state.range(0))))));
  for (auto _ : state) {
    auto value = tw::msgpack::decode(*tw::gzipDecompress(payload));
    benchmark::DoNotOptimize(value);
  }
}

class DecodingDelegate : public tw::NTSPeerDelegate {
 public:
  // Asks for the dictionary, so that the work of reading it falls inside the timed loop and
  // compares with BM_GzipMsgpackDecode.
  void didReceivePacket(tw::NTSPeer&, const tw::NTSIncomingPacketPtr& packet) override {
    benchmark::DoNotOptimize(packet->readDictionary());
  }
  void didDiscardTransaction(tw::NTSPeer&, const tw::NTSTransactionPtr&) override {}
  void didFinishSendingTransaction(tw::NTSPeer&, const tw::NTSTransactionPtr&) override {}
  void didDetectReadInconsistency(tw::NTSPeer&) override {}
};

// The frame is built once, and one peer reads it again and again. Each iteration feeds the whole
// frame, so the next one starts at a frame boundary.
void BM_FrameDecode(benchmark::State& state) {
  tw::platform::sim::SimWorld world;
  // Declared after the world and held to the end, so the peer is created and fed with this device
  // current, and the scope closes before the world goes.
  tw::platform::DeviceScope scope(world.addDevice("bench"));
  tw::NTSTransaction t;
  t.setDictionary(messagePacket(static_cast<std::size_t>(state.range(0))));
  const Bytes frame = *t.dataToSend();
  // This local pointer keeps the delegate alive through the loop, whatever kind of reference the
  // peer holds.
  auto delegate = std::make_shared<DecodingDelegate>();
  auto peer = tw::NTSPeer::create(nullptr, nullptr);
  peer->setDelegate(delegate);
  for (auto _ : state) {
    for (std::size_t at = 0; at < frame.size(); at += tw::kReadBufferSize) {
      // The last read may be short: with 1024-byte reads, a frame of 2500 bytes arrives as 1024,
      // 1024 and 452.
      const std::size_t n = std::min(tw::kReadBufferSize, frame.size() - at);
      peer->addReceivedReadData(std::span(frame).subspan(at, n));
    }
  }
}

// The four share the same sizes, so the framing's cost at one size is the frame row less its gzip
// and MessagePack row.
BENCHMARK(BM_GzipMsgpackEncode)->Arg(100)->Arg(1024)->Arg(10240);
BENCHMARK(BM_FrameEncode)->Arg(100)->Arg(1024)->Arg(10240);
BENCHMARK(BM_GzipMsgpackDecode)->Arg(100)->Arg(1024)->Arg(10240);
BENCHMARK(BM_FrameDecode)->Arg(100)->Arg(1024)->Arg(10240);

}  // namespace

BENCHMARK_MAIN();
