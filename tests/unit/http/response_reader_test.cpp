// The response reader on bytes held in memory: how heads are found and parsed, and how bodies
// end, whatever pieces the bytes arrive in.

#include "client/http/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client/http/fault.h"
#include "support/memory_source.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::MemorySource;

struct Read {
  std::string statusText;
  std::string body;
  std::string error;  // of the head or the body, "" when none
  std::optional<http::Fault> fault;
  std::size_t pulled = 0;  // bytes taken from the source
};

Read readAll(MemorySource& source, bool gzip = false) {
  boost::beast::flat_buffer buffer;
  Read out;
  Result<http::Head> head = http::readHead(source, buffer, false);
  if (!head) {
    out.error = head.error().text;
    out.fault = http::faultOf(head.error());
    out.pulled = source.bytesGiven();
    return out;
  }
  out.statusText = head->statusText;
  http::BodyReader body(std::move(head->parser), gzip);
  char chunk[7];
  for (;;) {
    Result<std::size_t> got = body.read(source, buffer, chunk, sizeof chunk);
    if (!got) {
      out.error = got.error().text;
      out.fault = http::faultOf(got.error());
      break;
    }
    if (*got == 0) break;
    out.body.append(chunk, *got);
  }
  out.pulled = source.bytesGiven();
  return out;
}

Read readAll(const std::string& bytes, std::size_t piece, bool gzip = false) {
  MemorySource source(bytes, piece);
  return readAll(source, gzip);
}

// A connection that times out or fails while the head, or later the body, is read: each
// ends the read with its own error, and what the body gave before stays given.
TEST(ResponseReader, TimeOutsAndFailuresOfTheSource) {
  const Error timedOut = http::headerTimeout();
  const Error reset = http::error(http::Fault::Connection, "read: connection reset by peer");
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  struct Case {
    std::size_t failFrom;  // pulls of 8 bytes: the head takes five
    Error failure;
    std::string error;
    std::optional<http::Fault> fault;
    std::string statusText;
    std::string body;
  };
  const Case cases[] = {
      {0, timedOut, http::headerTimeout().text, http::Fault::HeaderTimeout, "", ""},
      {2, reset, "read: connection reset by peer", http::Fault::Connection, "", ""},
      {5, timedOut, http::bodyTimeout().text, http::Fault::BodyTimeout, "200 OK", "0"},
      {6, reset, "read: connection reset by peer", http::Fault::Connection, "200 OK", "012345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failFrom);
    MemorySource source(answer, 8);
    source.failFrom(c.failFrom, c.failure);
    const Read read = readAll(source);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.statusText, c.statusText);
    EXPECT_EQ(read.body, c.body);
  }
}

TEST(ResponseReader, HeadsAndBodiesInAnyPieces) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusText;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"CRLF", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", "201 Created", "hello"},
      {"bare LF", "HTTP/1.1 201 Created\nContent-Length: 5\n\nhello", "201 Created", "hello"},
      {"mixed line ends", "HTTP/1.1 200\r\nContent-Length: 5\n\r\nhello", "200", "hello"},
      {"informational first", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200 OK", "ok"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "200 OK", "hello"},
      // The last chunk is also the first: a byte at a time, the parser resumes with four bytes.
      {"chunked, empty", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "201 Created", ""},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nall of it", "200 OK", "all of it"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Read read = readAll(c.bytes, piece);
      EXPECT_EQ(read.error, "");
      EXPECT_EQ(read.statusText, c.statusText);
      EXPECT_EQ(read.body, c.body);
    }
  }
  const std::string text = "inflated on the way, however it is cut";
  const std::string gzipped = testsupport::gzipCompress(text);
  const Read read = readAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped, 2,
                            true);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.body, text);
}

TEST(ResponseReader, FailuresAndTheirKinds) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    std::optional<http::Fault> fault;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "server closed the connection before answering", http::Fault::Connection},
      {"not HTTP", "x509: certificate signed by unknown authority\r\n\r\n",
       R"(malformed HTTP response "x509: certificate signed by unknown authority")", http::Fault::MalformedAnswer},
      {"bare CR", "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n",
       R"(malformed HTTP response "HTTP/1.1 200 OK\rContent-Length: 0")", http::Fault::MalformedAnswer},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF", http::Fault::Connection},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", "unexpected EOF", http::Fault::Connection},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed chunked encoding",
       http::Fault::MalformedAnswer},
      {"huge head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(std::size_t{1} << 20, 'a') + "\r\n\r\n",
       "server response headers exceeded 1048576 bytes; aborted", http::Fault::AnswerTooLarge},
      // A field is stored with 16-bit offsets; a longer one is refused in our words, not the parser's.
      {"one field over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n",
       "server response header field exceeded 65533 bytes; aborted", http::Fault::AnswerTooLarge},
      {"one field name over 64 KiB", "HTTP/1.1 200 OK\r\nX" + std::string(70000, 'a') + ": 1\r\n\r\n",
       "server response header field exceeded 65533 bytes; aborted", http::Fault::AnswerTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = readAll(c.bytes, 4096);
    EXPECT_EQ(read.error, c.error);
    EXPECT_EQ(read.fault, c.fault);
  }
  const Read longest = readAll("HTTP/1.1 200 OK\r\nX-Big: " + std::string(65533, 'a') + "\r\nContent-Length: 2\r\n\r\nok", 0);
  EXPECT_EQ(longest.error, "");
  EXPECT_EQ(longest.body, "ok");
}

// A chunk-size line, its extensions and the trailer section are held back by the parser until
// they end: each has a cap, checked as the bytes arrive, and a server that never ends one gets
// a malformed answer as soon as the cap is passed, not a buffer that grows with every byte.
TEST(ResponseReader, ChunkLinesAndTrailersAreCapped) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string lineTooLong = "malformed chunked encoding: chunk-size line longer than 4096 bytes";
  const std::string trailerTooLong = "malformed chunked encoding: trailer section longer than 1048576 bytes";
  std::string manyTrailerFields;
  while (manyTrailerFields.size() < (std::size_t{4} << 20)) manyTrailerFields += "X-Trailer: more\r\n";
  struct Case {
    std::string name;
    std::string bytes;  // after the head
    std::string error;  // "" when the body reads
    std::size_t pulledAtMost = 0;  // bytes of the body taken from the source before the verdict; 0: any
    std::optional<http::Fault> fault = http::Fault::MalformedAnswer;
  };
  const std::string fieldTooLong = "server response header field exceeded 65533 bytes; aborted";
  const std::string extension4092 = ";x=" + std::string(4096 - 4, 'a');  // with the size digit: 4096
  const std::vector<Case> cases = {
      {"endless chunk-size digits", std::string(std::size_t{8} << 20, '0'), lineTooLong, 2 * 4096 + 4096},
      {"endless chunk extension", "5;name=" + std::string(std::size_t{8} << 20, 'v'), lineTooLong, 3 * 4096},
      {"a long extension, whole", "1" + extension4092 + "a\r\nx\r\n0\r\n\r\n", lineTooLong},
      {"a long extension on the last chunk", "0" + extension4092 + "a\r\n\r\n", lineTooLong},
      {"endless trailer", "1\r\nx\r\n0\r\n" + manyTrailerFields, trailerTooLong, (std::size_t{1} << 20) + 2 * 4096},
      {"endless trailer after an empty body", "0\r\n" + manyTrailerFields, trailerTooLong,
       (std::size_t{1} << 20) + 2 * 4096},
      {"a whole trailer over the limit", "0\r\n" + manyTrailerFields + "\r\n", trailerTooLong},
      {"a line of exactly 4096 bytes", "1" + extension4092 + "\r\nx\r\n0\r\n\r\n", ""},
      {"a trailer", "1\r\nx\r\n0\r\nX-Checksum: 1\r\n\r\n", ""},
      {"a trailer field over 64 KiB", "1\r\nx\r\n0\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", fieldTooLong, 0,
       http::Fault::AnswerTooLarge},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{4096}, c.bytes.size() + chunkedHead.size()}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Read read = readAll(chunkedHead + c.bytes, piece);
      EXPECT_EQ(read.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(read.body, "x");
      } else {
        EXPECT_EQ(read.fault, c.fault);
      }
      if (c.pulledAtMost != 0 && piece == 4096) {
        EXPECT_LE(read.pulled, chunkedHead.size() + c.pulledAtMost);
      }
    }
  }
}

// Header field lines of exactly `size` bytes in all (at least 6), none of them near the limit
// of one field.
std::string fieldLines(std::size_t size) {
  std::string out;
  while (size > 0) {
    std::size_t line = std::min<std::size_t>(size, 60000);
    if (size - line > 0 && size - line < 6) line = size - 6;  // room for a last "X: a\r\n"
    out += "X: " + std::string(line - 5, 'a') + "\r\n";
    size -= line;
  }
  return out;
}

// Each limit at its edge and one or two past it, and a line end that arrives in the piece after
// the line: the reader's verdict does not depend on where the pieces are cut.
TEST(ResponseReader, LimitsHoldExactlyAtTheirEdges) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string statusLine = "HTTP/1.1 200 OK\r\n";
  const std::string ending = "Content-Length: 1\r\n\r\nx";
  const std::string line4096 = "1;x=" + std::string(4096 - 4, 'a');  // a chunk-size line of 4,096 bytes
  // A head of `size` bytes, its empty line included, then a body of "x".
  auto head = [&](std::size_t size) {
    return statusLine + fieldLines(size - statusLine.size() - (ending.size() - 1)) + ending;
  };
  // A chunked body "x" whose trailer section (the last chunk's line, the fields and the empty
  // line) is `size` bytes.
  auto trailer = [&](std::size_t size) { return chunkedHead + "1\r\nx\r\n0\r\n" + fieldLines(size - 5) + "\r\n"; };
  const std::size_t limit = http::kHeaderLimit;
  const std::string headTooLarge = "server response headers exceeded 1048576 bytes; aborted";
  const std::string trailerTooLong = "malformed chunked encoding: trailer section longer than 1048576 bytes";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::size_t> pieces;  // piece sizes to try (0: all at once)
    std::string error;                // "" when the body "x" reads
  };
  const std::vector<Case> cases = {
      {"a chunk-size line of 4,096 bytes, its CRLF in the next piece", chunkedHead + line4096 + "\r\nx\r\n0\r\n\r\n",
       {chunkedHead.size() + line4096.size(), chunkedHead.size() + line4096.size() + 1}, ""},
      {"a chunk-size line of 4,097 bytes, its CRLF in the next piece",
       chunkedHead + line4096 + "a\r\nx\r\n0\r\n\r\n", {chunkedHead.size() + line4096.size() + 1},
       "malformed chunked encoding: chunk-size line longer than 4096 bytes"},
      {"a head of exactly 1 MiB", head(limit), {0, 4096}, ""},
      {"a head of 1 MiB and 1 byte", head(limit + 1), {0, 4096}, headTooLarge},
      {"a trailer section of exactly 1 MiB", trailer(limit), {0, 4096}, ""},
      {"a trailer section of 1 MiB and 1 byte", trailer(limit + 1), {0, 4096}, trailerTooLong},
      {"a trailer section of 1 MiB and 2 bytes", trailer(limit + 2), {0, 4096}, trailerTooLong},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : c.pieces) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Read read = readAll(c.bytes, piece);
      EXPECT_EQ(read.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(read.body, "x");
      }
    }
  }
}

// A head that never ends: a status line, then one header line that goes on and on, handed
// out in pieces of 64 KiB; the stream ends after 64 MiB, so that a reader that does not stop
// at the limit is caught rather than looping.
class EndlessHeaderLine final : public http::ByteSource {
 public:
  Result<Pulled> more(boost::beast::flat_buffer& buffer) override {
    if (given_ >= (std::size_t{64} << 20)) return Pulled::End;
    const std::string piece = given_ == 0 ? "HTTP/1.1 200 OK\r\nX-Endless: " : std::string(64 * 1024, 'a');
    auto space = buffer.prepare(piece.size());
    std::copy(piece.begin(), piece.end(), static_cast<char*>(space.data()));
    buffer.commit(piece.size());
    given_ += piece.size();
    return Pulled::Bytes;
  }
  std::size_t given() const { return given_; }

 private:
  std::size_t given_ = 0;
};

// The head's limit holds while the head arrives: the reader stops within a piece of the limit,
// holding no more than that, and does not wait for the head to end.
TEST(ResponseReader, AHeadThatNeverEndsFailsAtTheLimit) {
  EndlessHeaderLine source;
  boost::beast::flat_buffer buffer;
  Result<http::Head> head = http::readHead(source, buffer, false);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().text, "server response headers exceeded 1048576 bytes; aborted");
  EXPECT_EQ(http::faultOf(head.error()), http::Fault::AnswerTooLarge);
  EXPECT_LE(source.given(), http::kHeaderLimit + 64 * 1024);
  EXPECT_LE(buffer.size(), http::kHeaderLimit + 64 * 1024);
}

}  // namespace
