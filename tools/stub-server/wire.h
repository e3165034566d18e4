#pragma once
// HTTP/1.1 as the stand-in reads and writes it: request heads through Beast's request parser,
// with the framing this server accepts (Content-Length bodies only, within limits, a Host field
// in HTTP/1.1, CRLF line ends), and answers as bytes. No sockets here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::stub::wire {

struct Request {
  std::string method;
  std::string path;  // the target without query and fragment; the path of an absolute URL
  bool http10 = false;
  bool keepAlive = true;
  bool expectContinue = false;
  std::uint64_t contentLength = 0;  // the body that follows the head
  std::vector<std::string> cookies;  // the values of every Cookie field
  std::optional<std::string> authorization;  // the last Authorization field
  std::string idempotencyKey;  // the last Idempotency-Key field; empty: none
};

// A request that cannot be framed or parsed: the status and text to answer it with, after
// which the connection is closed.
struct Refusal {
  int status = 400;
  std::string message;
};

// Reads one request head after another from a connection's input.
class HeadReader {
 public:
  HeadReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  enum class Step { needMore, head, refused };

  // Reads from the unprocessed `input`; the first `consumed` bytes of it are used up (blank
  // lines in front of a request line, and what the parser has taken of the head) and must
  // not be offered again. After `head`, request() describes the request, whose body of
  // request().contentLength bytes follows; the next call starts the next request. After
  // `refused`, refusal() says why, and request() holds what was read of the head.
  Step read(std::string_view input, std::size_t& consumed);

  const Request& request() const { return request_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  struct Parser;
  std::size_t maxHeaderBytes_;
  std::size_t maxBodyBytes_;
  std::unique_ptr<Parser> parser_;
  std::size_t headBytes_ = 0;  // taken by the parser for the current head
  Request request_;
  Refusal refusal_;
};

// {"error":"<text>"}, the text escaped as JSON.
std::string errorBody(std::string_view message);

// Appends the answer to `request` to `out`: status line, Content-Type application/json,
// Content-Length, `extraHeaders` (whole lines), the Connection field when `close` or for a
// kept HTTP/1.0 connection, and the body unless the request was a HEAD.
void appendAnswer(std::string& out, const Request& request, int status, std::string_view body,
                  std::string_view extraHeaders, bool close);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace quillo::stub::wire
