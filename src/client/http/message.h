#pragma once
// Requests and responses as the HTTP client and its callers see them.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/reader.h"
#include "client/http/fault.h"
#include "client/http/url.h"

namespace quillo::http {

// The failures of the attempt's time limit: run out before the response headers, and while
// the body is read.
inline Error headerTimeout() {
  return error(Fault::HeaderTimeout, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}
inline Error bodyTimeout() {
  return error(Fault::BodyTimeout,
               "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

// Header fields in the order they were set or received; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;

  void set(std::string name, std::string value);  // replaces every field of that name
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::string* find(std::string_view name) const;  // the first value, or nullptr
  std::vector<std::string> all(std::string_view name) const;
};

struct Request {
  std::string method;  // "POST", "GET"
  Url url;
  Headers headers;
  std::string body;  // held whole; sent with its length as Content-Length
};

// A response body: read it through the attempt's deadline (gzip already inflated), then close.
// Closing returns the connection to the pool only when the body was read to its end.
class Body : public Reader {
 public:
  virtual void close() = 0;
  // Later reads take at most `bytes` more off the connection (framing and compression
  // included) and fail past them: reading an unwanted body costs a bounded amount of work
  // whatever it decodes to (empty gzip members, say, that decode to nothing).
  virtual void limitReceived(std::size_t bytes) = 0;
};

// Reads at most `limit` bytes of an unwanted body, so that a short one leaves its connection
// reusable, and closes it. The read failure that stopped it early, if any, is returned.
Status drainAndClose(Body& body, std::size_t limit);

struct Response {
  int status = 0;
  std::string statusText;  // "200 OK": the code and the reason phrase as the server sent them
  Headers headers;
  std::unique_ptr<Body> body;  // never null for a response handed to a caller
};

// Reads to its end an unwanted body of at most `limit` bytes (after gzip decoding), under the
// attempt's deadline, so that its connection can carry the next request, and closes it. One
// whose Content-Length says more is closed unread; one that turns out longer, fails, runs out
// of time or takes far more bytes off the connection than it gives is closed where it
// stopped: its connection is dropped, and nothing else is lost.
void drainShortAndClose(Response& response, std::size_t limit);

// One HTTP exchange with its redirects under one time limit. Failures read
// Post "http://host/path": <reason>   (the method with only its first letter upper case).
class Exchanger {
 public:
  enum class Replay { Allowed, Forbidden };  // may a 307/308 repeat the body?

  virtual ~Exchanger() = default;
  virtual Result<Response> exchange(const Request& request, Replay replay) = 0;
  virtual void closeIdleConnections() = 0;
};

}  // namespace quillo::http
