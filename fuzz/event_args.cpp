// Arbitrary key=value words (the input split at NUL bytes) into the event, then the writer.
// Whatever the writer accepts decodes back as an object with the same keys.

#include <set>

#include "base/text.h"
#include "cli/event_args.h"
#include "fuzz_support.h"
#include "json/decode.h"
#include "json/encode.h"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = fuzz::split({reinterpret_cast<const char*>(data), size}, '\0');
  json::Map event;
  cli::addEventArgs(event, words);
  fuzz::check(event.size() <= words.size(), "more fields than words");
  for (const auto& [key, value] : event) {
    if (value.kind() == json::Kind::String) {
      const std::string text(value.asString());
      fuzz::check(!text.empty(), "an empty value was kept", key.view());
      fuzz::check(!cli::digitCheck(text) && !cli::floatCheck(text), "a number was kept as text", text);
    } else {
      fuzz::check(value.kind() == json::Kind::Int || value.kind() == json::Kind::Double,
                  "a field that is neither text nor a number", key.view());
    }
  }

  Result<std::string> encoded = json::encode(json::Event(event));
  if (!encoded) return 0;  // a number too large for a double became an infinity
  fuzz::ChunkedReader reader(*encoded, {}, false);
  Result<json::Event> decoded = json::decodeEvent(reader);
  if (!decoded) fuzz::fail("the writer's output does not decode", decoded.error().text);
  fuzz::check(decoded->has_value(), "the event came back absent", *encoded);
  // The writer shows each byte that is not valid UTF-8 as U+FFFD, so such keys come back repaired.
  std::set<std::string> keys;
  for (const auto& member : event) keys.insert(text::repairedUtf8(member.first));
  std::set<std::string> back;
  for (const auto& member : **decoded) back.insert(std::string(member.first.view()));
  fuzz::check(keys == back, "the keys changed on the way through JSON", *encoded);
  return 0;
}
