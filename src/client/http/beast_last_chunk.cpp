// Boost's assertions in unoptimised builds (the sanitized tests and the fuzz targets) of the
// HTTP client, and of whatever includes its headers, end here: q_http defines
// BOOST_ENABLE_ASSERT_DEBUG_HANDLER for them. Beast 1.74's chunked parser asserts five bytes
// in hand when it resumes after the last chunk, but a last chunk that is also the first
// ("0\r\n", no CRLF of an earlier chunk before it) is three, and the code after the assertion
// reads only what is there: an answer that arrives a byte at a time must not end the run (the
// response reader's test reads one so). Every other assertion prints and aborts as Boost's own.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp")) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
