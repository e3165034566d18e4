#include "client/http/response_reader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.h"
#include "client/http/fault.h"
#include "client/http/gzip_body.h"

namespace quillo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kCompressedChunk = 16 * 1024;

std::string_view contents(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The start of the data cannot begin an HTTP/1.x status line.
bool looksLikeHttp(std::string_view data) {
  const std::string_view prefix = "HTTP/";
  const std::size_t n = std::min(prefix.size(), data.size());
  return data.substr(0, n) == prefix.substr(0, n);
}

std::string malformedResponse(std::string_view data) {
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return "malformed HTTP response " + text::quote(line);
}

Error headerTooLarge() {
  return error(Fault::AnswerTooLarge,
               "server response headers exceeded " + std::to_string(kHeaderLimit) + " bytes; aborted");
}

Error fieldTooLarge() {
  return error(Fault::AnswerTooLarge,
               "server response header field exceeded " + std::to_string(kFieldLimit) + " bytes; aborted");
}

// Hands bytes to the parser. Beast throws for a field (of the head or the trailer) too long
// for its 16-bit offsets; that is refused in our own words.
Result<std::size_t> put(ResponseParser& parser, boost::asio::const_buffer bytes, ErrorCode& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    return fieldTooLarge();
  }
}

Error chunkLineTooLong() {
  return error(Fault::MalformedAnswer, "malformed chunked encoding: chunk-size line longer than " +
                                               std::to_string(kChunkLineLimit) + " bytes");
}

Error trailerTooLong() {
  return error(Fault::MalformedAnswer,
               "malformed chunked encoding: trailer section longer than " + std::to_string(kHeaderLimit) + " bytes");
}

// The chunk-size line at the start of `pending` (after the line end of the chunk before, when
// it is there), without its CRLF; nullopt while its line end has not arrived.
std::optional<std::string_view> chunkLine(std::string_view& pending) {
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  const std::size_t end = pending.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return pending.substr(0, end);
}

// The verdict on bytes the parser holds back without taking any: a chunk-size line whose line
// end has not come, or, once the last chunk's line is in, a trailer section that has not ended.
Status checkUnfinishedChunkHeader(std::string_view pending) {
  if (chunkLine(pending)) {
    if (pending.size() > kHeaderLimit) return trailerTooLong();
    return {};
  }
  if (!pending.empty() && pending.back() == '\r') pending.remove_suffix(1);  // its LF may come next
  if (pending.size() > kChunkLineLimit) return chunkLineTooLong();
  return {};
}

// The length of the head up to and including the empty line that ends it, or npos while it
// is incomplete. Lines end in CRLF or in a bare LF; the search starts at `from`.
std::size_t headEnd(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

// The head with every bare LF made CRLF, as the parser wants it. A bare CR stays, and the
// parser refuses it.
std::string withCrlf(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

// Pulls bytes until `buffer` holds a whole head; returns its length.
Result<std::size_t> collectHead(ByteSource& source, beast::flat_buffer& buffer) {
  std::size_t scanned = 0;
  for (;;) {
    const std::string_view data = contents(buffer);
    const std::size_t length = headEnd(data, scanned >= 3 ? scanned - 3 : 0);
    if (length != std::string_view::npos) {
      if (length > kHeaderLimit) return headerTooLarge();
      return length;
    }
    if (data.size() > kHeaderLimit) return headerTooLarge();
    if (!looksLikeHttp(data)) return error(Fault::MalformedAnswer, malformedResponse(data));
    scanned = data.size();
    Result<ByteSource::Pulled> pulled = source.more(buffer);
    if (!pulled) return pulled.takeError();
    if (*pulled == ByteSource::Pulled::End) {
      if (data.empty()) return error(Fault::Connection, "server closed the connection before answering");
      return error(Fault::Connection, "unexpected EOF");
    }
  }
}

// Parses one complete head.
Result<Head> parseHead(std::string header, bool headRequest) {
  // "HTTP/1.1 200" without a reason phrase is fine; the parser wants the blank after it.
  if (header.find("\r\n") == 12 && header.compare(0, 5, "HTTP/") == 0) header.insert(12, " ");
  const std::string line = header.substr(0, header.find("\r\n"));

  auto parser = std::make_unique<ResponseParser>();
  parser->header_limit(static_cast<std::uint32_t>(header.size() + 16));
  // Bodies are streamed, so there is no limit; Beast 1.74 reads "none" as zero for bodies
  // with a Content-Length, hence the largest value instead.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (headRequest) parser->skip(true);
  ErrorCode ec;
  if (Result<std::size_t> used = put(*parser, boost::asio::buffer(header), ec); !used) return used.takeError();
  if (ec == bhttp::error::bad_version || ec == bhttp::error::bad_status || ec == bhttp::error::bad_reason ||
      ec == bhttp::error::bad_line_ending) {
    return error(Fault::MalformedAnswer, malformedResponse(line));
  }
  if (ec || !parser->is_header_done()) {
    return error(Fault::MalformedAnswer,
                 "malformed HTTP response header: " + (ec ? ec.message() : std::string("incomplete")));
  }
  Head head;
  head.status = static_cast<int>(parser->get().result_int());
  head.statusText = std::to_string(head.status);
  if (line.size() > 13) head.statusText += " " + line.substr(13);
  for (const auto& field : parser->get()) head.fields.add(std::string(field.name_string()), std::string(field.value()));
  head.keepAlive = parser->get().keep_alive();
  head.parser = std::move(parser);
  return head;
}

}  // namespace

Result<Head> readHead(ByteSource& source, beast::flat_buffer& buffer, bool headRequest) {
  for (;;) {
    Result<std::size_t> length = collectHead(source, buffer);
    if (!length) return length.takeError();
    std::string header = withCrlf(contents(buffer).substr(0, *length));
    buffer.consume(*length);
    Result<Head> head = parseHead(std::move(header), headRequest);
    if (!head) return head;
    if (head->status >= 100 && head->status < 200 && head->status != 101) continue;  // the answer follows
    return head;
  }
}

// Called by the parser on each chunk header it has read whole (with the trailer section, for
// the last chunk), while the bytes it was handed are still in `pending`.
struct ChunkLineGuard {
  std::string_view pending;
  std::optional<Error> refusal;

  void operator()(std::uint64_t size, beast::string_view /*extensions*/, ErrorCode& ec) {
    std::string_view rest = pending;
    const std::string_view line = chunkLine(rest).value_or(rest);
    if (line.size() > kChunkLineLimit) {
      refusal = chunkLineTooLong();
    } else if (size == 0) {
      const std::size_t end = rest.find("\r\n\r\n", line.size());
      if (end != std::string_view::npos && end + 4 > kHeaderLimit) refusal = trailerTooLong();
    }
    if (refusal) ec = bhttp::error::bad_chunk;
  }
};

BodyReader::BodyReader(std::unique_ptr<ResponseParser> parser, bool gzip)
    : parser_(std::move(parser)), chunkLines_(std::make_unique<ChunkLineGuard>()) {
  parser_->on_chunk_header(*chunkLines_);
  if (gzip) {
    gzip_ = std::make_unique<GzipInflater>();
    compressed_ = std::make_unique<char[]>(kCompressedChunk);
  }
}

BodyReader::~BodyReader() = default;
BodyReader::BodyReader(BodyReader&& other) noexcept = default;

bool BodyReader::endedByFraming() const { return parser_->is_done() && !endedByEof_; }

Result<std::size_t> BodyReader::read(ByteSource& source, beast::flat_buffer& buffer, char* out, std::size_t size) {
  if (finished_ || size == 0) return std::size_t{0};
  Result<std::size_t> got = gzip_ ? inflated(source, buffer, out, size) : readRaw(source, buffer, out, size);
  if (got.ok() && *got == 0) finished_ = true;
  return got;
}

Result<std::size_t> BodyReader::inflated(ByteSource& source, beast::flat_buffer& buffer, char* out, std::size_t size) {
  for (;;) {
    if (!gzip_->needsInput()) {
      Result<std::size_t> plain = gzip_->inflate(out, size);
      if (!plain.ok() || *plain > 0) return plain;
      if (!gzip_->needsInput()) return error(Fault::MalformedAnswer, "flate: corrupt input");
    }
    Result<std::size_t> raw = readRaw(source, buffer, compressed_.get(), kCompressedChunk);
    if (!raw.ok()) return raw;
    if (*raw == 0) {
      if (gzip_->midStream()) return error(Fault::Connection, "unexpected EOF");
      return std::size_t{0};
    }
    gzip_->feed(compressed_.get(), *raw);
  }
}

// The body bytes as the message framing gives them (chunks undone), without decoding.
Result<std::size_t> BodyReader::readRaw(ByteSource& source, beast::flat_buffer& buffer, char* out, std::size_t size) {
  for (;;) {
    if (parser_->is_done()) return std::size_t{0};
    if (buffer.size() > 0) {
      auto& body = parser_->get().body();
      body.data = out;
      body.size = size;
      body.more = true;
      ErrorCode ec;
      chunkLines_->pending = contents(buffer);
      Result<std::size_t> put = http::put(*parser_, buffer.data(), ec);
      chunkLines_->pending = {};
      body.data = nullptr;
      if (!put) return put.takeError();
      if (chunkLines_->refusal) return *chunkLines_->refusal;
      const std::size_t used = *put;
      buffer.consume(used);
      const std::size_t got = size - body.size;
      body.size = 0;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
        return error(Fault::MalformedAnswer, "malformed chunked encoding");
      }
      if (ec) return error(Fault::MalformedAnswer, "malformed HTTP response body: " + ec.message());
      if (got > 0) return got;
      if (parser_->is_done()) return std::size_t{0};
      if (used > 0) continue;
      // Taken nothing, given nothing: the parser waits for the end of a chunk header.
      if (parser_->chunked()) {
        if (Status within = checkUnfinishedChunkHeader(contents(buffer)); !within) return within.takeError();
      }
    }
    Result<ByteSource::Pulled> pulled = source.more(buffer);
    if (!pulled) {
      if (faultOf(pulled.error()) == Fault::HeaderTimeout) return bodyTimeout();
      return pulled.takeError();
    }
    if (*pulled == ByteSource::Pulled::End) {
      // A body that runs to the end of the connection ends here; any other is cut short.
      ErrorCode ec;
      parser_->put_eof(ec);
      if (ec || !parser_->is_done()) return error(Fault::Connection, "unexpected EOF");
      endedByEof_ = true;
      return std::size_t{0};
    }
  }
}

}  // namespace quillo::http
