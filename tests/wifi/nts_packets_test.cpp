// Packet dictionaries, the handshake's version rule and the service name of the Wi-Fi transport.

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"
#include "wifi/NTSPackets.h"

namespace tw::nts {
namespace {

// Checks the pure functions behind the Wi-Fi transport, with no operator, device or network
// involved. Service names are built from a group, a user and a time, parsed back into those parts,
// and compared by CRC to decide which side connects. Messages are turned into content maps for the
// wire, and received maps are judged and turned back into messages. Much of the work is done by
// tables of cases, in which badly typed input has to be refused and not converted.
TEST(NTSPacketsTest, VersionRule) {
  struct Case {
    // An empty optional means that the key is absent, which differs from a key present with a
    // value of the wrong type; the table covers both.
    std::optional<Value> v;
    std::optional<Value> lcv;
    bool compatible;
  };
  // The local version is 1.0.5. An equal v passes at once; otherwise v must be newer and lcv must
  // be a valid version no newer than 1.0.5. So 1.0.10 with lcv 1.0.5 passes because 10 > 5, while
  // 2.0.0 with lcv 1.1.0 fails because 1.1.0 is newer than 1.0.5.
  const std::vector<Case> cases = {
      {Value("1.0.5"), Value("9.9.9"), true},  // the same version passes whatever lcv says
      {Value("1.0.5"), std::nullopt, true},
      {Value("1.0.6"), Value("1.0.0"), true},
      {Value("1.0.10"), Value("1.0.5"), true},  // numeric, not textual
      {Value("1.0.4"), Value("1.0.0"), false},
      {Value("2.0.0"), Value("1.1.0"), false},  // it no longer speaks our version
      {Value("1.0.6"), std::nullopt, false},
      {Value("1.0.6"), Value(5), false},
      {Value(105), Value("1.0.0"), false},
      {std::nullopt, Value("1.0.0"), false},
      {Value("1.0.x"), Value("1.0.0"), false},
      {Value(""), Value("1.0.0"), false},
  };
  for (const Case& c : cases) {
    // A null pointer is how the function is told that the key was missing.
    const Value* v = c.v ? &*c.v : nullptr;
    const Value* lcv = c.lcv ? &*c.lcv : nullptr;
    EXPECT_EQ(isLocalSDKVersionCompatibleWithVersion(v, lcv), c.compatible)
        << (v ? v->describe() : "none") << " / " << (lcv ? lcv->describe() : "none");
  }
  // Parts are compared as numbers and a missing part counts as zero. A part too large for a 64-bit
  // integer gives no ordering at all, not a wrapped result.
  EXPECT_EQ(compareVersions("1.0.9", "1.0.10"), -1);
  EXPECT_EQ(compareVersions("1.0", "1.0.0"), 0);
  EXPECT_EQ(compareVersions("99999999999999999999", "1"), std::nullopt);
}

TEST(NTSPacketsTest, InfoResponseCarriesVersionsAndGroup) {
  // Both versions are sent as 1.0.5, so an older peer that applies the same rule finds lcv newer
  // than itself and refuses.
  EXPECT_EQ(infoResponse("u", "G"),
            makeMap({{"type", 0}, {"uuid", "u"}, {"v", "1.0.5"}, {"lcv", "1.0.5"}, {"gid", "G"}}));
  EXPECT_EQ(keyResponse("bundle"), makeMap({{"type", 1}, {"key", "bundle"}}));
}

TEST(NTSPacketsTest, GroupIdIsSharedByOneApplicationKey) {
  const std::string a = serviceGroupIdForBaseUUID("app-key-1");
  // The same key must give the same id on each call, since devices derive it separately and
  // compare the results.
  EXPECT_EQ(a, serviceGroupIdForBaseUUID("app-key-1"));
  EXPECT_NE(a, serviceGroupIdForBaseUUID("app-key-2"));
  ASSERT_EQ(a.size(), 18u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[13], '-');
  // Letters must be upper case; a lower-case hexadecimal digit fails here.
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
}

TEST(NTSPacketsTest, ServiceNameFitsTheDnsSdLimitAndParses) {
  const std::string gid = serviceGroupIdForBaseUUID("key");
  const std::string user = "9ef70b69-2531-4663-8a2f-da139eb6b43d";
  // In tenths of seconds the time is 7870000002.5; the fraction is dropped and the last seven
  // digits are 0000002. The suffix repeats after 10,000,000 tenths, about 11.6 days.
  const std::string name = makeServiceName(gid, user, 787'000'000.25);
  // 18 + 1 + 36 + 1 + 7 = 63 characters, the longest label that DNS allows, so no part can grow
  // without another shrinking.
  EXPECT_EQ(name.size(), kMaxServiceNameLength);
  EXPECT_EQ(name.substr(0, 56), gid + "|" + user + "|");
  EXPECT_EQ(name.substr(56), "0000002") << "the last seven digits of the tenths of seconds";
  EXPECT_NE(makeServiceName(gid, user, 787'000'010.0), name) << "each publication gets a new name";
  EXPECT_EQ(extractIdentifiersFromServiceName(name), (std::pair{gid, user}));
  EXPECT_EQ(extractCRCFromServiceName(name), crc32(user));
  EXPECT_EQ(extractCRCStringFromServiceName(name), std::to_string(crc32(user)));

  // Two, four, one, one and five parts: a name has to split into exactly three. A failed parse
  // shows up as an empty optional in one function and as the reserved CRC value in the other.
  for (const char* bad : {"a|b", "a|b|c|d", "", "abc", "||||"}) {
    EXPECT_FALSE(extractIdentifiersFromServiceName(bad).has_value()) << bad;
    EXPECT_EQ(extractCRCFromServiceName(bad), kUnparsableCRC) << bad;
  }
  EXPECT_EQ(extractUUIDFromServiceName("g|u|t (2)"), "u") << "a renamed service keeps its three parts";
}

TEST(NTSPacketsTest, LargerCrcConnects) {
  const std::string gid = serviceGroupIdForBaseUUID("key");
  const std::string a = "11111111-1111-1111-1111-111111111111";
  const std::string b = "22222222-2222-2222-2222-222222222222";
  // Group and time are held constant, so only the user can affect the outcome.
  const auto name = [&](const std::string& u) { return makeServiceName(gid, u, 1.0); };
  const bool aConnects = crc32(a) > crc32(b);
  // The two answers must be opposites: two yeses would open two connections and two noes would
  // open none.
  EXPECT_EQ(shouldConnect(name(a), name(b)), aConnects);
  EXPECT_EQ(shouldConnect(name(b), name(a)), !aConnects);
  // Two users with equal CRC-32 values: neither side connects.
  const std::string x = "9ef70b69-2531-4663-8a2f-da139eb6b43d";
  const std::string y = "f827f5ee-413f-4ceb-bfb9-0cd24f4674f9";
  ASSERT_EQ(crc32(x), crc32(y));
  EXPECT_FALSE(shouldConnect(name(x), name(y)));
  EXPECT_FALSE(shouldConnect(name(y), name(x)));
  // A reserved value at the top of the range cannot be exceeded, so a strict comparison refuses to
  // connect to a name it could not parse.
  EXPECT_FALSE(shouldConnect(name(a), "not|a name")) << "an unparsable name has the largest CRC";
}

TEST(NTSPacketsTest, MessageContentOnTheWire) {
  struct Case {
    const char* what;
    SendingOptions options;
    std::optional<Map> dictionary;
    std::optional<Bytes> encrypted;
    std::optional<Bytes> data;
    Map content;
  };
  // With the encrypted option, enc replaces pld even though the dictionary is set, so the plain
  // content stays off the wire. A message with data alone is sent without its id, although it has
  // one.
  const std::vector<Case> cases = {
      {"plain", SendingOptionDirect, makeMap({{"a", 1}}), std::nullopt, std::nullopt,
       makeMap({{"pld", makeMap({{"a", 1}})}, {"id", "m1"}})},
      {"encrypted with data", SendingOptionDirect | SendingOptionEncrypted, makeMap({{"a", 1}}), Bytes{4, 5},
       Bytes{9}, makeMap({{"enc", Bytes{4, 5}}, {"id", "m1"}, {"data", Bytes{9}}})},
      {"data only", SendingOptionDirect, std::nullopt, std::nullopt, Bytes{1, 2}, makeMap({{"data", Bytes{1, 2}}})},
  };
  for (const Case& c : cases) {
    TWMessage m("m1");
    m.setOptions(c.options);
    m.setDictionary(c.dictionary);
    m.setEncryptedData(c.encrypted);
    m.setData(c.data);
    EXPECT_EQ(Value(messageContent(m)), Value(c.content)) << c.what;
  }
  EXPECT_EQ(packet(EntityTypeMessage, Map{}), makeMap({{"et", 1}, {"ct", Map{}}}));
}

TEST(NTSPacketsTest, ReceivedMessageContent) {
  const std::string sender = "9ef70b69-2531-4663-8a2f-da139eb6b43d";
  struct Case {
    const char* what;
    Value content;
    ContentVerdict verdict;
    SendingOptions options;
    bool hasDictionary, hasEncrypted, hasData;
    std::string id;
  };
  // The options are derived from the keys found: pld or data alone gives 1, and enc gives 5, which
  // is direct 1 plus encrypted 4. Content with none of the three payload keys is ignored, while a
  // known key of the wrong type causes a refusal.
  const std::vector<Case> cases = {
      {"plain", makeMap({{"pld", makeMap({{"a", 1}})}, {"id", "x"}}), ContentVerdict::Message, 1, true, false, false, "x"},
      {"encrypted with data", makeMap({{"enc", Bytes{1}}, {"data", Bytes{2}}, {"id", "x"}}), ContentVerdict::Message, 5,
       false, true, true, "x"},
      {"data only has no identifier", makeMap({{"data", Bytes{2}}}), ContentVerdict::Message, 1, false, false, true, ""},
      {"pld wins over enc", makeMap({{"pld", Map{}}, {"enc", Bytes{1}}, {"id", "x"}}), ContentVerdict::Message, 1, true,
       false, false, "x"},
      {"only an id is ignored", makeMap({{"id", "x"}}), ContentVerdict::Ignore, 0, false, false, false, ""},
      {"pld that is no map", makeMap({{"pld", "text"}, {"id", "x"}}), ContentVerdict::Refuse, 0, false, false, false, ""},
      {"enc that is text", makeMap({{"enc", "AAAA"}}), ContentVerdict::Refuse, 0, false, false, false, ""},
      {"data that is a number", makeMap({{"data", 3}}), ContentVerdict::Refuse, 0, false, false, false, ""},
      {"id that is bytes", makeMap({{"pld", Map{}}, {"id", Bytes{1}}}), ContentVerdict::Refuse, 0, false, false, false, ""},
      {"content that is no map", Value(Array{}), ContentVerdict::Refuse, 0, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReceivedMessage r = readMessageContent(c.content, sender);
    // Has to be fatal, as a wrong verdict could leave the message null for the checks that follow.
    ASSERT_EQ(r.verdict, c.verdict);
    if (r.verdict != ContentVerdict::Message) {
      EXPECT_EQ(r.message, nullptr);
      continue;
    }
    EXPECT_EQ(r.message->options(), c.options);
    EXPECT_EQ(r.message->dictionary().has_value(), c.hasDictionary);
    EXPECT_EQ(r.message->encryptedData().has_value(), c.hasEncrypted);
    EXPECT_EQ(r.message->data().has_value(), c.hasData);
    EXPECT_EQ(r.message->identifier(), c.id);
    EXPECT_EQ(r.message->sender(), sender);
    EXPECT_EQ(r.message->senderCRC(), crc32(sender));
    // The content names no receiver, and the reader leaves the field unset instead of filling in
    // the local user.
    EXPECT_FALSE(r.message->receiver().has_value());
  }
}

TEST(NTSPacketsTest, PacketAndMeshShapes) {
  // The ct value is a number here and still accepted: this step judges only the entity type, and
  // the content is judged later.
  EXPECT_EQ(readPacket(makeMap({{"ct", 1}}))->entityType, 0) << "no et counts as the handshake";
  EXPECT_EQ(readPacket(makeMap({{"et", 2}, {"ct", Map{}}}))->entityType, 2);
  EXPECT_FALSE(readPacket(makeMap({{"et", "1"}})).has_value());
  // The type must be an integer; neither the text "1" nor the floating-point 1.0 is converted.
  EXPECT_FALSE(readPacket(makeMap({{"et", 1.0}})).has_value());

  EXPECT_EQ(classifyMeshContent(makeMap({{"mesh", Array{}}, {"sender", "s"}})), MeshKind::Content);
  // A mesh value may be a list or a single map, while mesh_reach must be text. Anything else is
  // refused, an empty map included.
  EXPECT_EQ(classifyMeshContent(makeMap({{"mesh", makeMap({{"id", "p"}})}})), MeshKind::Content);
  EXPECT_EQ(classifyMeshContent(makeMap({{"mesh_reach", "id"}})), MeshKind::ReachConfirmation);
  EXPECT_EQ(classifyMeshContent(makeMap({{"mesh", "x"}})), MeshKind::Refuse);
  EXPECT_EQ(classifyMeshContent(makeMap({{"mesh_reach", 3}})), MeshKind::Refuse);
  EXPECT_EQ(classifyMeshContent(Map{}), MeshKind::Refuse);
  EXPECT_EQ(classifyMeshContent(Value("mesh")), MeshKind::Refuse);
}

}  // namespace
}  // namespace tw::nts
