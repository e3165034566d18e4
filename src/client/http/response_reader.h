#pragma once
// Bytes to a response, without a socket: the head through Beast's parser (1xx skipped, bare LF
// line ends accepted, size bounded), then the body as its framing gives it (Content-Length,
// chunked, or to the end of the connection), gzip inflated on the way. The bytes come from a
// ByteSource: a connection under the attempt's deadline, or bytes held in memory.

#include <cstddef>
#include <memory>
#include <string>

// Beast's parser is compiled here as in q_http itself, its assertions sent to
// beast_last_chunk.cpp; a file that includes this header links quillo::http_beast for that.
#ifndef BOOST_ENABLE_ASSERT_DEBUG_HANDLER
#error "Beast's code in this header needs BOOST_ENABLE_ASSERT_DEBUG_HANDLER: link quillo::http_beast"
#endif

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/error.h"
#include "client/http/message.h"

namespace quillo::http {

class GzipInflater;
struct ChunkLineGuard;

// Where the reader gets more bytes.
class ByteSource {
 public:
  // What a pull gave: bytes, or the end of the connection.
  enum class Pulled { Bytes, End };

  virtual ~ByteSource() = default;
  // Appends at least one byte to `buffer`, or tells that the connection has ended. A source
  // whose time runs out fails with the header time-out (`headerTimeout()`): the body's reader
  // reports it as the body's; any other failure is reported as it is.
  virtual Result<Pulled> more(boost::beast::flat_buffer& buffer) = 0;
};

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The head of a final answer; its parser goes on with the body.
struct Head {
  std::unique_ptr<ResponseParser> parser;
  int status = 0;
  std::string statusText;  // "201 Created": the code and the reason phrase as sent
  Headers fields;          // in the order received
  bool keepAlive = false;  // the server keeps the connection open after this answer
};

// Header sections over this size are refused, and so are trailer sections (the last chunk's
// line and the fields after it).
inline constexpr std::size_t kHeaderLimit = std::size_t{1} << 20;
// A chunk-size line with its extensions, its line end not counted, over this size is refused.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
// The parser keeps a field's name and value at 16-bit offsets: a longer one is refused.
inline constexpr std::size_t kFieldLimit = 65535 - 2;

// Reads the head of the final answer: informational ones (1xx but 101) are skipped. With
// `headRequest` the answer has no body whatever its fields say. `buffer` may hold bytes
// already; what follows the head stays in it.
Result<Head> readHead(ByteSource& source, boost::beast::flat_buffer& buffer, bool headRequest);

// The body of an answer whose head `readHead` gave.
class BodyReader {
 public:
  BodyReader(std::unique_ptr<ResponseParser> parser, bool gzip);
  ~BodyReader();
  BodyReader(BodyReader&& other) noexcept;
  BodyReader& operator=(BodyReader&&) = delete;

  // The next decoded bytes, 0 at the end of the body. A source that runs out of time fails
  // the read with the body time-limit text.
  Result<std::size_t> read(ByteSource& source, boost::beast::flat_buffer& buffer, char* out, std::size_t size);

  // The body ended by its framing (not by the end of the connection): the connection may
  // carry another request.
  bool endedByFraming() const;

 private:
  Result<std::size_t> readRaw(ByteSource& source, boost::beast::flat_buffer& buffer, char* out, std::size_t size);
  Result<std::size_t> inflated(ByteSource& source, boost::beast::flat_buffer& buffer, char* out, std::size_t size);

  std::unique_ptr<ResponseParser> parser_;
  std::unique_ptr<ChunkLineGuard> chunkLines_;  // where the parser calls on each chunk header
  std::unique_ptr<GzipInflater> gzip_;
  std::unique_ptr<char[]> compressed_;  // raw gzip bytes waiting to be inflated
  bool finished_ = false;
  bool endedByEof_ = false;
};

}  // namespace quillo::http
