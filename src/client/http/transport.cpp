#include "client/http/transport.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/system_error.h"
#include "base/text.h"
#include "client/http/connection.h"
#include "client/http/fault.h"
#include "client/http/redirects.h"
#include "client/http/request_writer.h"
#include "client/http/response_reader.h"

namespace quillo::http {
namespace {

// An exception thrown by the event loop or a socket (an epoll, eventfd or timerfd that cannot
// be made): the system's number decides its kind, so that no descriptor left is this machine's
// fault; anything else is of no known meaning.
Error thrownError(const std::exception& thrown) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&thrown);
  if (system != nullptr && system->code().category() == boost::system::system_category()) {
    return Error(kindOfErrno(system->code().value()), thrown.what());
  }
  return Error(ErrorKind::Other, thrown.what());
}

// "POST" -> "Post": how a failed exchange names its method.
std::string displayMethod(std::string_view method) {
  std::string out = text::asciiLowered(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// A connection's bytes, at most `left` more of them when that is set.
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource& source, std::optional<std::size_t>& left) : source_(source), left_(left) {}

  Result<Pulled> more(boost::beast::flat_buffer& buffer) override {
    if (left_ && *left_ == 0) {
      return error(Fault::AnswerTooLarge, "http: more of the body received than its reader allows");
    }
    const std::size_t before = buffer.size();
    Result<Pulled> pulled = source_.more(buffer);
    if (pulled.ok() && left_) *left_ -= std::min(*left_, buffer.size() - before);
    return pulled;
  }

 private:
  ByteSource& source_;
  std::optional<std::size_t>& left_;
};

// The body of an answer, read from its connection under the attempt's deadline. Closing it
// gives the connection back to the pool when the body was read to its end by its framing and
// the server keeps the connection open.
class StreamedBody final : public Body {
 public:
  StreamedBody(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn, BodyReader reader,
               Deadline deadline, bool reusable)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        reader_(std::move(reader)),
        deadline_(deadline),
        reusable_(reusable) {}
  ~StreamedBody() override { close(); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (closed_) return error(Fault::Connection, "http: read on closed response body");
    if (failure_) return *failure_;
    try {
      if (std::chrono::steady_clock::now() >= deadline_) return fail(bodyTimeout());
      ConnectionSource connection(*pool_, *conn_, deadline_);
      LimitedSource source(connection, receivable_);
      Result<std::size_t> got = reader_.read(source, conn_->buffer, buffer, size);
      if (!got.ok()) return fail(got.takeError());
      return got;
    } catch (const std::bad_alloc&) {
      return fail(systemError(ENOMEM));
    } catch (const std::exception& e) {
      return fail(thrownError(e));
    }
  }

  void limitReceived(std::size_t bytes) override { receivable_ = bytes; }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (!conn_) return;
    if (reusable_ && reader_.endedByFraming() && conn_->buffer.size() == 0) {
      pool_->putIdle(std::move(conn_));
    } else {
      conn_->close();
      conn_.reset();
    }
  }

 private:
  Error fail(Error error) {
    failure_ = std::move(error);
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
    return *failure_;
  }

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  BodyReader reader_;
  Deadline deadline_;
  bool reusable_;
  std::optional<Error> failure_;  // the first failure, repeated on every later read
  std::optional<std::size_t> receivable_;  // what may still come off the connection, when limited
  bool closed_ = false;
};

}  // namespace

struct HttpClient::Impl {
  Impl(TransportOptions o, CookieJar& j) : options(o), jar(j) {}

  Result<Response> exchange(const Request& request, Replay replay);
  Result<Response> roundTrip(const Hop& hop, Deadline deadline);
  // Reuse::Never: the request was not written whole, so the connection cannot carry another.
  enum class Reuse { IfTheServerKeepsIt, Never };
  Result<Response> answer(std::unique_ptr<Connection> conn, const Hop& hop, const Wire& wire,
                          Deadline deadline, Reuse reuse);
  Response respond(std::unique_ptr<Connection> conn, Head head, const Wire& wire, Deadline deadline);

  TransportOptions options;
  CookieJar& jar;
  std::shared_ptr<ConnectionPool> pool;  // made by the first exchange
};

// One request of a chain on a connection, up to the head of its answer.
Result<Response> HttpClient::Impl::roundTrip(const Hop& hop, Deadline deadline) {
  Result<Target> target = targetOf(hop.url);
  if (!target) return target.takeError();
  Result<Wire> wire =
      writeRequest(hop.method, hop.url, hop.fields(), *hop.body, jar.cookieHeader(hop.url, std::chrono::system_clock::now()));
  if (!wire.ok()) return wire.takeError();

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? pool->takeIdle(target->key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      Result<std::unique_ptr<Connection>> fresh = pool->connect(*target, deadline);
      if (!fresh.ok()) return fresh.takeError();
      conn = std::move(fresh.value());
    }
    Result<Sent> sent = pool->send(*conn, wire->bytes, wire->body, deadline);
    if (!sent.ok()) {
      conn->close();
      // The server dropped the idle connection, and not one byte of the request reached it:
      // once more on a new one. After a byte went out, the server may have acted on the
      // request, and only the caller may decide to send it again.
      if (reused && sent.error().kind == ErrorKind::Connection) continue;
      return sent.takeError();
    }
    if (!sent->cutShort) return answer(std::move(conn), hop, *wire, deadline, Reuse::IfTheServerKeepsIt);
    // A server may answer before it has read the whole request (a 413 to an upload, say) and
    // close; the reset that follows fails the write, but the answer is still there to read. A
    // whole head is the outcome; without one, the write's failure is.
    Result<Response> early = answer(std::move(conn), hop, *wire, deadline, Reuse::Never);
    if (early.ok()) return early;
    return std::move(*sent->cutShort);
  }
  return error(Fault::Connection, "server closed the connection before answering");
}

// Reads the head of the answer to `hop` on `conn`, which is closed when that fails.
Result<Response> HttpClient::Impl::answer(std::unique_ptr<Connection> conn, const Hop& hop, const Wire& wire,
                                          Deadline deadline, Reuse reuse) {
  ConnectionSource source(*pool, *conn, deadline);
  Result<Head> head = readHead(source, conn->buffer, hop.method == "HEAD");
  if (!head.ok()) {
    conn->close();
    return head.takeError();
  }
  if (reuse == Reuse::Never) head->keepAlive = false;
  return respond(std::move(conn), std::move(head.value()), wire, deadline);
}

Response HttpClient::Impl::respond(std::unique_ptr<Connection> conn, Head head, const Wire& wire,
                                   Deadline deadline) {
  Response response;
  response.status = head.status;
  response.statusText = std::move(head.statusText);
  response.headers = std::move(head.fields);
  const std::string* encoding = response.headers.find("Content-Encoding");
  const bool gzip = wire.askedForGzip && encoding != nullptr && text::equalsIgnoringCase(*encoding, "gzip");
  if (gzip) {
    response.headers.remove("Content-Encoding");
    response.headers.remove("Content-Length");
  }
  const bool reusable = head.keepAlive && !wire.asksClose && head.status != 101;
  response.body = std::make_unique<StreamedBody>(pool, std::move(conn), BodyReader(std::move(head.parser), gzip),
                                                 deadline, reusable);
  return response;
}

Result<Response> HttpClient::Impl::exchange(const Request& request, Replay replay) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  Hop hop = Hop::first(request);
  const std::string label = displayMethod(hop.method);
  auto failure = [&label](const std::string& url, Error reason) {
    return wrapError(label + " " + text::quote(url), std::move(reason));
  };
  try {
    if (!pool) pool = std::make_shared<ConnectionPool>(!options.skipVerify);
    for (int count = 1;; ++count) {
      Result<Response> answered = roundTrip(hop, deadline);
      if (!answered.ok()) return failure(hop.url.redacted(), answered.takeError());
      Response response = std::move(answered.value());
      if (Status stored = storeCookies(jar, hop.url, response, deadline); !stored) {
        return failure(hop.url.redacted(), stored.takeError());
      }
      RedirectStep step = afterAnswer(hop, response, replay, count);
      switch (step.action) {
        case RedirectStep::Action::Return:
          return response;
        case RedirectStep::Action::Fail:
          return failure(step.failingUrl, std::move(*step.failure));
        case RedirectStep::Action::Follow:
          hop = std::move(step.next);
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return failure(hop.url.redacted(), systemError(ENOMEM));
  } catch (const std::exception& e) {
    return failure(hop.url.redacted(), thrownError(e));
  }
}

HttpClient::HttpClient(TransportOptions options, CookieJar& cookies)
    : impl_(std::make_unique<Impl>(options, cookies)) {}

HttpClient::~HttpClient() {
  if (impl_->pool) impl_->pool->closeIdle();
}

Result<Response> HttpClient::exchange(const Request& request, Replay replay) { return impl_->exchange(request, replay); }

void HttpClient::closeIdleConnections() {
  if (impl_->pool) impl_->pool->closeIdle();
}

}  // namespace quillo::http
