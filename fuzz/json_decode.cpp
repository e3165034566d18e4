// json::decodeEvent on arbitrary bytes, handed over in chunks of sizes the input chooses,
// ending with the end of the stream or with a read error. The reader must not be called
// again after either, and a failed decode must say why.

#include "fuzz_support.h"
#include "json/decode.h"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::ChunkedInput input = fuzz::splitChunkedInput({reinterpret_cast<const char*>(data), size});
  fuzz::ChunkedReader reader(input.text, input.pattern, input.failAtEnd);
  Result<json::Event> event = json::decodeEvent(reader);
  if (!event) {
    fuzz::check(!event.error().text.empty(), "a decode error without a text");
  } else if (input.failAtEnd && input.text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    fuzz::fail("a value decoded from blank input that ended in a read error");
  }

  // The answer reader shares the parser; run it over the same bytes with the tool's fields.
  std::string id, message;
  std::int64_t success = 0;
  const json::RecordField fields[] = {{"id", json::RecordField::Kind::Text, &id, nullptr},
                                    {"success", json::RecordField::Kind::Int64, nullptr, &success},
                                    {"error", json::RecordField::Kind::Text, &message, nullptr}};
  fuzz::ChunkedReader again(input.text, input.pattern, input.failAtEnd);
  Status record = json::decodeRecord(again, "eventResponse", fields);
  if (!record) fuzz::check(!record.error().text.empty(), "a record error without a text");
  return 0;
}
