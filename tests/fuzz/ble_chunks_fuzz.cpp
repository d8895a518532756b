// Bluetooth values from a peer (chunks and link commands) through classification, reassembly and
// decoding: a part never grows past its cap, a command is exactly the four bytes its value writes,
// and a decoded transfer encodes again to a transfer that decodes to the same dictionary and data.
// The input is a series of values, each one length byte followed by that many bytes.
#include "ble/BLEChunk.h"
#include "ble/BLEChunkAssembler.h"
#include "ble/BLETransferCoding.h"
#include "foundation/MessagePack.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

void checkDecoded(const tw::ble::DecodedTransfer& transfer) {
  auto dictionary = tw::ble::encodeTransactionDictionary(&transfer.dictionary);
  if (!dictionary.bytes) return;  // e.g. past the sender's own cap
  tw::Bytes data;
  if (transfer.data) {
    auto encoded = tw::ble::encodeTransactionData(*transfer.data);
    TW_FUZZ_CHECK(encoded.bytes.has_value());  // what a receiver took fits a sender
    data = *encoded.bytes;
  }
  auto again = tw::ble::decodeIncomingTransfer(*dictionary.bytes, data);
  TW_FUZZ_CHECK(again.transfer.has_value());
  TW_FUZZ_CHECK(tw::msgpack::encode(tw::Value(again.transfer->dictionary)) ==
                tw::msgpack::encode(tw::Value(transfer.dictionary)));
  TW_FUZZ_CHECK(again.transfer->data == transfer.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::ble::BLEChunkAssembler assembler(4096);  // a small cap, so inputs reach it
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    const std::span<const std::uint8_t> value(data + at + 1, n);
    at += 1 + n;
    const auto incoming = tw::ble::classifyIncomingValue(value);
    if (incoming.kind == tw::ble::IncomingValue::Kind::Command) {
      const tw::Bytes expected = tw::ble::commandData(incoming.command);
      TW_FUZZ_CHECK(tw::Bytes(value.begin(), value.end()) == expected);
      continue;
    }
    if (incoming.kind != tw::ble::IncomingValue::Kind::Chunk) continue;
    const auto step = assembler.accept(incoming);
    TW_FUZZ_CHECK(assembler.dictionaryData().size() <= 4096 && assembler.data().size() <= 4096);
    if (step.kind != tw::ble::BLEChunkAssembler::Step::Kind::Complete) continue;
    auto [dictionaryPart, dataPart] = assembler.take();
    auto outcome = tw::ble::decodeIncomingTransfer(dictionaryPart, dataPart);
    if (outcome.transfer) checkDecoded(*outcome.transfer);
  }
  return 0;
}
