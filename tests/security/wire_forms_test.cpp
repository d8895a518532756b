// The bundle text, the ciphertext form and the user address: exact forms and what malformed input
// gives.

#include "security/WireForms.h"

#include <gtest/gtest.h>

#include <signal/curve.h>
#include <signal/key_helper.h>
#include <signal/ratchet.h>
#include <signal/session_pre_key.h>

#include "foundation/Ascii85.h"
#include "foundation/Json.h"
#include "security/SignalCrypto.h"

namespace tw {
namespace {

// The first byte holds the type plus one, cut to eight bits: type 255 gives 256, which is stored
// as 0x00. The data follows unchanged and without a length field, so empty data makes a one-byte
// form.
TEST(CiphertextFormTest, TypeByteIsTypePlusOne) {
  EXPECT_EQ(CiphertextForm::serialize(SignalCiphertext{1, {0xaa, 0xbb}}), (Bytes{0x02, 0xaa, 0xbb}));
  EXPECT_EQ(CiphertextForm::serialize(SignalCiphertext{255, {}}), (Bytes{0x00}));

  struct Case {
    Bytes form;
    std::int32_t type;
    Bytes data;
  };
  // Reading treats the byte as signed before taking one off: 0xff counts as -1 and gives type -2,
  // and 0x00 gives -1. Type 255, written as 0x00 above, therefore does not come back as 255. A
  // lone type byte is valid and gives empty data.
  const Case cases[] = {
      {{0x02}, 1, {}},
      {{0x03, 1, 2, 3}, 2, {1, 2, 3}},
      {{0x04, 9}, 3, {9}},
      {{0x00}, -1, {}},
      {{0xff, 7}, -2, {7}},
  };
  for (const Case& c : cases) {
    auto read = CiphertextForm::initFromSerializedData(c.form);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->type, c.type);
    EXPECT_EQ(read->data, c.data);
  }
  // Without a type byte there is no type to report, so empty input gives no value instead of a
  // default one.
  EXPECT_FALSE(CiphertextForm::initFromSerializedData({}));
}

// The identifier is the name, an underscore and the device id in decimal. Letter case is kept, so
// "AbC-def" and "abc-def" would be two different identifiers. addressWithUUID() sets device id 0,
// hence the "_0".
TEST(UserAddressTest, KeyIdentifierKeepsTheNameAsGiven) {
  UserAddress a = UserAddress::addressWithUUID("AbC-def");
  EXPECT_EQ(a.keyIdentifier(), "AbC-def_0");
  EXPECT_EQ(a.address().device_id, 0);
  EXPECT_EQ(std::string(a.address().name, a.address().name_len), "AbC-def");
  signal_protocol_address other{"x", 1, 12};
  EXPECT_EQ(UserAddress::keyIdentifier(other), "x_12");
  UserAddress copy = a;  // the library view follows the copy
  // Both sides are char pointers, so this compares addresses, not text. The view in the copy must
  // point into the copy's own string; one still pointing into `a` would dangle once `a` is gone.
  EXPECT_EQ(copy.address().name, copy.name().data());
}

// Google Test constructs the fixture anew for each test, with freshly generated keys, so
// expectations compare against `bundle` and not against fixed key text. The objects build on each
// other: the identity signs the signed pre-key, and the bundle takes the public keys and that
// signature.
class BundleTextTest : public ::testing::Test {
 protected:
  BundleTextTest() {
    context = createSignalContext(nullptr);
    ratchet_identity_key_pair* pair = nullptr;
    signal_protocol_key_helper_generate_identity_key_pair(&pair, context);
    identity = adoptSignal(pair);
    session_signed_pre_key* spk = nullptr;
    signal_protocol_key_helper_generate_signed_pre_key(&spk, identity.get(), 4242, 0, context);
    signedPreKey = adoptSignal(spk);
    ec_key_pair* kp = nullptr;
    curve_generate_key_pair(context, &kp);
    preKeyPair = adoptSignal(kp);
    session_pre_key_bundle* b = nullptr;
    // Registration id 3000000000 lies above the signed 32-bit maximum of 2147483647, which makes
    // the sign change in the text visible. The two key ids differ, so a mix-up between them would
    // show.
    session_pre_key_bundle_create(&b, 3000000000u, 0, 77, ec_key_pair_get_public(preKeyPair.get()), 4242,
                                  ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signedPreKey.get())),
                                  session_signed_pre_key_get_signature(signedPreKey.get()),
                                  session_signed_pre_key_get_signature_len(signedPreKey.get()),
                                  ratchet_identity_key_pair_get_public(identity.get()));
    bundle = adoptSignal(b);
  }
  ~BundleTextTest() override {
    // A destructor's body runs before its members are destroyed. Without these resets the Signal
    // objects would be released only after their context had been destroyed.
    bundle.reset();
    preKeyPair.reset();
    signedPreKey.reset();
    identity.reset();
    signal_context_destroy(context);
  }

  // Serializes and decodes the bundle anew on each call and returns a copy, so a test may change
  // or erase members without affecting later calls.
  Map goodMembers() {
    auto v = json::decode(PreKeyBundleText::serialize(bundle.get()).value());
    return *v->ifMap();
  }
  std::string text(const Map& m) { return json::encode(Value(m)).value(); }

  signal_context* context = nullptr;
  SignalPtr<ratchet_identity_key_pair> identity;
  SignalPtr<session_signed_pre_key> signedPreKey;
  SignalPtr<ec_key_pair> preKeyPair;
  SignalPtr<session_pre_key_bundle> bundle;
};

TEST_F(BundleTextTest, WritesCompactTextAndReadsBackTheSameValues) {
  auto written = PreKeyBundleText::serialize(bundle.get());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find_first_of(" \n\r\t"), std::string::npos);
  Map m = goodMembers();
  EXPECT_EQ(m.size(), 8u);
  // The same 32 bits read as signed: 3000000000 - 4294967296 = -1294967296. Reading has to turn
  // this back into the unsigned id, as checked further down.
  EXPECT_EQ(m.at("registrationId"), Value(-1294967296)) << "written as a signed 32-bit number";
  EXPECT_EQ(m.at("preKeyId"), Value(77));
  EXPECT_EQ(m.at("signedPreKeyId"), Value(4242));
  EXPECT_EQ(m.at("deviceId"), Value(0));
  EXPECT_NE(written->find("\"preKeyId\":77"), std::string::npos) << "a plain decimal integer";

  auto read = PreKeyBundleText::initFromSerializedString(*written, context);
  ASSERT_TRUE(read);
  EXPECT_EQ(session_pre_key_bundle_get_registration_id(read.get()), 3000000000u);
  EXPECT_EQ(session_pre_key_bundle_get_device_id(read.get()), 0);
  EXPECT_EQ(session_pre_key_bundle_get_pre_key_id(read.get()), 77u);
  EXPECT_EQ(session_pre_key_bundle_get_signed_pre_key_id(read.get()), 4242u);
  EXPECT_EQ(ec_public_key_compare(session_pre_key_bundle_get_pre_key(read.get()),
                                  session_pre_key_bundle_get_pre_key(bundle.get())),
            0);
  EXPECT_EQ(ec_public_key_compare(session_pre_key_bundle_get_signed_pre_key(read.get()),
                                  session_pre_key_bundle_get_signed_pre_key(bundle.get())),
            0);
  EXPECT_EQ(ec_public_key_compare(session_pre_key_bundle_get_identity_key(read.get()),
                                  session_pre_key_bundle_get_identity_key(bundle.get())),
            0);
  EXPECT_EQ(signal_buffer_compare(session_pre_key_bundle_get_signed_pre_key_signature(read.get()),
                                  session_pre_key_bundle_get_signed_pre_key_signature(bundle.get())),
            0);
  // A second round must give identical text, so the output may not depend on whether the bundle
  // was generated or read.
  EXPECT_EQ(PreKeyBundleText::serialize(read.get()), written);

  std::string description = PreKeyBundleText::description(read.get());
  EXPECT_NE(description.find("PreKey ID = 77\n"), std::string::npos);
  EXPECT_NE(description.find("Signed PreKey ID = 4242\n"), std::string::npos);
  // Thirteen stars and twelve blanks make 25 characters, so the description ends with the star
  // line and no newline.
  EXPECT_EQ(description.substr(description.size() - 25), "* * * * * * * * * * * * *");
}

TEST_F(BundleTextTest, NumbersMayComeAsDecimalStrings) {
  Map m = goodMembers();
  m["preKeyId"] = "77";
  // Negative text is valid because the id travels as a signed number; -5 becomes 4294967291 in the
  // bundle.
  m["registrationId"] = "-5";
  // A floating-point value passes if it is whole; 1.5 is refused in the next test.
  m["signedPreKeyId"] = 4242.0;
  auto read = PreKeyBundleText::initFromSerializedString(text(m), context);
  ASSERT_TRUE(read);
  EXPECT_EQ(session_pre_key_bundle_get_pre_key_id(read.get()), 77u);
  EXPECT_EQ(session_pre_key_bundle_get_registration_id(read.get()), static_cast<std::uint32_t>(-5));
  EXPECT_EQ(session_pre_key_bundle_get_signed_pre_key_id(read.get()), 4242u);
}

TEST_F(BundleTextTest, MalformedTextsYieldNothing) {
  auto with = [&](const char* key, Value v) {
    Map m = goodMembers();
    m[key] = std::move(v);
    return text(m);
  };
  auto without = [&](const char* key) {
    Map m = goodMembers();
    m.erase(key);
    return text(m);
  };
  // The string is copied within this statement because the pointer leads into a temporary map that
  // is gone at its end.
  const std::string goodIdentity = *goodMembers().at("identityKey").ifString();
  // Most cases spoil one member of a good bundle, so the failure can be tied to it. The range
  // cases sit one step outside: 2147483648 and -2147483649. Keys need 33 bytes starting with type
  // 5: 32 or 34 fives have the right type but the wrong length, and 33 sixes the reverse. The
  // non-ASCII case swaps two characters for two bytes, which keeps the length.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not JSON", "{\"registrationId\":"},
      {"array", "[" + text(goodMembers()) + "]"},
      {"string", "\"bundle\""},
      {"no identityKey", without("identityKey")},
      {"no preKeyId", without("preKeyId")},
      {"identityKey a number", with("identityKey", 5)},
      {"registrationId a bool", with("registrationId", true)},
      {"registrationId null", with("registrationId", Value())},
      {"registrationId a map", with("registrationId", Map{})},
      {"registrationId beyond 32 bits", with("registrationId", std::int64_t{1} << 31)},
      {"registrationId below 32 bits", with("registrationId", -(std::int64_t{1} << 31) - 1)},
      {"registrationId a fraction", with("registrationId", 1.5)},
      {"preKeyId text with junk", with("preKeyId", "12a")},
      {"preKeyId text with blank", with("preKeyId", " 12")},
      {"preKeyId empty text", with("preKeyId", "")},
      {"bad Ascii85", with("preKeyPublic", "~~~~~")},
      {"non-ASCII Ascii85", with("identityKey", "\xc3\xa9" + goodIdentity.substr(2))},
      {"empty key text", with("signedPreKeyPublic", "")},
      {"key of 32 bytes", with("preKeyPublic", *ascii85EncodedString(Bytes(32, 5)))},
      {"key of 34 bytes", with("identityKey", *ascii85EncodedString(Bytes(34, 5)))},
      {"key of an unknown type", with("identityKey", *ascii85EncodedString(Bytes(33, 6)))},
      {"signature of 63 bytes", with("signedPreKeySignature", *ascii85EncodedString(Bytes(63, 1)))},
      {"signature of 65 bytes", with("signedPreKeySignature", *ascii85EncodedString(Bytes(65, 1)))},
      {"signature of 128 bytes", with("signedPreKeySignature", *ascii85EncodedString(Bytes(128, 1)))},
      {"too long", with("identityKey", std::string(5000, 'a'))},
  };
  for (const auto& [name, t] : cases) {
    EXPECT_FALSE(PreKeyBundleText::initFromSerializedString(t, context)) << name;
  }
}

}  // namespace
}  // namespace tw
