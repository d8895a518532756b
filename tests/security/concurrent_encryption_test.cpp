// Concurrent encryption for one peer on the real backend (threads, file keychain): no ratchet step
// is lost, so every message decrypts, in the order the ratchet numbered them.

#include "security/TWEncryptionManager.h"

#include <gtest/gtest.h>

#include <signal/protocol.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/real/RealBackend.h"
#include "security/WireForms.h"
#include "tests/support/TempDir.h"

namespace tw {
namespace {

constexpr const char* kUserA = "c0c0c0c0-0000-4000-8000-00000000000a";
constexpr const char* kUserB = "c0c0c0c0-0000-4000-8000-00000000000b";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ConcurrentEncryptionTest : public ::testing::Test {
 protected:
  // The devices end here, a before b, while the temporary directory still exists; plain member
  // destruction would take b first.
  ~ConcurrentEncryptionTest() override {
    a.reset();
    b.reset();
  }
  // Each name gets its own keychain and defaults file, so the two managers share no stored state.
  std::unique_ptr<platform::DeviceContext> make(const std::string& name) {
    platform::real::RealBackendOptions o;
    o.keychainFile = dir / name / "kc" / "keychain.db";
    o.defaultsFile = dir / name / "defaults.txt";
    return platform::real::makeRealDevice(name, o, dir / name, {});
  }
  // shared() answers for the current device, so the scope is needed just for the lookup; the
  // returned reference is used after it has ended.
  static TWEncryptionManager& manager(platform::DeviceContext& d) {
    platform::DeviceScope s(d);
    return TWEncryptionManager::shared();
  }
  // The ratchet counter of an ordinary message form.
  static std::uint32_t counterOf(const Bytes& form, signal_context* context) {
    auto c = CiphertextForm::initFromSerializedData(form).value();
    signal_message* raw = nullptr;
    // Fits ordinary messages alone, which is why the test checks the type byte before it calls
    // this.
    EXPECT_EQ(signal_message_deserialize(&raw, c.data.data(), c.data.size(), context), 0);
    auto message = adoptSignal(raw);
    return signal_message_get_counter(message.get());
  }

  // Declared before the devices, which are made from it in member initialisers.
  test::TempDir tmp{"tw-security"};
  std::filesystem::path dir = tmp.path();
  std::unique_ptr<platform::DeviceContext> a = make("a");
  std::unique_ptr<platform::DeviceContext> b = make("b");
};

TEST_F(ConcurrentEncryptionTest, EightThreadsToOnePeerLoseNoRatchetStep) {
  TWEncryptionManager& ma = manager(*a);
  TWEncryptionManager& mb = manager(*b);
  ASSERT_TRUE(ma.processReceivedSerializedPreKeyBundle(mb.generatePreKeyBundle().value(), kUserB));
  // The opening message and the answer are exchanged before the threads start. From then on a
  // sends ordinary messages, whose counters can be compared within one chain.
  ASSERT_EQ(mb.decryptDataFromCipherTextData(ma.encryptData(bytes("open"), kUserB).value(), kUserA), bytes("open"));
  ASSERT_EQ(ma.decryptDataFromCipherTextData(mb.encryptData(bytes("ack"), kUserA).value(), kUserB), bytes("ack"));

  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;
  // Sized in advance, so each thread appends to its own inner vector and the outer one never moves
  // under them. No lock is needed in the test.
  std::vector<std::vector<std::pair<std::string, Bytes>>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string text = "t" + std::to_string(t) + "m" + std::to_string(i);
        auto form = ma.encryptData(bytes(text), kUserB);
        // A failed encryption is left out here and shows up as a short list after the join, since
        // the assertion belongs on the test's thread.
        if (form) sent[t].emplace_back(text, *form);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::pair<std::uint32_t, std::pair<std::string, Bytes>>> byCounter;
  for (const auto& list : sent) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kPerThread));
    for (const auto& m : list) {
      ASSERT_EQ(m.second[0], 0x03);
      byCounter.emplace_back(counterOf(m.second, ma.context()), m);
    }
  }
  std::sort(byCounter.begin(), byCounter.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // Eight threads with six messages make 48 entries. If the lowest counter is 0, they must read 0
  // to 47: a step used twice repeats a number and a lost one leaves a gap. Decrypting in this
  // order also shows that no ciphertext was made with another step's key.
  for (std::size_t i = 0; i < byCounter.size(); ++i) {
    EXPECT_EQ(byCounter[i].first, byCounter[0].first + i) << "every step taken once";
    EXPECT_EQ(mb.decryptDataFromCipherTextData(byCounter[i].second.second, kUserA), bytes(byCounter[i].second.first));
  }
}

}  // namespace
}  // namespace tw
