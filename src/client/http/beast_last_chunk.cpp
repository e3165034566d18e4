// Boost's assertions in unoptimised builds (the sanitized tests and the fuzz targets) of the
// HTTP client, and of whatever includes its headers that hold Beast's code, end here: q_http
// and quillo::http_beast define BOOST_ENABLE_ASSERT_DEBUG_HANDLER for them, under which Boost
// leaves the handler to the program: these two functions are it, for the whole process.
// Beast 1.74's chunked parser asserts five bytes in hand when it resumes after the last chunk,
// but a last chunk that is also the first ("0\r\n", no CRLF of an earlier chunk before it) is
// three, and the code after the assertion reads only what is there: an answer that arrives a
// byte at a time must not end the run (the response reader's test reads one so). Every other
// assertion prints and aborts as Boost's own.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/version.hpp>

// The assertion let pass below is recognised by its text and file in Boost 1.74 only. With
// another Boost, check Beast's basic_parser.ipp: whether the false alarm is still there (then
// whether its text and file still match), or gone (then this exception goes), and set the
// version here.
static_assert(BOOST_VERSION / 100 == 1074,
              "beast_last_chunk.cpp recognises an assertion of Beast 1.74: check it against this Boost");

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
