#include "connection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "deadline_clock.h"
#include "wire.h"

namespace quillo::stub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
// A time by which an operation on the connection must be done, on the deadline clock (the steady
// clock, unless a test holds it).
using Deadline = DeadlineClock::time_point;
using DeadlineTimer = asio::basic_waitable_timer<DeadlineClock, DeadlineWaitTraits>;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 8 * 1024;  // one read of a head, or of a body being skipped
// After a last answer the server reads on and drops what comes for this long, so that input the
// peer is still sending (a refused body) does not turn the close into a reset that could destroy
// the answer before the peer has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kBusy = "the server is busy; try again later";

DeadlineClock::duration forExpiry(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<DeadlineClock::duration>(d);
}

enum class Route { login, events, other };

template <bool kTls>
class Connection : public std::enable_shared_from_this<Connection<kTls>> {
  using Stream = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Connection(ConnectionShared& shared, asio::ip::tcp::socket socket)
      : shared_(shared),
        options_(shared.options),
        stream_(makeStream(shared, std::move(socket))),
        buffer_(options_.maxHeaderBytes + 2 * kReadChunk),
        heads_(options_.maxHeaderBytes, options_.maxBodyBytes),
        deadline_(stream_.get_executor()),
        timer_(stream_.get_executor()),
        printTimer_(stream_.get_executor()) {}

  ~Connection() {
    shared_.budget.give(held_);
    if (shared_.onEnd) shared_.onEnd();
  }

  void start() {
    headDeadline_ = DeadlineClock::now() + forExpiry(options_.headTimeout);
    if constexpr (kTls) {
      closeAt(headDeadline_);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->readHead();
      });
    } else {
      readHead();
    }
  }

 private:
  static Stream makeStream(ConnectionShared& shared, asio::ip::tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), *shared.tls);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  // The operation about to start must be done by `deadline`, else the connection is closed
  // without an answer, which ends the operation and the connection. The stream's own expiry
  // would do the same, on the steady clock only.
  void closeAt(Deadline deadline) {
    deadline_.expires_at(deadline);
    deadline_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->tcp().close();
    });
  }

  // Between operations (while an answer waits for its printing or its rehearsal delay) no
  // deadline runs.
  void noDeadline() { deadline_.cancel(); }

  // The time a body of `bytes` may take on top of its other limit: a second per
  // minBodyBytesPerSecond of it.
  std::chrono::seconds timeForBody(std::size_t bytes) const {
    return std::chrono::seconds(bytes / std::max<std::size_t>(options_.minBodyBytesPerSecond, 1));
  }

  // Charges the budget with what this connection holds now (its read buffer and the body);
  // false when that does not fit.
  bool charge() {
    const std::size_t now = buffer_.capacity() + body_.capacity();
    if (now > held_) {
      if (!shared_.budget.take(now - held_)) return false;
    } else {
      shared_.budget.give(held_ - now);
    }
    held_ = now;
    return true;
  }

  std::string_view buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Reads until a whole head is in: from the connection (or the previous answer) within the
  // head timeout; on a kept-alive connection, the first byte within the idle timeout and the
  // rest within the head timeout of it.
  void readHead() {
    std::size_t consumed = 0;
    const auto step = heads_.read(buffered(), consumed);
    buffer_.consume(consumed);
    if (step == wire::HeadReader::Step::refused) return refuse(heads_.refusal().status, heads_.refusal().message);
    if (step == wire::HeadReader::Step::head) return onHead();

    if (!headStarted_ && buffer_.size() > 0) startHead();
    if (buffer_.size() + kReadChunk > buffer_.max_size()) return refuse(431, "request header too large");
    auto space = buffer_.prepare(kReadChunk);
    if (!charge()) return refuse(503, kBusy, "Retry-After: 1\r\n");
    const bool idle = !firstRequest_ && !headStarted_;
    closeAt(idle ? lastAnswer_ + forExpiry(options_.idleTimeout) : headDeadline_);
    stream_.async_read_some(space, [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return;  // the peer left, failed or took too long: closed without an answer
      self->buffer_.commit(n);
      if (!self->headStarted_) self->startHead();
      self->readHead();
    });
  }

  // The first byte of a head is in: on a kept-alive connection its head timeout starts now.
  void startHead() {
    headStarted_ = true;
    if (!firstRequest_) headDeadline_ = DeadlineClock::now() + forExpiry(options_.headTimeout);
    if (options_.onStep) options_.onStep(Step::headStarted);
  }

  Route route() const {
    const std::string& path = heads_.request().path;
    if (path == shared_.handlers.loginPath()) return Route::login;
    if (path == shared_.handlers.eventsPath()) return Route::events;
    return Route::other;
  }

  // The body limit is the route's, decided before any of the body is read.
  void onHead() {
    headStarted_ = false;
    const wire::Request& request = heads_.request();
    const auto length = static_cast<std::size_t>(request.contentLength);
    bodyDeadline_ = DeadlineClock::now() + forExpiry(options_.headTimeout) + timeForBody(length);
    unreadBody_ = 0;
    if (length == 0) return handle();
    unreadBody_ = length;  // until it is taken: a refusal drains it for longer
    const Route r = route();
    if (r == Route::other) {
      // Answered without keeping the body: it is read and dropped.
      skipLeft_ = length;
      return continueThen([](Connection& c) { c.skipBody(); });
    }
    const std::size_t limit = r == Route::login ? options_.maxLoginBodyBytes : options_.maxBodyBytes;
    if (length > limit) return refuse(413, "request body too large");
    if (!shared_.budget.fits(length)) return refuse(503, kBusy, "Retry-After: 1\r\n");
    body_.reserve(length);
    charge();
    const std::size_t have = std::min(length, buffer_.size());
    body_.assign(buffered().substr(0, have));
    buffer_.consume(have);
    body_.resize(length);
    unreadBody_ = 0;
    if (have == length) return handle();
    continueThen([have](Connection& c) { c.readBody(have); });
  }

  // Sends "100 Continue" first when the client waits for it before sending its body.
  template <class Next>
  void continueThen(Next next) {
    const wire::Request& request = heads_.request();
    if (!request.expectContinue || request.http10 || buffer_.size() >= request.contentLength) return next(*this);
    closeAt(bodyDeadline_);
    asio::async_write(stream_, asio::buffer(wire::kContinue),
                      [self = this->shared_from_this(), next](error_code ec, std::size_t) {
                        if (!ec) next(*self);
                      });
  }

  void readBody(std::size_t have) {
    closeAt(bodyDeadline_);
    asio::async_read(stream_, asio::buffer(body_.data() + have, body_.size() - have),
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (!ec) self->handle();
                     });
  }

  void skipBody() {
    const std::size_t dropped = std::min(skipLeft_, buffer_.size());
    buffer_.consume(dropped);
    skipLeft_ -= dropped;
    if (skipLeft_ == 0) return handle();
    auto space = buffer_.prepare(std::min(kReadChunk, skipLeft_));
    if (!charge()) return refuse(503, kBusy, "Retry-After: 1\r\n");
    closeAt(bodyDeadline_);
    stream_.async_read_some(space, [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return;
      self->buffer_.commit(n);
      self->skipBody();
    });
  }

  // An accepted event's answer waits until its line is printed, so that whoever reads the output
  // after a 201 finds the event there. A line that still waits after printWait is taken back
  // and its event refused; one being written by then is waited for.
  void handle() {
    noDeadline();
    Answer answer = shared_.handlers.handle(heads_.request(), body_, printedCallback());
    std::string().swap(body_);
    charge();
    if (!answer.printing) return respond(answer, false);
    printing_ = answer.printing;
    printTimer_.expires_after(forExpiry(options_.printWait));
    printTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || !self->printing_) return;
      if (auto refused = self->shared_.handlers.withdraw(*self->printing_)) {
        return self->settled(*self->printing_, *refused);
      }
      self->awaitPrinting();
    });
  }

  // Called on the printing thread: the answer is settled on the serving thread, whether or not
  // the connection is still there to send it.
  Printed printedCallback() {
    return [weak = std::weak_ptr<Connection>(this->shared_from_this()), &handlers = shared_.handlers,
            executor = stream_.get_executor()](Ticket ticket, bool written) {
      asio::post(executor, [weak, &handlers, ticket, written] {
        const Answer answer = handlers.settle(ticket, written);
        if (auto self = weak.lock()) self->settled(ticket, answer);
      });
    };
  }

  // The line is being written: the connection stays until its printing ends.
  void awaitPrinting() {
    printTimer_.expires_at(asio::steady_timer::time_point::max());
    printTimer_.async_wait([self = this->shared_from_this()](error_code) {});
  }

  void settled(Ticket ticket, const Answer& answer) {
    if (printing_ != ticket) return;
    printing_.reset();
    printTimer_.cancel();
    respond(answer, false);
  }

  // Answers a request that cannot be served, and closes the connection after it.
  void refuse(int status, std::string_view message, std::string_view extraHeaders = {}) {
    respond(Answer{status, wire::errorBody(message), std::string(extraHeaders), {}}, true);
  }

  void respond(const Answer& answer, bool close) {
    noDeadline();
    close = close || !heads_.request().keepAlive;
    closeAfter_ = close;
    answer_.clear();
    wire::appendAnswer(answer_, heads_.request(), answer.status, answer.body, answer.extraHeaders, close);
    if (options_.answerDelay.count() > 0) {
      if (options_.onStep) options_.onStep(Step::answerHeld);
      timer_.expires_after(forExpiry(options_.answerDelay));
      timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (!ec) self->writeAnswer();
      });
      return;
    }
    writeAnswer();
  }

  void writeAnswer() {
    closeAt(DeadlineClock::now() + forExpiry(options_.idleTimeout));
    asio::async_write(stream_, asio::buffer(answer_), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      self->lastAnswer_ = DeadlineClock::now();
      if (self->options_.onStep) self->options_.onStep(Step::answerSent);
      if (self->closeAfter_) return self->linger();
      self->firstRequest_ = false;
      if (self->buffer_.size() == 0) {
        self->buffer_.shrink_to_fit();  // an idle connection holds no buffer
        self->charge();
      }
      self->readHead();
    });
  }

  void linger() {
    lingerDeadline_ = DeadlineClock::now() + kLingerTime + timeForBody(unreadBody_);
    if constexpr (kTls) {
      closeAt(lingerDeadline_);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
    } else {
      error_code ignored;
      tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    buffer_.consume(buffer_.size());
    auto space = buffer_.prepare(kReadChunk);
    if (!charge()) return;
    closeAt(lingerDeadline_);
    stream_.async_read_some(space, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  ConnectionShared& shared_;
  const ServerOptions& options_;
  Stream stream_;
  beast::flat_buffer buffer_;
  wire::HeadReader heads_;
  std::string body_;
  std::size_t held_ = 0;  // charged to the budget
  std::size_t skipLeft_ = 0;
  std::size_t unreadBody_ = 0;  // the body of a request refused before it was read
  DeadlineTimer deadline_;  // of the operation in progress
  asio::steady_timer timer_;
  asio::steady_timer printTimer_;
  std::optional<Ticket> printing_;  // the accepted event whose answer waits for its printing
  std::string answer_;
  bool closeAfter_ = false;
  bool firstRequest_ = true;
  bool headStarted_ = false;  // a byte of the head being read has arrived
  Deadline headDeadline_;
  Deadline bodyDeadline_;
  Deadline lastAnswer_;  // when the last answer was sent
  Deadline lingerDeadline_;
};

}  // namespace

void serveConnection(ConnectionShared& shared, asio::ip::tcp::socket socket) {
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (shared.tls != nullptr) {
    std::make_shared<Connection<true>>(shared, std::move(socket))->start();
  } else {
    std::make_shared<Connection<false>>(shared, std::move(socket))->start();
  }
}

}  // namespace quillo::stub
