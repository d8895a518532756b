// End-to-end encryption and decryption through the manager (keychain stores: in memory, as the
// simulation keeps them, and in the real backend's keychain file) beside the same operations on the
// library directly with an in-memory store: the difference is the keychain layer's share.

#include <benchmark/benchmark.h>

#include <signal/curve.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/real/RealBackend.h"
#include "platform/sim/SimWorld.h"
#include "security/SignalCrypto.h"
#include "security/SignalPtr.h"
#include "security/TWEncryptionManager.h"
#include "security/WireForms.h"

namespace {

using tw::Bytes;

constexpr const char* kUserA = "bench-a";
constexpr const char* kUserB = "bench-b";

// --- through the manager ------------------------------------------------------------------------

tw::TWEncryptionManager& managerOf(tw::platform::DeviceContext& d) {
  tw::platform::DeviceScope scope(d);
  return tw::TWEncryptionManager::shared();
}

// Two devices with an established session (both sides have sent once).
struct ManagerPair {
  explicit ManagerPair(bool fileKeychain) {
    if (fileKeychain) {
      std::string pattern = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
      dir = ::mkdtemp(pattern.data());
      auto make = [&](const std::string& name) {
        tw::platform::real::RealBackendOptions o;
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
  ~ManagerPair() {
    realA.reset();
    realB.reset();
    world.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::unique_ptr<tw::platform::sim::SimWorld> world;
  std::unique_ptr<tw::platform::DeviceContext> realA, realB;
  tw::platform::DeviceContext* a = nullptr;
  tw::platform::DeviceContext* b = nullptr;
  tw::TWEncryptionManager* ma = nullptr;
  tw::TWEncryptionManager* mb = nullptr;
};

void ManagerEncrypt(benchmark::State& state, bool fileKeychain) {
  ManagerPair pair(fileKeychain);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto form = pair.ma->encryptData(payload, kUserB);
    if (!form) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(form);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ManagerDecrypt(benchmark::State& state, bool fileKeychain) {
  ManagerPair pair(fileKeychain);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes form = pair.ma->encryptData(payload, kUserB).value();
    state.ResumeTiming();
    auto plain = pair.mb->decryptDataFromCipherTextData(form, kUserA);
    if (!plain) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ManagerEncrypt_MemoryKeychain(benchmark::State& s) { ManagerEncrypt(s, false); }
void BM_ManagerDecrypt_MemoryKeychain(benchmark::State& s) { ManagerDecrypt(s, false); }
void BM_ManagerEncrypt_FileKeychain(benchmark::State& s) { ManagerEncrypt(s, true); }
void BM_ManagerDecrypt_FileKeychain(benchmark::State& s) { ManagerDecrypt(s, true); }

// --- the library directly, in-memory stores -------------------------------------------------------

struct MemoryStore {
  Bytes identityPublic, identityPrivate;
  std::uint32_t registrationId = 0;
  std::map<std::string, Bytes> sessions, identities, senderKeys;
  std::map<std::uint32_t, Bytes> preKeys, signedPreKeys;

  static MemoryStore& of(void* p) { return *static_cast<MemoryStore*>(p); }
  static std::string key(const signal_protocol_address* a) { return tw::UserAddress::keyIdentifier(*a); }
  static int give(const Bytes& v, signal_buffer** out) {
    *out = signal_buffer_create(v.data(), v.size());
    return *out ? 0 : SG_ERR_NOMEM;
  }
  template <class M, class K>
  static int load(M& m, const K& k, signal_buffer** out, int found, int missing) {
    auto it = m.find(k);
    if (it == m.end()) return missing;
    return give(it->second, out) < 0 ? SG_ERR_NOMEM : found;
  }

  void install(signal_protocol_store_context* sc) {
    signal_protocol_session_store ss{};
    ss.load_session_func = [](signal_buffer** r, signal_buffer**, const signal_protocol_address* a, void* u) {
      return load(of(u).sessions, key(a), r, 1, 0);
    };
    ss.get_sub_device_sessions_func = [](signal_int_list** l, const char*, size_t, void*) {
      *l = signal_int_list_alloc();
      signal_int_list_push_back(*l, 0);
      return 1;
    };
    ss.store_session_func = [](const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t, void* u) {
      of(u).sessions[key(a)] = Bytes(r, r + n);
      return 0;
    };
    ss.contains_session_func = [](const signal_protocol_address* a, void* u) {
      return of(u).sessions.count(key(a)) ? 1 : 0;
    };
    ss.delete_session_func = [](const signal_protocol_address* a, void* u) {
      return of(u).sessions.erase(key(a)) ? 1 : 0;
    };
    ss.delete_all_sessions_func = [](const char*, size_t, void*) { return 0; };
    ss.user_data = this;
    signal_protocol_store_context_set_session_store(sc, &ss);

    signal_protocol_pre_key_store ps{};
    ps.load_pre_key = [](signal_buffer** r, uint32_t id, void* u) {
      return load(of(u).preKeys, id, r, 0, SG_ERR_INVALID_KEY_ID);
    };
    ps.store_pre_key = [](uint32_t id, uint8_t* r, size_t n, void* u) {
      of(u).preKeys[id] = Bytes(r, r + n);
      return 0;
    };
    ps.contains_pre_key = [](uint32_t id, void* u) { return of(u).preKeys.count(id) ? 1 : 0; };
    ps.remove_pre_key = [](uint32_t id, void* u) {
      of(u).preKeys.erase(id);
      return 0;
    };
    ps.user_data = this;
    signal_protocol_store_context_set_pre_key_store(sc, &ps);

    signal_protocol_signed_pre_key_store sps{};
    sps.load_signed_pre_key = [](signal_buffer** r, uint32_t id, void* u) {
      return load(of(u).signedPreKeys, id, r, 0, SG_ERR_INVALID_KEY_ID);
    };
    sps.store_signed_pre_key = [](uint32_t id, uint8_t* r, size_t n, void* u) {
      of(u).signedPreKeys[id] = Bytes(r, r + n);
      return 0;
    };
    sps.contains_signed_pre_key = [](uint32_t id, void* u) { return of(u).signedPreKeys.count(id) ? 1 : 0; };
    sps.remove_signed_pre_key = [](uint32_t id, void* u) {
      of(u).signedPreKeys.erase(id);
      return 0;
    };
    sps.user_data = this;
    signal_protocol_store_context_set_signed_pre_key_store(sc, &sps);

    signal_protocol_identity_key_store is{};
    is.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* u) {
      give(of(u).identityPublic, pub);
      return give(of(u).identityPrivate, priv);
    };
    is.get_local_registration_id = [](void* u, uint32_t* id) {
      *id = of(u).registrationId;
      return 0;
    };
    is.save_identity = [](const signal_protocol_address* a, uint8_t* k, size_t n, void* u) {
      of(u).identities[key(a)] = Bytes(k, k + n);
      return 0;
    };
    is.is_trusted_identity = [](const signal_protocol_address* a, uint8_t* k, size_t n, void* u) {
      auto it = of(u).identities.find(key(a));
      return it == of(u).identities.end() || it->second == Bytes(k, k + n) ? 1 : 0;
    };
    is.user_data = this;
    signal_protocol_store_context_set_identity_key_store(sc, &is);

    signal_protocol_sender_key_store sks{};
    sks.store_sender_key = [](const signal_protocol_sender_key_name*, uint8_t*, size_t, uint8_t*, size_t, void*) {
      return 0;
    };
    sks.load_sender_key = [](signal_buffer**, signal_buffer**, const signal_protocol_sender_key_name*, void*) {
      return 0;
    };
    sks.user_data = this;
    signal_protocol_store_context_set_sender_key_store(sc, &sks);
  }
};

struct LibraryParty {
  LibraryParty() {
    context = tw::createSignalContext(nullptr);
    signal_protocol_store_context_create(&stores, context);
    store.install(stores);
    ratchet_identity_key_pair* pair = nullptr;
    signal_protocol_key_helper_generate_identity_key_pair(&pair, context);
    identity = tw::adoptSignal(pair);
    signal_buffer* buf = nullptr;
    ec_public_key_serialize(&buf, ratchet_identity_key_pair_get_public(pair));
    store.identityPublic = tw::signalBufferBytes(buf);
    signal_buffer_free(buf);
    ec_private_key_serialize(&buf, ratchet_identity_key_pair_get_private(pair));
    store.identityPrivate = tw::signalBufferBytes(buf);
    signal_buffer_bzero_free(buf);
    signal_protocol_key_helper_generate_registration_id(&store.registrationId, 0, context);
  }
  ~LibraryParty() {
    identity.reset();
    signal_protocol_store_context_destroy(stores);
    signal_context_destroy(context);
  }

  tw::SignalPtr<session_pre_key_bundle> bundle() {
    session_signed_pre_key* spk = nullptr;
    signal_protocol_key_helper_generate_signed_pre_key(&spk, identity.get(), 1, 0, context);
    auto signedKey = tw::adoptSignal(spk);
    signal_protocol_signed_pre_key_store_key(stores, spk);
    signal_protocol_key_helper_pre_key_list_node* head = nullptr;
    signal_protocol_key_helper_generate_pre_keys(&head, 1, 1, context);
    session_pre_key* pk = signal_protocol_key_helper_key_list_element(head);
    signal_protocol_pre_key_store_key(stores, pk);
    session_pre_key_bundle* b = nullptr;
    session_pre_key_bundle_create(&b, store.registrationId, 0, 1, ec_key_pair_get_public(session_pre_key_get_key_pair(pk)),
                                  1, ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)),
                                  session_signed_pre_key_get_signature(spk), session_signed_pre_key_get_signature_len(spk),
                                  ratchet_identity_key_pair_get_public(identity.get()));
    signal_protocol_key_helper_key_list_free(head);
    return tw::adoptSignal(b);
  }

  Bytes encrypt(const Bytes& payload, const char* to) {
    signal_protocol_address address{to, std::strlen(to), 0};
    session_cipher* cipher = nullptr;
    session_cipher_create(&cipher, stores, &address, context);
    ciphertext_message* message = nullptr;
    session_cipher_encrypt(cipher, payload.data(), payload.size(), &message);
    auto owner = tw::adoptSignal(message);
    session_cipher_free(cipher);
    auto c = tw::CiphertextForm::serialize(message).value();
    return tw::CiphertextForm::serialize(c);
  }

  bool decrypt(const Bytes& form, const char* from) {
    auto c = tw::CiphertextForm::initFromSerializedData(form).value();
    signal_protocol_address address{from, std::strlen(from), 0};
    session_cipher* cipher = nullptr;
    session_cipher_create(&cipher, stores, &address, context);
    signal_buffer* plain = nullptr;
    int rc;
    if (c.type == CIPHERTEXT_PREKEY_TYPE) {
      pre_key_signal_message* m = nullptr;
      pre_key_signal_message_deserialize(&m, c.data.data(), c.data.size(), context);
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
      tw::SignalUnref()(m);
    } else {
      signal_message* m = nullptr;
      signal_message_deserialize(&m, c.data.data(), c.data.size(), context);
      rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
      tw::SignalUnref()(m);
    }
    signal_buffer_free(plain);
    session_cipher_free(cipher);
    return rc == 0;
  }

  signal_context* context = nullptr;
  signal_protocol_store_context* stores = nullptr;
  MemoryStore store;
  tw::SignalPtr<ratchet_identity_key_pair> identity;
};

struct LibraryPair {
  LibraryPair() {
    auto bundleOfB = b.bundle();
    signal_protocol_address toB{kUserB, std::strlen(kUserB), 0};
    session_builder* builder = nullptr;
    session_builder_create(&builder, a.stores, &toB, a.context);
    session_builder_process_pre_key_bundle(builder, bundleOfB.get());
    session_builder_free(builder);
    b.decrypt(a.encrypt(Bytes{1}, kUserB), kUserA);
    a.decrypt(b.encrypt(Bytes{2}, kUserA), kUserB);
  }
  LibraryParty a, b;
};

void BM_LibraryEncrypt_MemoryStore(benchmark::State& state) {
  LibraryPair pair;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(pair.a.encrypt(payload, kUserB));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_LibraryDecrypt_MemoryStore(benchmark::State& state) {
  LibraryPair pair;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes form = pair.a.encrypt(payload, kUserB);
    state.ResumeTiming();
    if (!pair.b.decrypt(form, kUserA)) state.SkipWithError("decryption failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

#define TW_SIZES Arg(100)->Arg(1024)->Arg(10240)
BENCHMARK(BM_LibraryEncrypt_MemoryStore)->TW_SIZES;
BENCHMARK(BM_ManagerEncrypt_MemoryKeychain)->TW_SIZES;
BENCHMARK(BM_ManagerEncrypt_FileKeychain)->TW_SIZES;
BENCHMARK(BM_LibraryDecrypt_MemoryStore)->TW_SIZES;
BENCHMARK(BM_ManagerDecrypt_MemoryKeychain)->TW_SIZES;
BENCHMARK(BM_ManagerDecrypt_FileKeychain)->TW_SIZES;

BENCHMARK_MAIN();
