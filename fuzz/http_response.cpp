// The response reader fed raw server bytes: the head (1xx skipped, bare LF line ends), then
// the body to its end or its error, as its framing and gzip give it.
//
// The first input byte sets the reading: bit 0 a HEAD request (no body whatever the fields
// say), bit 1 gzip inflated as when the client asked for it, bits 2-7 the size of the pieces
// in which the bytes arrive (0: all at once). The rest is the answer, after which the
// connection ends.

#include <cstdint>
#include <string>

#include "client/http/fault.h"
#include "client/http/response_reader.h"
#include "fuzz_support.h"
#include "support/memory_source.h"

using namespace quillo;

namespace {
constexpr const char* kAskedAfterEnd = "the reader asked again after the end of the connection";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto control = data[0];
  testsupport::MemorySource source({reinterpret_cast<const char*>(data) + 1, size - 1}, control >> 2);
  boost::beast::flat_buffer buffer;
  Result<http::Head> head = http::readHead(source, buffer, (control & 1) != 0);
  if (!head) {
    fuzz::check(!head.error().text.empty(), "a head error without a text");
    fuzz::check(http::faultOf(head.error()).has_value(), "a head error without an HTTP fault", head.error().text);
    fuzz::check(source.endsGiven() <= 1, kAskedAfterEnd);
    return 0;
  }
  // Any three digits make a status code ("038" is 38); 1xx other than 101 are skipped.
  fuzz::check(head->status >= 0 && head->status <= 999, "a status outside 0-999");
  fuzz::check(head->status == 101 || head->status / 100 != 1, "an informational answer was returned");
  fuzz::check(head->statusText.rfind(std::to_string(head->status), 0) == 0, "a status text without its code",
              head->statusText);
  fuzz::check(head->parser != nullptr, "a head without its parser");

  // The body, read to its end or its error; an inflated body may be much larger than the input.
  http::BodyReader body(std::move(head->parser), (control & 2) != 0);
  std::size_t total = 0;
  char out[16 * 1024];
  for (;;) {
    Result<std::size_t> got = body.read(source, buffer, out, sizeof out);
    if (!got) {
      fuzz::check(!got.error().text.empty(), "a body error without a text");
      break;
    }
    fuzz::check(*got <= sizeof out, "a body read longer than its buffer");
    if (*got == 0) break;
    total += *got;
    if (total > (std::size_t{64} << 20)) break;
  }
  fuzz::check(source.endsGiven() <= 1, kAskedAfterEnd);
  return 0;
}
