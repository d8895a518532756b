// The message pipeline and the relay hop against the primitives they are made of, in one run.
//
// Pipeline: one direct, end-to-end encrypted message with binary data from A to B, two transmitters
// over the simulated radio (transmitter, Bluetooth operator, link manager, chunks), send to delivery.
// Its primitives, called on the same bytes: MessagePack, gzip, Signal encryption and decryption on an
// in-memory store, the container and AES-128-ECB, both ways.
//
// Relay hop: a plain mesh message from A to C through R on a line A - R - C, less the same message
// from A to C as direct neighbours: what one relaying device adds. Its primitives: the link cipher both
// ways on both parts of the transfer, gunzip and gzip of its dictionary part (no Signal call).
//
// The table at the end gives CPU per message and the ratio. Everything runs on one thread (the
// simulation), so CPU time is the work of every device involved.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/SignalLibrary.h"
#include "foundation/EncodedData.h"
#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "mesh/MeshContent.h"
#include "security/LinkCipher.h"
#include "tests/ble/BleSimulation.h"

namespace {

using namespace std::chrono_literals;
using tw::Bytes;
using tw::Map;
using tw::ble::test::BleDevice;
using tw::ble::test::BleSimulation;

constexpr const char* kLinkKey = nullptr;  // the devices' default link key: none provisioned

Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

Map dictionaryOfMessage() { return tw::makeMap({{"text", "benchmark message"}, {"n", 42}}); }

std::optional<Bytes> aes(const Bytes& data, std::uint32_t op) {
  return tw::aes128Operation(data, op, kLinkKey ? std::optional<std::string_view>(kLinkKey) : std::nullopt);
}

// Runs the world until `done` or a virtual minute; false when it did not happen.
bool runUntil(BleSimulation& sim, const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) sim.advance(10ms);
  return done();
}

std::size_t deliveries(const BleDevice& d) { return d.host->deliveryCount(); }

// Whether a host heard a line since the listener was made; each call is looked at once however
// often it is asked (a scan of every call on every step would weigh on the figures).
class Listener {
 public:
  Listener(const BleDevice& device, std::string line) : Listener(device, std::move(line), device.host->callCount()) {}
  Listener(const BleDevice& device, std::string line, std::size_t from)
      : device_(device), line_(std::move(line)), from_(from) {}
  bool operator()() { return device_.host->heardSince(line_, from_); }

 private:
  const BleDevice& device_;
  std::string line_;
  std::size_t from_;
};

// --- the pipeline -------------------------------------------------------------------------------

struct SecurePair {
  BleSimulation sim;
  BleDevice& a = sim.addDevice("A", BleSimulation::uuidFor(0));
  BleDevice& b = sim.addDevice("B", BleSimulation::uuidFor(1));
  bool ready = false;
  SecurePair() {
    a.host->answerSecure = true;
    b.host->answerSecure = true;
    sim.inRange(a, b);
    Listener aSecure(a, "secure " + b.uuid), bSecure(b, "secure " + a.uuid);
    sim.startAll(tw::ConnectionModeAutomatic);
    ready = runUntil(sim, [&] { return aSecure() && bSecure(); });
    // Both sides send once, so that the session is past its opening messages, as the primitives' is.
    for (BleDevice* from : {&a, &b}) {
      BleDevice& to = from == &a ? b : a;
      const std::size_t before = deliveries(to);
      tw::Error error;
      auto id = sim.on(*from, [&](tw::TWTransmitter& t) {
        return t.sendDictionary(dictionaryOfMessage(), std::nullopt, to.uuid,
                                tw::SendingOptionDirect | tw::SendingOptionEncrypted, &error);
      });
      ready = ready && id && runUntil(sim, [&] { return deliveries(to) > before; });
    }
  }
};

void BM_Pipeline(benchmark::State& state) {
  SecurePair pair;
  if (!pair.ready) return state.SkipWithError("no secure connection");
  const Bytes data = noise(static_cast<std::size_t>(state.range(0)), 7);
  const Map dictionary = dictionaryOfMessage();
  for (auto _ : state) {
    const std::size_t before = deliveries(pair.b);
    const std::size_t callsBefore = pair.a.host->callCount();
    tw::Error error;
    auto id = pair.sim.on(pair.a, [&](tw::TWTransmitter& t) {
      return t.sendDictionary(dictionary, data, pair.b.uuid, tw::SendingOptionDirect | tw::SendingOptionEncrypted,
                              &error);
    });
    if (!id) return state.SkipWithError("message not sent");
    Listener sent(pair.a, "sent " + *id, callsBefore);
    if (!runUntil(pair.sim, [&] { return deliveries(pair.b) > before && sent(); }))
      return state.SkipWithError("message not delivered");
  }
  const auto last = pair.b.host->deliveries().back();
  if (last.data != data || last.dictionary != dictionary) state.SkipWithError("delivered message differs");
}

// The same work on the same bytes, by the primitives alone.
void BM_PipelinePrimitives(benchmark::State& state) {
  tw::bench::LibraryPair signal;
  const Bytes data = noise(static_cast<std::size_t>(state.range(0)), 7);
  const Map dictionary = dictionaryOfMessage();
  const Map packet = tw::makeMap({{"et", 1}, {"ct", tw::makeMap({{"id", "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13"}})}});
  for (auto _ : state) {
    // Sender: the dictionary end to end, the binary item compressed, the container, the packet.
    const Bytes sealed = signal.a.encrypt(tw::gzipCompress(tw::msgpack::encode(tw::Value(dictionary))),
                                          tw::bench::kUserB);
    const Bytes container = tw::createTWEncodedData(std::vector<Bytes>{sealed, tw::gzipCompress(data)}).value();
    const Bytes wirePacket = aes(tw::gzipCompress(tw::msgpack::encode(tw::Value(packet))), 0).value();
    const Bytes wireData = aes(container, 0).value();
    // Receiver: the reverse.
    auto packetBack = tw::msgpack::decode(tw::gzipDecompress(aes(wirePacket, 1).value()).value());
    auto items = tw::decodeTWData(aes(wireData, 1).value()).value();
    auto dataBack = tw::gzipDecompress(items[1]).value();
    auto plain = signal.b.decrypt(items[0], tw::bench::kUserA).value();
    auto dictionaryBack = tw::msgpack::decode(tw::gzipDecompress(plain).value());
    benchmark::DoNotOptimize(packetBack);
    benchmark::DoNotOptimize(dictionaryBack);
    if (dataBack != data) state.SkipWithError("primitives do not round-trip");
  }
}

// --- the relay hop ------------------------------------------------------------------------------

// A line of `count` devices (2 or 3) in automatic mode, all linked.
struct Line {
  BleSimulation sim;
  std::vector<BleDevice*> devices;
  bool ready = false;
  explicit Line(int count) {
    for (int i = 0; i < count; ++i)
      devices.push_back(&sim.addDevice(std::string(1, static_cast<char>('A' + i)), BleSimulation::uuidFor(i)));
    for (int i = 0; i + 1 < count; ++i) sim.inRange(*devices[i], *devices[i + 1]);
    std::vector<Listener> linked;
    for (int i = 0; i + 1 < count; ++i) linked.emplace_back(*devices[i], "connected " + devices[i + 1]->uuid);
    sim.startAll(tw::ConnectionModeAutomatic);
    ready = runUntil(sim, [&] {
      for (Listener& l : linked)
        if (!l()) return false;
      return true;
    });
  }
};

Map relayDictionary(std::size_t n) { return tw::makeMap({{"text", "relayed"}, {"blob", noise(n, 11)}}); }

void meshAcross(benchmark::State& state, int count) {
  Line line(count);
  if (!line.ready) return state.SkipWithError("line not linked");
  BleDevice& from = *line.devices.front();
  BleDevice& to = *line.devices.back();
  const Map dictionary = relayDictionary(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::size_t before = deliveries(to);
    tw::Error error;
    auto id = line.sim.on(from, [&](tw::TWTransmitter& t) {
      return t.sendDictionary(dictionary, std::nullopt, to.uuid, tw::SendingOptionMesh, &error);
    });
    if (!id || !runUntil(line.sim, [&] { return deliveries(to) > before; }))
      return state.SkipWithError("mesh message not delivered");
  }
}

void BM_MeshNeighbours(benchmark::State& state) { meshAcross(state, 2); }
void BM_MeshOneRelay(benchmark::State& state) { meshAcross(state, 3); }

// The relay's byte work on one transfer of that content: both parts out of and into the link cipher,
// the dictionary part gunzipped and gzipped again.
void BM_RelayPrimitives(benchmark::State& state) {
  const Map payload = relayDictionary(static_cast<std::size_t>(state.range(0)));
  const Map meshPacket = tw::makeMap({{"id", "6f1c3a2e-8d0b-4e55-9a61-2c7d9e0b4f13"}, {"hops", 9}, {"payload", payload}});
  const tw::MeshSplit split = tw::splitBinariesFrom(tw::makeMap({{"mesh", tw::Array{tw::Value(meshPacket)}}}));
  const Bytes dictionaryPart = tw::msgpack::encode(tw::Value(tw::makeMap({{"et", 3}, {"ct", split.content}})));
  const Bytes wireIn = aes(tw::gzipCompress(dictionaryPart), 0).value();
  const std::optional<Bytes> binaryIn = split.binary ? aes(*split.binary, 0) : std::nullopt;
  for (auto _ : state) {
    Bytes inflated = tw::gzipDecompress(aes(wireIn, 1).value()).value();
    Bytes wireOut = aes(tw::gzipCompress(inflated), 0).value();
    benchmark::DoNotOptimize(wireOut);
    if (binaryIn) benchmark::DoNotOptimize(aes(aes(*binaryIn, 1).value(), 0));
  }
}

// --- the table ----------------------------------------------------------------------------------

// Keeps every run's CPU time per iteration, by name, for the ratios printed after the run. With
// --benchmark_repetitions the least of the repetitions counts: on a shared machine the others carry
// the load of whatever else runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto [it, fresh] = cpu_.try_emplace(r.benchmark_name(), r.GetAdjustedCPUTime());
      if (!fresh) it->second = std::min(it->second, r.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printTable() const {
    std::printf("\n%-10s %8s %14s %14s %8s\n", "what", "bytes", "library us", "primitives us", "ratio");
    for (const char* size : {"100", "1024", "10240", "102400"}) {
      row("pipeline", size, at("BM_Pipeline/", size), at("BM_PipelinePrimitives/", size));
      const double hop = at("BM_MeshOneRelay/", size) - at("BM_MeshNeighbours/", size);
      row("relay hop", size, hop, at("BM_RelayPrimitives/", size));
    }
  }

 private:
  double at(const std::string& prefix, const char* size) const {
    auto it = cpu_.find(prefix + size);
    return it == cpu_.end() ? -1 : it->second;
  }
  static void row(const char* what, const char* size, double library, double primitives) {
    if (library < 0 || primitives <= 0) return;
    std::printf("%-10s %8s %14.1f %14.1f %8.2f\n", what, size, library, primitives, library / primitives);
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

BENCHMARK(BM_Pipeline)->Arg(100)->Arg(1024)->Arg(10240)->Arg(102400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipelinePrimitives)->Arg(100)->Arg(1024)->Arg(10240)->Arg(102400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshNeighbours)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshOneRelay)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayPrimitives)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable();
  benchmark::Shutdown();
  return 0;
}
