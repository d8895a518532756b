// The transfer format without a link: chunks cut byte for byte, values classified, chunk sequences
// gathered and checked, and the two parts encoded and decoded with their bounds.

#include <gtest/gtest.h>

#include <numeric>

#include "ble/BLEChunk.h"
#include "ble/BLEChunkAssembler.h"
#include "ble/BLETransferCoding.h"
#include "foundation/Gzip.h"
#include "foundation/MessagePack.h"
#include "platform/sim/SimWorld.h"
#include "security/TWEncryptionManager.h"
#include "tests/support/Hex.h"

namespace tw::ble {
namespace {

using platform::DeviceScope;
using platform::sim::SimWorld;
using test::fromHex;
using test::toHex;

// The first argument is taken by value, so the caller's bytes stay as they were and the result is
// a new sequence: a header and its payload, or a part with something appended.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The values wrap after 255, so a run longer than 256 bytes repeats itself with that period. Chunk
// sizes such as 70, 150 or 510 do not line up with it, so a swapped or missing chunk still shows
// in a comparison.
Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// Cuts a whole transfer the way both senders walk it: the dictionary part, then the binary part.
std::vector<Bytes> cutTransfer(const Bytes& dictionary, const std::optional<Bytes>& data, std::int64_t size) {
  std::vector<Bytes> chunks;
  // With a binary part to follow, the final dictionary chunk must not carry the last marker, or
  // the receiver would complete the transfer too early.
  const auto dictType = data ? BLEChunkPartDictionaryBeforeData : BLEChunkPartDictionaryOnly;
  // The offset alone tells the cutter where in the part it stands. An empty part makes no pass
  // through the loop and so gives no chunk, not even a closing one.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(dictionary.size()); i += size)
    chunks.push_back(createChunkToSendWithData(dictionary, i, dictType, BLEChunkCodeDictionary, size));
  if (data)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(data->size()); i += size)
      chunks.push_back(createChunkToSendWithData(*data, i, BLEChunkPartData, BLEChunkCodeData, size));
  return chunks;
}

// "01 03 #96" describes a chunk by its header bytes and payload length.
std::string shape(const std::vector<Bytes>& chunks) {
  std::string out;
  for (const Bytes& c : chunks) {
    // A leading 01 or 02 is a marker with the code behind it, two header bytes in all; otherwise
    // the code is the whole header. A 151-byte chunk that begins with 04 therefore prints as "04
    // #150". Chunks must not be empty, since the first byte is read unchecked.
    const std::size_t header = (c[0] == 0x01 || c[0] == 0x02) ? 2 : 1;
    if (!out.empty()) out += " | ";
    out += toHex(std::span(c).first(header)) + " #" + std::to_string(c.size() - header);
  }
  return out;
}

TEST(ChunkFormatTest, TransfersCutByteForByte) {
  struct Case {
    const char* name;
    std::size_t dictionary;
    std::optional<std::size_t> data;
    std::int64_t size;
    const char* expected;
  };
  // The last marker wins where a chunk is both first and last, so a lone dictionary chunk starts
  // with 02, not 01. The size counts payload without header: 208 binary bytes at 150 give 150 +
  // 58, and at write length 23 the size is 21, so a 48-byte dictionary gives 21 + 21 + 6. A part
  // boundary closes a chunk early, and the two parts do not share one.
  const Case cases[] = {
      {"one dictionary chunk", 96, std::nullopt, 150, "02 03 #96"},
      {"dictionary then binary", 96, 208, 150, "01 03 #96 | 04 #150 | 02 04 #58"},
      {"dictionary in two chunks", 288, std::nullopt, 150, "01 03 #150 | 02 03 #138"},
      {"remaining equal to the size is the last", 150, std::nullopt, 150, "02 03 #150"},
      {"binary part of exactly one chunk", 16, 150, 150, "01 03 #16 | 02 04 #150"},
      {"served: 70-byte chunks", 96, 16, kBLEReadChunkSize, "01 03 #70 | 03 #26 | 02 04 #16"},
      {"device type 2 at write length 23", 48, 32, writeChunkSizeFor(2, 23),
       "01 03 #21 | 03 #21 | 03 #6 | 04 #21 | 02 04 #11"},
  };
  for (const Case& c : cases) {
    const Bytes dictionary = counting(c.dictionary);
    // The binary part starts at 0x80 so that its bytes differ from the dictionary's at the same
    // offset, and mixing up the parts would be noticed.
    const std::optional<Bytes> data = c.data ? std::optional(counting(*c.data, 0x80)) : std::nullopt;
    const auto chunks = cutTransfer(dictionary, data, c.size);
    EXPECT_EQ(shape(chunks), c.expected) << c.name;
    // Payloads are the parts' bytes in order, nothing more.
    Bytes joined;
    for (const Bytes& chunk : chunks) {
      // The chunks are read back with the receiver's own classifier, so this also checks that
      // sender and receiver agree on where the header ends.
      const auto v = classifyIncomingValue(chunk);
      ASSERT_EQ(v.kind, IncomingValue::Kind::Chunk) << c.name;
      joined.insert(joined.end(), v.payload.begin(), v.payload.end());
    }
    Bytes expected = dictionary;
    if (data) expected.insert(expected.end(), data->begin(), data->end());
    EXPECT_EQ(joined, expected) << c.name;
  }
  EXPECT_EQ(toHex(createChunkToSendWithData(fromHex("aa bb"), 0, BLEChunkPartDictionaryOnly, 0x03, 150)),
            "02 03 aa bb");
  // An offset equal to the part's size is past its end and gives an empty result, not a header
  // without payload.
  EXPECT_TRUE(createChunkToSendWithData(fromHex("aa bb"), 2, BLEChunkPartDictionaryOnly, 0x03, 150).empty());
}

// Types 0 and 1 use 150 whatever the link allows. Type 2 takes the write length less the two bytes
// of the longest header: 185 gives 183. At length 2 that would be 0, which is raised to 1; a loop
// that steps by the chunk size would not advance with 0.
TEST(ChunkFormatTest, WriteChunkSizeFollowsTheDeviceType) {
  EXPECT_EQ(writeChunkSizeFor(0, 512), 150);
  EXPECT_EQ(writeChunkSizeFor(1, 23), 150);
  EXPECT_EQ(writeChunkSizeFor(2, 512), 510);
  EXPECT_EQ(writeChunkSizeFor(2, 185), 183);
  EXPECT_EQ(writeChunkSizeFor(2, 23), 21);
  EXPECT_EQ(writeChunkSizeFor(2, 2), 1);  // never a chunk without payload
}

TEST(ChunkFormatTest, ValuesClassified) {
  using K = IncomingValue::Kind;
  struct Case {
    const char* hex;
    K kind;
    std::int32_t command;
    bool first, last;
    std::uint8_t code;
    std::size_t payload;
  };
  // A value that starts with 05, 06 or 07 is a command if it has four bytes and the other three
  // are zero, the number being little-endian; otherwise it is malformed, not a chunk. Behind a
  // marker the same numbers are plain codes, so "02 05 aa" is a chunk. A marker needs its code
  // byte, but the payload may be empty. Unknown codes such as 08 still classify as chunks, and the
  // assembler decides what becomes of them.
  const Case cases[] = {
      {"", K::Empty, 0, false, false, 0, 0},
      {"05 00 00 00", K::Command, 5, false, false, 0, 0},
      {"06 00 00 00", K::Command, 6, false, false, 0, 0},
      {"07 00 00 00", K::Command, 7, false, false, 0, 0},
      {"07 00 00", K::Malformed, 0, false, false, 0, 0},
      {"07 00 00 00 00", K::Malformed, 0, false, false, 0, 0},
      {"05 01 00 00", K::Malformed, 0, false, false, 0, 0},
      {"08 00 00 00", K::Chunk, 0, false, false, 0x08, 3},
      {"00 03 aa", K::Chunk, 0, false, false, 0x00, 2},
      {"01", K::Malformed, 0, false, false, 0, 0},
      {"02", K::Malformed, 0, false, false, 0, 0},
      {"02 05 aa", K::Chunk, 0, false, true, 0x05, 1},
      {"01 01 aa", K::Chunk, 0, true, false, 0x01, 1},
      {"03", K::Chunk, 0, false, false, 0x03, 0},
      {"02 04", K::Chunk, 0, false, true, 0x04, 0},
      {"01 03 aa bb", K::Chunk, 0, true, false, 0x03, 2},
      {"02 04 aa", K::Chunk, 0, false, true, 0x04, 1},
      {"03 aa bb cc", K::Chunk, 0, false, false, 0x03, 3},
      {"04 07", K::Chunk, 0, false, false, 0x04, 1},
  };
  for (const Case& c : cases) {
    const Bytes value = fromHex(c.hex);
    const auto v = classifyIncomingValue(value);
    EXPECT_EQ(v.kind, c.kind) << c.hex;
    if (v.kind == K::Malformed) {
      EXPECT_FALSE(v.reason.empty()) << c.hex;
    }
    // The command number, and below it the chunk fields, are compared just for the kind they
    // belong to.
    if (c.kind == K::Command) {
      EXPECT_EQ(v.command, c.command) << c.hex;
    }
    if (c.kind == K::Chunk) {
      EXPECT_EQ(v.first, c.first) << c.hex;
      EXPECT_EQ(v.last, c.last) << c.hex;
      EXPECT_EQ(v.code, c.code) << c.hex;
      EXPECT_EQ(v.payload.size(), c.payload) << c.hex;
    }
  }
  for (std::int32_t command : {BLECommandDisconnect, BLECommandSuspend, BLECommandReadRequest})
    EXPECT_EQ(classifyIncomingValue(commandData(command)).command, command);
  EXPECT_EQ(toHex(commandData(BLECommandReadRequest)), "07 00 00 00");
}

struct Outcome {
  std::vector<std::string> steps;  // "+" continue, "=" complete, "!" dropped, "~" restart over a half
  // Parts of the latest completed transfer, empty until one completes. A missing binary part looks
  // the same here as an empty one.
  Bytes dictionary, data;
};

// The assembler belongs to the caller and keeps its state between calls, so a test can feed it a
// second sequence and see what the first left behind.
Outcome gather(BLEChunkAssembler& assembler, const std::vector<Bytes>& values) {
  Outcome out;
  for (const Bytes& value : values) {
    const auto v = classifyIncomingValue(value);
    // A value that is no chunk is noted as "x" and does not reach the assembler, so a transfer
    // being gathered goes on undisturbed.
    if (v.kind != IncomingValue::Kind::Chunk) {
      out.steps.push_back("x");
      continue;
    }
    const auto step = assembler.accept(v);
    switch (step.kind) {
      case BLEChunkAssembler::Step::Kind::Continue:
        out.steps.push_back(step.discardedPartial ? "~" : "+");
        break;
      case BLEChunkAssembler::Step::Kind::Complete: {
        out.steps.push_back("=");
        // The parts are taken as soon as the transfer completes, before the next value is
        // accepted. A later transfer overwrites them: "02 03 aa" then "02 03 bb" leaves bb.
        std::tie(out.dictionary, out.data) = assembler.take();
        break;
      }
      case BLEChunkAssembler::Step::Kind::Dropped:
        EXPECT_FALSE(step.reason.empty());
        out.steps.push_back("!");
        break;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& steps) {
  std::string s;
  for (const auto& x : steps) s += x;
  return s;
}

TEST(ChunkAssemblerTest, RoundTripsWhatSendersCut) {
  for (std::int64_t size : {std::int64_t{1}, std::int64_t{21}, kBLEReadChunkSize, kBLEWriteChunkSize,
                            std::int64_t{510}}) {
    // A data length of -1 stands for no binary part. A length of 0 is turned into 16 bytes below,
    // the encoded size of an empty block; an empty encoded part would yield no chunk and so no
    // last marker.
    for (auto [dictLen, dataLen] : {std::pair<std::size_t, int>{16, -1}, {32, 0}, {160, 16}, {300, 1200}}) {
      const Bytes dictionary = counting(dictLen, 1);
      const std::optional<Bytes> data =
          dataLen >= 0 ? std::optional(counting(static_cast<std::size_t>(dataLen ? dataLen : 16), 7)) : std::nullopt;
      BLEChunkAssembler assembler;
      const auto out = gather(assembler, cutTransfer(dictionary, data, size));
      ASSERT_FALSE(out.steps.empty());
      EXPECT_EQ(out.steps.back(), "=") << size << " " << dictLen;
      // Together with the check on the final step, this shows that the transfer completes at its
      // last chunk and not before.
      EXPECT_EQ(std::count(out.steps.begin(), out.steps.end(), "="), 1);
      EXPECT_EQ(out.dictionary, dictionary);
      EXPECT_EQ(out.data, data.value_or(Bytes{}));
      EXPECT_TRUE(assembler.idle());
    }
  }
}

// A transfer opens with a dictionary chunk and may move on to binary chunks, but not back. A chunk
// that breaks this order drops the whole transfer, and what follows is then treated as having no
// start.
TEST(ChunkAssemblerTest, SequencesOutsideTheFormatAreDropped) {
  struct Case {
    const char* name;
    std::vector<const char*> values;
    const char* steps;
    const char* dictionary;  // of the completed transfer, when one completes
    const char* data;
  };
  // In "dictionary after binary", 03 cc arrives after 04 bb and drops everything, so 02 04 dd
  // finds no transfer and is dropped too. Markers act even with an unknown code: 02 05 bb
  // completes the transfer with aa alone, and 01 07 bb discards the half and begins an empty one,
  // so 02 03 cc yields cc. An unknown code without a marker is passed over, inside or outside a
  // transfer.
  const Case cases[] = {
      {"lone last chunk is whole", {"02 03 aa"}, "=", "aa", ""},
      {"two lone transfers", {"02 03 aa", "02 03 bb"}, "==", "bb", ""},
      {"continuation without a start", {"03 aa", "02 03 bb"}, "!=", "bb", ""},
      {"binary chunk without a start", {"04 aa"}, "!", "", ""},
      {"last binary chunk without a start", {"02 04 aa"}, "!", "", ""},
      {"first chunk of binary", {"01 04 aa"}, "!", "", ""},
      {"start over discards the half", {"01 03 aa", "03 bb", "01 03 cc", "02 03 dd"}, "++~=", "cc dd", ""},
      {"dictionary after binary", {"01 03 aa", "04 bb", "03 cc", "02 04 dd"}, "++!!", "", ""},
      {"last dictionary chunk after binary", {"01 03 aa", "04 bb", "02 03 cc"}, "++!", "", ""},
      {"marker alone is no chunk; an unknown code after the last marker completes",
       {"01 03 aa", "02", "02 05 bb", "02 04 cc"}, "+x=!", "aa", ""},
      {"unknown codes add nothing", {"08 aa", "01 03 aa", "09 bb", "04 cc", "00", "02 04 dd"}, "+++++=", "aa",
       "cc dd"},
      {"an unknown code with the first marker starts over", {"01 03 aa", "01 07 bb", "02 03 cc"}, "+~=", "cc", ""},
      {"empty last chunks complete", {"01 03 aa", "02 03"}, "+=", "aa", ""},
      {"empty last binary chunk", {"01 03 aa", "04 bb", "02 04"}, "++=", "aa", "bb"},
      {"unknown code with the last marker outside a transfer", {"02 05 aa"}, "!", "", ""},
      {"completed then a stray continuation", {"02 03 aa", "03 bb"}, "=!", "aa", ""},
      {"dropped transfer stays dropped", {"01 03 aa", "04 bb", "03 cc", "04 dd", "02 04 ee"}, "++!!!", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> values;
    for (const char* v : c.values) values.push_back(fromHex(v));
    // A new assembler for every case keeps an unfinished sequence from leaking into the next one.
    BLEChunkAssembler assembler;
    const auto out = gather(assembler, values);
    EXPECT_EQ(joined(out.steps), c.steps) << c.name;
    EXPECT_EQ(toHex(out.dictionary), c.dictionary) << c.name;
    EXPECT_EQ(toHex(out.data), c.data) << c.name;
  }
}

TEST(ChunkAssemblerTest, PartsAreCappedWhileGathering) {
  // The cap holds for each part separately and is inclusive: 20 + 12 dictionary bytes and 32
  // binary bytes both fit in 32, and the single byte after them is one too many.
  BLEChunkAssembler assembler(32);
  const auto out = gather(assembler, {cat(fromHex("01 03"), Bytes(20, 1)), cat(fromHex("03"), Bytes(12, 2)),
                                      cat(fromHex("04"), Bytes(32, 3)), cat(fromHex("02 04"), Bytes(1, 4))});
  EXPECT_EQ(joined(out.steps), "+++!");
  // The same assembler is used again. Its first step is "+" and not "~", so the dropped transfer
  // left no half behind; then 20 + 13 = 33 exceeds the cap.
  const auto over = gather(assembler, {cat(fromHex("01 03"), Bytes(20, 1)), cat(fromHex("02 03"), Bytes(13, 2))});
  EXPECT_EQ(joined(over.steps), "+!");
  // A drop also releases the bytes gathered so far.
  EXPECT_TRUE(assembler.idle());
  EXPECT_TRUE(assembler.dictionaryData().empty());
  // The default cap takes the largest binary part a sender produces, and not a byte more.
  BLEChunkAssembler full;
  Bytes big(kBLEMaxEncodedPartSize, 9);
  const auto fits = gather(full, cutTransfer(Bytes(16, 1), big, 510));
  EXPECT_EQ(fits.steps.back(), "=");
  // One more byte lengthens the final chunk without adding another, so the drop falls on the last
  // step, which is the one checked.
  big.push_back(9);
  const auto past = gather(full, cutTransfer(Bytes(16, 1), big, 510));
  EXPECT_EQ(past.steps.back(), "!");
}

class TransferCodingTest : public ::testing::Test {
 protected:
  // The order of these members matters: the device lives in the world and the scope refers to the
  // device, so the scope has to be built last and destroyed first.
  SimWorld world;
  platform::DeviceContext& device = world.addDevice("a");
  DeviceScope scope{device};

  // Encrypts the bytes as they are, without packing, compression or size check, so tests can build
  // parts that the encoders would not produce.
  Bytes seal(const Bytes& plain) { return TWEncryptionManager::shared().aes128EncryptedData(plain).value(); }
};

TEST_F(TransferCodingTest, PartsEncodeAndDecodeBack) {
  const Map dictionary = makeMap({{"et", 1}, {"ct", Bytes(300, 0x41)}, {"s", "hello"}});
  const auto dict = encodeTransactionDictionary(&dictionary);
  ASSERT_TRUE(dict.bytes);
  EXPECT_FALSE(dict.error);
  EXPECT_EQ(dict.bytes->size() % 16, 0u);
  // MessagePack, gzip, link cipher, in that order.
  auto plain = TWEncryptionManager::shared().aes128DecryptedData(*dict.bytes).value();
  EXPECT_EQ(msgpack::decode(gzipDecompress(plain).value()), Value(dictionary));

  for (std::size_t n : {std::size_t{0}, std::size_t{15}, std::size_t{1000}}) {
    const auto data = encodeTransactionData(counting(n));
    ASSERT_TRUE(data.bytes) << n;
    // Padding adds 1 to 16 bytes, so 0 and 15 bytes both become 16, and 1000 becomes 63 * 16 =
    // 1008.
    EXPECT_EQ(data.bytes->size(), (n / 16 + 1) * 16) << n;  // not compressed
    const auto decoded = decodeIncomingTransfer(*dict.bytes, *data.bytes);
    ASSERT_TRUE(decoded.transfer) << decoded.reason;
    EXPECT_EQ(decoded.transfer->dictionary, dictionary);
    // For n = 0 the result is a binary part that is present and empty, which differs from none at
    // all. The two stay distinct because an empty block still encodes to 16 bytes, while an empty
    // encoded part means there was no block.
    EXPECT_EQ(decoded.transfer->data, counting(n));
  }
  const auto alone = decodeIncomingTransfer(*dict.bytes, {});
  ASSERT_TRUE(alone.transfer);
  EXPECT_FALSE(alone.transfer->data);
  // A binary part that decrypts to gzip data arrives inflated.
  const auto gz = decodeIncomingTransfer(*dict.bytes, seal(gzipCompress(counting(500))));
  ASSERT_TRUE(gz.transfer);
  EXPECT_EQ(gz.transfer->data, counting(500));
}

TEST_F(TransferCodingTest, LimitsAndRefusals) {
  const auto exact = encodeTransactionData(Bytes(kBLEMaxBinarySize, 1));
  ASSERT_TRUE(exact.bytes);
  // The two limits belong together: 143360 plain bytes are 8960 full blocks, and the padding adds
  // one more, giving 143376. Changing one without the other would let a sender produce what the
  // assembler drops, or refuse what it would take.
  EXPECT_EQ(exact.bytes->size(), kBLEMaxEncodedPartSize);
  const auto over = encodeTransactionData(Bytes(kBLEMaxBinarySize + 1, 1));
  EXPECT_FALSE(over.bytes);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->domain, "BLEManager");
  EXPECT_EQ(over.error->code, 304);
  EXPECT_EQ(over.error->localizedDescription,
            "The message won't be sent because the binary size ( 143361 bytes) exceeds the maximum allowed for BLE "
            "connections (143360 bytes). Regularly BLE connections are established with android devices.");

  const auto none = encodeTransactionDictionary(nullptr);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code, 303);
  EXPECT_EQ(none.error->localizedDescription, kBLEErrorTextNotEncodable);
  // A dictionary whose encoded part no receiver would gather is refused here, not lost there.
  Bytes noise(kBLEMaxEncodedPartSize, 0);
  std::uint32_t x = 1;
  // The top byte of the generator is used because the low bits of such a sequence repeat after
  // short periods, which gzip could exploit.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const Map huge = makeMap({{"ct", noise}});
  EXPECT_EQ(encodeTransactionDictionary(&huge).error->code, 303);
}

TEST_F(TransferCodingTest, HostilePartsDecodeToNothingOrLoseTheirBinaryPart) {
  const Map dictionary = makeMap({{"et", 1}});
  const Bytes goodDict = encodeTransactionDictionary(&dictionary).bytes.value();
  const Bytes goodData = encodeTransactionData(counting(40)).bytes.value();
  // Sixteen plain bytes encrypt to 32, so the second block is padding alone, and that is the block
  // changed on the next line.
  Bytes badPadding = seal(Bytes(16, 0x10));
  badPadding.back() ^= 0x5a;  // the last block now decrypts to a broken padding
  // 24 MiB of zeros compress to some tens of kilobytes, well within the cap on encoded parts, so a
  // check of the encoded size alone does not catch them.
  Bytes zeros(24u << 20, 0);
  const Bytes dictBomb = seal(gzipCompress(zeros));
  const Bytes dataBomb = dictBomb;
  // Clearing keeps the capacity, so the buffer is also asked to shrink before the cases run.
  zeros.clear();
  zeros.shrink_to_fit();
  struct Case {
    const char* name;
    Bytes dict, data;
  };
  // The dictionary cases fail at successive stages: block size, padding, gzip, then the
  // MessagePack content, where anything but exactly one map is refused. The oversized binary part
  // refuses the whole transfer, unlike the binary faults further down, and 16 extra bytes keep it
  // a whole number of blocks. In the last case both parts are bad, and the dictionary decides.
  const Case cases[] = {
      {"empty dictionary part", {}, {}},
      {"dictionary not a block multiple", Bytes(goodDict.begin(), goodDict.end() - 1), {}},
      {"dictionary with bad padding", badPadding, {}},
      {"dictionary not gzip", seal(msgpack::encode(Value(dictionary))), {}},
      {"dictionary gzip truncated", seal([&] {
         Bytes g = gzipCompress(msgpack::encode(Value(dictionary)));
         // The gzip trailer has eight bytes, so this cut leaves the compressed data whole and
         // shortens just the trailer; that is enough for a refusal.
         g.erase(g.end() - 3, g.end());
         return g;
       }()),
       {}},
      {"dictionary no map", seal(gzipCompress(msgpack::encode(Value(Array{1, 2})))), {}},
      {"dictionary trailing bytes", seal(gzipCompress(cat(msgpack::encode(Value(dictionary)), fromHex("c0")))), {}},
      {"dictionary deep nesting", seal(gzipCompress(Bytes(200, 0x91))), {}},
      {"dictionary gzip bomb", dictBomb, {}},
      {"binary part past the cap", goodDict, Bytes(kBLEMaxEncodedPartSize + 16, 0)},
      {"binary gzip bomb, dictionary not gzip", seal(msgpack::encode(Value(dictionary))), dataBomb},
  };
  for (const Case& c : cases) {
    const auto out = decodeIncomingTransfer(c.dict, c.data);
    EXPECT_FALSE(out.transfer) << c.name;
    EXPECT_FALSE(out.reason.empty()) << c.name;
  }
  // The unaltered parts do decode, so the refusals above come from what was changed in them.
  EXPECT_TRUE(decodeIncomingTransfer(goodDict, goodData).transfer);

  // A binary part that does not decode is left out: the dictionary still arrives, with the reason.
  const Case binaries[] = {
      {"binary with bad padding", goodDict, badPadding},
      {"binary not a block multiple", goodDict, Bytes(goodData.begin(), goodData.end() - 3)},
      {"binary gzip bomb", goodDict, dataBomb},
      {"binary broken gzip", goodDict, seal(fromHex("1f 8b 08 00 00 00 00 00 00 03 ff ff"))},
  };
  // Here a transfer and a reason are returned together. Callers must therefore test the transfer
  // to learn whether anything arrived; a reason by itself does not mean failure.
  for (const Case& c : binaries) {
    const auto out = decodeIncomingTransfer(c.dict, c.data);
    ASSERT_TRUE(out.transfer) << c.name;
    EXPECT_EQ(out.transfer->dictionary, dictionary) << c.name;
    EXPECT_FALSE(out.transfer->data) << c.name;
    EXPECT_FALSE(out.reason.empty()) << c.name;
  }
  // With both parts intact the reason stays empty, so a reason beside a transfer marks a lost
  // binary part.
  EXPECT_TRUE(decodeIncomingTransfer(goodDict, goodData).reason.empty());
}

}  // namespace
}  // namespace tw::ble
