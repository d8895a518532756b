/*
 * Sets up two parties in one process and lets them exchange Signal messages as byte strings. A
 * party owns a library context, a store context and the maps behind it; the library reaches those
 * maps through callbacks that carry a pointer to them, so the maps must stay at one address while
 * the store context lives. Control runs from a bundle made by one side, through the session the
 * other side builds on it, to encrypt and decrypt, which read and rewrite the session records in
 * the maps. A session must exist before encrypt is called, and messages go through in the order
 * the ratchet made them.
 */
#pragma once
// The Signal library used directly, with in-memory stores and no keychain: the raw primitive that the
// benchmarks compare the library's own paths against.

#include <signal/curve.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/ratchet.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "security/SignalCrypto.h"
#include "security/SignalPtr.h"
#include "security/WireForms.h"

namespace tw::bench {

inline constexpr const char* kUserA = "bench-a";
inline constexpr const char* kUserB = "bench-b";

struct MemoryStore {
  Bytes identityPublic, identityPrivate;
  std::uint32_t registrationId = 0;
  std::map<std::string, Bytes> sessions, identities, senderKeys;
  std::map<std::uint32_t, Bytes> preKeys, signedPreKeys;

  // The library hands back user_data as void*; install() sets it to the MemoryStore itself, so the
  // cast is exact.
  static MemoryStore& of(void* p) { return *static_cast<MemoryStore*>(p); }
  // Sessions and identities are filed under the same string, so both maps find a peer by one key.
  static std::string key(const signal_protocol_address* a) { return UserAddress::keyIdentifier(*a); }
  // Hands out a fresh copy that the receiver must free, so later changes to the map do not reach a
  // buffer already given. Fails only when the allocation does.
  static int give(const Bytes& v, signal_buffer** out) {
    *out = signal_buffer_create(v.data(), v.size());
    return *out ? 0 : SG_ERR_NOMEM;
  }
  // The two result codes are parameters because the library's conventions differ: a session load
  // answers 1 for found and 0 for absent, while a pre-key load answers 0 for found and
  // SG_ERR_INVALID_KEY_ID for absent. On a miss, out is left untouched.
  template <class M, class K>
  static int load(M& m, const K& k, signal_buffer** out, int found, int missing) {
    auto it = m.find(k);
    if (it == m.end()) return missing;
    return give(it->second, out) < 0 ? SG_ERR_NOMEM : found;
  }

  // The library copies each callback struct, so the locals may end with this method, but it keeps
  // user_data. The structs start zeroed, which leaves their destroy callbacks null: destroying the
  // store context does not touch this object.
  void install(signal_protocol_store_context* sc) {
    signal_protocol_session_store ss{};
    ss.load_session_func = [](signal_buffer** r, signal_buffer**, const signal_protocol_address* a, void* u) {
      return load(of(u).sessions, key(a), r, 1, 0);
    };
    // Answers with the single device id 0 for whatever name is asked, the same id that the
    // addresses in this header carry.
    ss.get_sub_device_sessions_func = [](signal_int_list** l, const char*, size_t, void*) {
      *l = signal_int_list_alloc();
      signal_int_list_push_back(*l, 0);
      return 1;
    };
    // The record belongs to the library for the length of the call, so its bytes are copied. An
    // older record for the same peer is replaced, which is how the ratchet's progress is kept
    // between calls.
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
    // The library calls this once a pre-key message has been decrypted, so a one-time key is gone
    // after its first use. Removing an unknown id still reports success.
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
    // Serves the serialized halves that the LibraryParty constructor stored, as two new buffers on
    // each call. Both fields must be filled before the first session is built.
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
    // Trust on first use: an address with no saved key is accepted, and a known one must present
    // exactly the saved bytes. The conditional operator binds last, so it applies to the whole
    // "or".
    is.is_trusted_identity = [](const signal_protocol_address* a, uint8_t* k, size_t n, void* u) {
      auto it = of(u).identities.find(key(a));
      return it == of(u).identities.end() || it->second == Bytes(k, k + n) ? 1 : 0;
    };
    is.user_data = this;
    signal_protocol_store_context_set_identity_key_store(sc, &is);

    // Sender keys serve group messages, which the parties here do not exchange; a load answers 0,
    // the library's code for no record.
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
  // The order matters: the store context needs the library context, and the callbacks must be in
  // place before a session is built. The identity pair is kept twice, as an object for signing pre
  // keys and as bytes for the identity callback.
  LibraryParty() {
    context = createSignalContext(nullptr);
    signal_protocol_store_context_create(&stores, context);
    store.install(stores);
    ratchet_identity_key_pair* pair = nullptr;
    signal_protocol_key_helper_generate_identity_key_pair(&pair, context);
    identity = adoptSignal(pair);
    signal_buffer* buf = nullptr;
    ec_public_key_serialize(&buf, ratchet_identity_key_pair_get_public(pair));
    store.identityPublic = signalBufferBytes(buf);
    signal_buffer_free(buf);
    ec_private_key_serialize(&buf, ratchet_identity_key_pair_get_private(pair));
    store.identityPrivate = signalBufferBytes(buf);
    // Wipes the temporary copy of the private key before freeing it; the bytes in the store remain
    // for the callback.
    signal_buffer_bzero_free(buf);
    // The 0 asks for the library's short range, 1 to 16380.
    signal_protocol_key_helper_generate_registration_id(&store.registrationId, 0, context);
  }
  // Members are destroyed after this body, so the identity is released by hand while the context
  // still exists. The store context goes before the context it was created from, and the maps
  // outlive both.
  ~LibraryParty() {
    identity.reset();
    signal_protocol_store_context_destroy(stores);
    signal_context_destroy(context);
  }

  // Makes one signed and one one-time pre key, both with id 1, and keeps their private halves in
  // this party's store, where the peer's first message will look for them by id. A second call
  // overwrites both, so a first message built on the earlier bundle would no longer match.
  SignalPtr<session_pre_key_bundle> bundle() {
    session_signed_pre_key* spk = nullptr;
    signal_protocol_key_helper_generate_signed_pre_key(&spk, identity.get(), 1, 0, context);
    auto signedKey = adoptSignal(spk);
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
    // The list owns pk, so it is freed only after the bundle has taken its own references to the
    // public keys.
    signal_protocol_key_helper_key_list_free(head);
    return adoptSignal(b);
  }

  // Needs a session with the peer. Each call advances the sending chain and stores the new record,
  // so equal payloads give different forms.
  Bytes encrypt(const Bytes& payload, const char* to) {
    signal_protocol_address address{to, std::strlen(to), 0};
    session_cipher* cipher = nullptr;
    session_cipher_create(&cipher, stores, &address, context);
    ciphertext_message* message = nullptr;
    session_cipher_encrypt(cipher, payload.data(), payload.size(), &message);
    auto owner = adoptSignal(message);
    session_cipher_free(cipher);
    // Two overloads in turn: the first takes the library's message, the second takes that result
    // and gives the bytes that decrypt() parses.
    auto c = CiphertextForm::serialize(message).value();
    return CiphertextForm::serialize(c);
  }

  // The plaintext, or nothing when the form does not decrypt.
  std::optional<Bytes> decrypt(const Bytes& form, const char* from) {
    auto c = CiphertextForm::initFromSerializedData(form).value();
    signal_protocol_address address{from, std::strlen(from), 0};
    session_cipher* cipher = nullptr;
    session_cipher_create(&cipher, stores, &address, context);
    signal_buffer* plain = nullptr;
    int rc;
    // The type picks the parser. A pre-key message also carries what is needed to build the
    // session, so it works before this side has one; an ordinary message needs an existing
    // session.
    if (c.type == CIPHERTEXT_PREKEY_TYPE) {
      pre_key_signal_message* m = nullptr;
      pre_key_signal_message_deserialize(&m, c.data.data(), c.data.size(), context);
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
      SignalUnref()(m);
    } else {
      signal_message* m = nullptr;
      signal_message_deserialize(&m, c.data.data(), c.data.size(), context);
      rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
      SignalUnref()(m);
    }
    std::optional<Bytes> out;
    // A non-zero code leaves the result empty. That includes a form that was already decrypted,
    // since its message key is used up the first time.
    if (rc == 0) out = signalBufferBytes(plain);
    signal_buffer_free(plain);
    session_cipher_free(cipher);
    return out;
  }

  signal_context* context = nullptr;
  signal_protocol_store_context* stores = nullptr;
  MemoryStore store;
  SignalPtr<ratchet_identity_key_pair> identity;
};

// Two parties with an established session (both sides have sent once).
struct LibraryPair {
  // The first message from a is a pre-key message, from which b builds its session and drops
  // one-time key 1. The reply from b is an ordinary message, and once a has read it, a stops
  // sending pre-key messages too. Later calls therefore measure the ordinary kind in both
  // directions.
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

}  // namespace tw::bench
