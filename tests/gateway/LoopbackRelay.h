/*
 * Runs a real TLS server on its own thread, so that a test can drive the HTTP client through
 * certificate checks, token fetches and relay posts. The token handler numbers the tokens it hands
 * out, and the relay handler accepts just the newest one, so the two share the issue counter.
 * Tests pick the behaviour of each handler through mode setters, then read back counters, stored
 * bodies and complaints. Handler threads and the test thread meet at one mutex, which guards the
 * records, and at atomics, which hold the modes. A malformed token request is recorded but still
 * answered as the mode says.
 */
#pragma once
// A token service and relay service on one loopback HTTPS server (cpp-httplib with OpenSSL), with
// certificates made at test time: a test CA and a server certificate for kRelayHost, which the
// client resolves to 127.0.0.1. The server checks the method, path and headers of every request
// (a relay request must carry a non-empty bearer) and decodes the MessagePack bodies field by
// field; what it finds wrong lands in problems().

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DateUtils.h"
#include "foundation/MessagePack.h"
#include "platform/real/CurlHttpClient.h"
#include "tests/support/TempDir.h"

namespace tw::test {

inline constexpr const char* kRelayHost = "relay.gateway.test";

// A key pair and certificate in PEM files.
struct TestCertificate {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

namespace loopback_detail {

// Must be called before the certificate is signed, as the signature covers the extensions.
// X509_add_ext stores a copy, so the extension made here is freed afterwards.
inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension refused");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `commonName`, signed by `issuer` (self-signed when none).
inline TestCertificate makeCertificate(const std::filesystem::path& dir, const std::string& stem,
                                       const std::string& commonName, bool ca, const TestCertificate* issuer) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Shared by all calls in the process, so that no two certificates get the same serial, even
  // under the same issuer name.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from one hour ago until 24 hours from now, made fresh on each call, so no stored
  // certificate can run out.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Without an issuer these stay aliases of the new certificate and key, which makes it
  // self-signed. With one, both are read back from its PEM files and become separate objects.
  X509* issuerCert = cert;
  EVP_PKEY* issuerKey = key;
  if (issuer) {
    FILE* f = std::fopen(issuer->certFile.c_str(), "r");
    issuerCert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(issuer->keyFile.c_str(), "r");
    issuerKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // Needs the subject name set above: for a self-signed certificate the issuer name is read from
  // that same certificate.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (ca) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    // Clients match the host name against this entry, so for the server it reads
    // "DNS:relay.gateway.test".
    addExtension(cert, issuerCert, NID_subject_alt_name, ("DNS:" + commonName).c_str());
    addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  // Comes after every field and extension is set; a change to the certificate after this would
  // invalidate the signature.
  X509_sign(cert, issuerKey, EVP_sha256());
  TestCertificate out{dir / (stem + ".crt"), dir / (stem + ".key")};
  FILE* f = std::fopen(out.certFile.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(out.keyFile.c_str(), "w");
  // Written without a cipher or passphrase, so the server and later calls can load the key without
  // a prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // Only objects loaded from the issuer's files are freed here. In the self-signed case they are
  // the certificate and key freed just below, and would be freed twice.
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Returns a pointer into the map, or null when the key is absent; it holds only as long as the map
// and that entry do.
inline const Value* member(const Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace loopback_detail

class LoopbackRelay {
 public:
  // AcceptWithLongBody answers 200 with a body longer than the client's cap.
  enum class Relay { Accept, AcceptWithLongBody, AlwaysExpired, ServerError, Stall };
  // How the token service answers: a new token, a 200 reply without one, or a new token in a reply
  // longer than the client's cap (it never reaches the device, so the server does not count it).
  enum class TokenReply { Issue, WithoutToken, PastTheCap };

  struct RelayedMessage {
    std::string id;
    double date = 0;
    Bytes payload;
  };

  LoopbackRelay()
      : ca_(loopback_detail::makeCertificate(dir_.path(), "ca", "Gateway Test CA", true, nullptr)),
        server_cert_(loopback_detail::makeCertificate(dir_.path(), "server", kRelayHost, false, &ca_)),
        otherCa_(loopback_detail::makeCertificate(dir_.path(), "other-ca", "Other Test CA", true, nullptr)),
        server_(server_cert_.certFile.c_str(), server_cert_.keyFile.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the loopback HTTPS server could not load its certificate");
    // One request per connection: stopping never waits for an idle kept-alive connection.
    server_.set_keep_alive_max_count(1);
    server_.Post("/v1/sdk", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
    server_.Post("/noctavel/v1/messaging", [this](const httplib::Request& req, httplib::Response& res) { relay(req, res); });
    // Binding happens before the thread starts, so the port the system picked is known to port()
    // and clientSettings() once construction ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the loopback HTTPS server could not bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the accept loop to run, with at most 2000 sleeps of 1 ms; after that the
    // constructor returns either way.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~LoopbackRelay() {
    // The thread sits in listen_after_bind() until the server stops, so joining first would block
    // forever.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string hostAndPort() const { return std::string(kRelayHost) + ":" + std::to_string(port_); }

  // Client settings that trust the test CA (or another one) and resolve kRelayHost to 127.0.0.1.
  platform::real::CurlSettings clientSettings(bool trusted = true) const {
    platform::real::CurlSettings s;
    // The other CA signed nothing this server presents, so a client given it fails certificate
    // verification.
    s.caFile = trusted ? ca_.certFile : otherCa_.certFile;
    s.resolve.push_back({kRelayHost, port_, "127.0.0.1"});
    return s;
  }

  void setRelay(Relay mode) { relayMode_.store(mode); }
  void setTokenReply(TokenReply mode) { tokenMode_.store(mode); }
  void setStall(std::chrono::milliseconds d) { stall_ = d; }

  // Empty until a token has been counted; after two it is "loop-token-2". Takes the mutex, so a
  // caller must not already hold it.
  std::string issuedToken() const {
    std::lock_guard lock(mutex_);
    return issued_ == 0 ? std::string() : "loop-token-" + std::to_string(issued_);
  }
  int tokenRequests() const {
    std::lock_guard lock(mutex_);
    return tokenRequests_;
  }
  // The Authorization header of every relay request, in order.
  std::vector<std::string> bearers() const {
    std::lock_guard lock(mutex_);
    return bearers_;
  }
  std::vector<RelayedMessage> relayed() const {
    std::lock_guard lock(mutex_);
    return relayed_;
  }
  int relayRequests() const {
    std::lock_guard lock(mutex_);
    return relayRequests_;
  }
  std::vector<std::string> problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  // Token request fields other than the checked ones, for the test to compare.
  std::vector<Map> tokenBodies() const {
    std::lock_guard lock(mutex_);
    return tokenBodies_;
  }

 private:
  // Locks the non-recursive mutex itself, so handlers must call it before taking their own lock or
  // after releasing it.
  void problem(std::string p) {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(p));
  }

  void checkCommon(const httplib::Request& req) {
    if (req.method != "POST") problem("method " + req.method);
    if (req.get_header_value("content-type") != "application/x-msgpack") {
      problem("content-type " + req.get_header_value("content-type"));
    }
    if (req.has_header("Cookie")) problem("a cookie was sent");
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    using loopback_detail::member;
    checkCommon(req);
    if (req.has_header("Authorization")) problem("the token request carries Authorization");
    const auto body = msgpack::decode(std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()));
    const Map* m = body ? body->ifMap() : nullptr;
    // Exactly six entries, so an extra field is reported as well as a missing one. Such a body is
    // not stored, while one with a wrong field value is.
    if (!m || m->size() != 6) {
      problem("token body is not a map of six entries");
    } else {
      const Value* hash = member(*m, "hash");
      if (!hash || !hash->ifString() || hash->ifString()->size() != 64) problem("hash");
      if (!member(*m, "userId") || !member(*m, "userId")->ifString()) problem("userId");
      if (!member(*m, "bundleId") || !member(*m, "bundleId")->ifString()) problem("bundleId");
      const Value* type = member(*m, "deviceType");
      if (!type || type->toInt64() != 1) problem("deviceType");
      const Value* ts = member(*m, "timestamp");
      if (!ts || !ts->ifString() || !dateFromUTCTimestamp(*ts->ifString())) problem("timestamp");
      const Value* version = member(*m, "sdkVersion");
      if (!version || !version->ifString() || *version->ifString() != "0.0.2") problem("sdkVersion");
      std::lock_guard lock(mutex_);
      tokenBodies_.push_back(*m);
    }
    const TokenReply mode = tokenMode_.load();
    res.status = 200;
    // Held until the reply is set, so two simultaneous requests cannot be given the same token
    // number.
    std::lock_guard lock(mutex_);
    ++tokenRequests_;
    if (mode == TokenReply::WithoutToken) {
      res.set_content("{\"message\":\"no token today\"}", "application/json");
      return;
    }
    const std::string next = "loop-token-" + std::to_string(issued_ + 1);
    // The counter stays put here. With issued_ at 1 the reply carries "loop-token-2", yet the
    // relay still accepts "loop-token-1", and the next normal reply issues "loop-token-2" again.
    if (mode == TokenReply::PastTheCap) {
      res.set_content("{\"token\":\"" + next + "\",\"pad\":\"" + std::string(platform::kMaxResponseBody, 'p') + "\"}",
                      "application/json");
      return;
    }
    ++issued_;
    res.set_content("{\"token\":\"" + next + "\"}", "application/json");
  }

  void relay(const httplib::Request& req, httplib::Response& res) {
    using loopback_detail::member;
    checkCommon(req);
    const std::string bearer = req.get_header_value("Authorization");
    {
      // Recorded before the mode is looked at, so stalled, refused and failed requests count too.
      // A missing header adds an empty string, which keeps one bearer entry per request.
      std::lock_guard lock(mutex_);
      ++relayRequests_;
      bearers_.push_back(bearer);
    }
    const Relay mode = relayMode_.load();
    if (mode == Relay::Stall) {
      std::this_thread::sleep_for(stall_);
      res.status = 200;
      return;
    }
    // The stalled answer serves tests of the client itself, whose requests carry no bearer.
    if (!bearer.starts_with("Bearer ") || bearer.size() == 7) problem("relay request without a bearer: " + bearer);
    // Decided before the token is compared, so this mode answers 500 even to an outdated token.
    if (mode == Relay::ServerError) {
      res.status = 500;
      return;
    }
    // Issuing a token retires the one before: once "loop-token-2" is out, "Bearer loop-token-1"
    // gets 401. That is a normal answer and not a problem entry. issuedToken() locks, so no lock
    // is held here.
    if (mode == Relay::AlwaysExpired || bearer != "Bearer " + issuedToken()) {
      res.status = 401;
      return;
    }
    const auto body = msgpack::decode(std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()));
    const Array* list = body ? body->ifArray() : nullptr;
    if (!list || list->empty()) {
      problem("relay body is not a list");
      res.status = 400;
      return;
    }
    // Each entry must have exactly three members, with id and payload as MessagePack binary, not
    // text. A bad entry is reported and skipped; the others are still stored and the reply stays
    // 200.
    for (const Value& v : *list) {
      const Map* m = v.ifMap();
      const Value* id = m ? member(*m, "id") : nullptr;
      const Value* date = m ? member(*m, "date") : nullptr;
      const Value* payload = m ? member(*m, "payload") : nullptr;
      if (!m || m->size() != 3 || !id || !id->ifBytes() || !date || !date->isNumber() || !payload || !payload->ifBytes()) {
        problem("relay form " + v.describe());
        continue;
      }
      // Taken per entry and after the check, because problem() above needs the same mutex.
      std::lock_guard lock(mutex_);
      relayed_.push_back({std::string(id->ifBytes()->begin(), id->ifBytes()->end()), *date->toDouble(), *payload->ifBytes()});
    }
    res.status = 200;
    if (mode == Relay::AcceptWithLongBody) {
      // One byte over the cap. The messages are already in relayed_ by now, whatever the client
      // makes of the reply.
      res.set_content(std::string(platform::kMaxResponseBody + 1, 'r'), "application/octet-stream");
    }
  }

  // Members are initialized in declaration order: the directory must exist before the certificates
  // are written, and they before the server loads them.
  TempDir dir_{"tw-gateway-tls"};
  TestCertificate ca_;
  TestCertificate server_cert_;
  TestCertificate otherCa_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because a test may switch modes while handler threads read them.
  std::atomic<Relay> relayMode_{Relay::Accept};
  std::atomic<TokenReply> tokenMode_{TokenReply::Issue};
  std::chrono::milliseconds stall_{1500};
  // Guards the counters and lists declared below. The getters lock it and return copies, so a test
  // can inspect a result while requests go on.
  mutable std::mutex mutex_;
  int issued_ = 0;
  int tokenRequests_ = 0;
  std::vector<std::string> bearers_;
  int relayRequests_ = 0;
  std::vector<RelayedMessage> relayed_;
  std::vector<std::string> problems_;
  std::vector<Map> tokenBodies_;
};

}  // namespace tw::test
