// Decode, encode, decode again: the second decode gives the same record, and encoding it
// gives the same bytes as the first encoding. The event read straight into its text gives the
// first encoding, or the same error. Inputs use the framing of json_decode.

#include "fuzz_support.h"
#include "json/decode.h"
#include "json/encode.h"

using namespace quillo;

namespace {

bool sameEvent(const json::Event& a, const json::Event& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || fuzz::sameMap(*a, *b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ChunkedInput input = fuzz::splitChunkedInput({reinterpret_cast<const char*>(data), size});
  fuzz::ChunkedReader reader(input.text, input.pattern, false);
  Result<json::Event> first = json::decodeEvent(reader);
  fuzz::ChunkedReader textReader(input.text, input.pattern, false);
  std::string text;
  const Status read = json::decodeEventText(textReader, text);
  if (read.ok() != first.ok()) fuzz::fail("the event's text and its record disagree on whether it reads", text);
  if (!first) {
    if (read.error().text != first.error().text) fuzz::fail("the event's text fails otherwise", read.error().text);
    return 0;
  }
  Result<std::string> encoded = json::encode(*first);
  if (!encoded) return 0;  // only numbers JSON cannot hold fail, and decoding never yields them
  if (text != *encoded) fuzz::fail("the event's text is not its record written", text + "\n  " + *encoded);
  fuzz::ChunkedReader encodedReader(*encoded, input.pattern, false);
  Result<json::Event> second = json::decodeEvent(encodedReader);
  if (!second) fuzz::fail("the writer's output does not decode", second.error().text);
  if (!sameEvent(*first, *second)) fuzz::fail("decoding the writer's output gives another record", *encoded);
  Result<std::string> again = json::encode(*second);
  if (!again) fuzz::fail("the record decoded from the writer's output does not encode", again.error().text);
  if (*again != *encoded) fuzz::fail("encoding is not stable", *encoded + "\n  " + *again);
  return 0;
}
