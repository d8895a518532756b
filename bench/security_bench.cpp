// End-to-end encryption and decryption through the manager (keychain stores: in memory, as the
// simulation keeps them, and in the real backend's keychain file) beside the same operations on the
// library directly with an in-memory store: the difference is the keychain layer's share.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/SignalLibrary.h"
#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"

namespace {

using tw::Bytes;

using tw::bench::kUserA;
using tw::bench::kUserB;

// --- through the manager ------------------------------------------------------------------------

tw::TWEncryptionManager& managerOf(tw::platform::DeviceContext& d) {
  // The scope makes the device current just for the lookup and ends on return; the pair then calls
  // the manager through the plain reference.
  tw::platform::DeviceScope scope(d);
  return tw::TWEncryptionManager::shared();
}

// Two devices with an established session (both sides have sent once).
struct ManagerPair {
  // Builds two devices on the chosen keychain, then runs the same opening as LibraryPair: bundle,
  // first message, reply. Both sides of the comparison thus start past the pre-key messages.
  explicit ManagerPair(bool fileKeychain) {
    if (fileKeychain) {
      // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the string
      // must live until its result is copied into dir.
      std::string pattern = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
      dir = ::mkdtemp(pattern.data());
      auto make = [&](const std::string& name) {
        tw::platform::real::RealBackendOptions o;
        // Each device has its own subtree, for example dir/a/kc/keychain.db and
        // dir/b/kc/keychain.db, so the two identities never share a file.
        o.keychainFile = dir / name / "kc" / "keychain.db";
        o.defaultsFile = dir / name / "defaults.txt";
        return tw::platform::real::makeRealDevice(name, o, dir / name, {});
      };
      realA = make("a");
      realB = make("b");
      a = realA.get();
      b = realB.get();
    } else {
      world = std::make_unique<tw::platform::sim::SimWorld>();
      a = &world->addDevice("a");
      b = &world->addDevice("b");
    }
    ma = &managerOf(*a);
    mb = &managerOf(*b);
    ma->processReceivedSerializedPreKeyBundle(mb->generatePreKeyBundle().value(), kUserB);
    mb->decryptDataFromCipherTextData(ma->encryptData(Bytes{1}, kUserB).value(), kUserA);
    ma->decryptDataFromCipherTextData(mb->encryptData(Bytes{2}, kUserA).value(), kUserB);
  }
  // The devices go first, so the directory is removed after their owners are gone. An empty dir
  // means the simulated variant, which created no directory.
  ~ManagerPair() {
    realA.reset();
    realB.reset();
    world.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Either world or the realA and realB pair is set, depending on the constructor's flag. The raw
  // pointers below borrow from whichever it is and own nothing.
  std::filesystem::path dir;
  std::unique_ptr<tw::platform::sim::SimWorld> world;
  std::unique_ptr<tw::platform::DeviceContext> realA, realB;
  tw::platform::DeviceContext* a = nullptr;
  tw::platform::DeviceContext* b = nullptr;
  tw::TWEncryptionManager* ma = nullptr;
  tw::TWEncryptionManager* mb = nullptr;
};

// The pair is built before the loop, so session setup is not timed. The forms are not decrypted,
// so the session only moves forward on the sending side.
void ManagerEncrypt(benchmark::State& state, bool fileKeychain) {
  ManagerPair pair(fileKeychain);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto form = pair.ma->encryptData(payload, kUserB);
    if (!form) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(form);
  }
  // Throughput counts plaintext: 1000 iterations at 1024 bytes make 1024000 bytes, without the
  // overhead that encryption adds.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A form decrypts only once, so every iteration needs a new one. It is encrypted with the timer
// paused, which leaves just the decryption in the result.
void ManagerDecrypt(benchmark::State& state, bool fileKeychain) {
  ManagerPair pair(fileKeychain);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes form = pair.ma->encryptData(payload, kUserB).value();
    state.ResumeTiming();
    auto plain = pair.mb->decryptDataFromCipherTextData(form, kUserA);
    // SkipWithError does not leave the body: the rest of this iteration still runs, and the loop
    // ends before the next one.
    if (!plain) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ManagerEncrypt_MemoryKeychain(benchmark::State& s) { ManagerEncrypt(s, false); }
void BM_ManagerDecrypt_MemoryKeychain(benchmark::State& s) { ManagerDecrypt(s, false); }
void BM_ManagerEncrypt_FileKeychain(benchmark::State& s) { ManagerEncrypt(s, true); }
void BM_ManagerDecrypt_FileKeychain(benchmark::State& s) { ManagerDecrypt(s, true); }

// --- the library directly, in-memory stores (bench/SignalLibrary.h) ------------------------------

using tw::bench::LibraryPair;

// Uses the same payload byte and sizes as ManagerEncrypt, so the two results differ by the path
// taken and not by the input.
void BM_LibraryEncrypt_MemoryStore(benchmark::State& state) {
  LibraryPair pair;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(pair.a.encrypt(payload, kUserB));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_LibraryDecrypt_MemoryStore(benchmark::State& state) {
  LibraryPair pair;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  // Pausing and resuming the timer has a cost of its own; the loop has the same shape as in
  // ManagerDecrypt, so both carry it.
  for (auto _ : state) {
    state.PauseTiming();
    Bytes form = pair.a.encrypt(payload, kUserB);
    state.ResumeTiming();
    if (!pair.b.decrypt(form, kUserA)) state.SkipWithError("decryption failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Starts without an arrow because the uses below write it: BENCHMARK(x)->TW_SIZES becomes
// BENCHMARK(x)->Arg(100)->Arg(1024)->Arg(10240).
#define TW_SIZES Arg(100)->Arg(1024)->Arg(10240)
// Benchmarks run in the order of registration, so the direct library call is printed just above
// the two manager variants of the same operation.
BENCHMARK(BM_LibraryEncrypt_MemoryStore)->TW_SIZES;
BENCHMARK(BM_ManagerEncrypt_MemoryKeychain)->TW_SIZES;
BENCHMARK(BM_ManagerEncrypt_FileKeychain)->TW_SIZES;
BENCHMARK(BM_LibraryDecrypt_MemoryStore)->TW_SIZES;
BENCHMARK(BM_ManagerDecrypt_MemoryKeychain)->TW_SIZES;
BENCHMARK(BM_ManagerDecrypt_FileKeychain)->TW_SIZES;

BENCHMARK_MAIN();
