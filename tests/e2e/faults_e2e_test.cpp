// The real binary against servers that misbehave: refused and reset connections, answers cut
// short or never finished, malformed status lines and headers, broken gzip, redirects to a
// scheme the client cannot speak, TLS on one side only, and a token script that prints far
// more than any header should carry. Every run must end with the right exit status and log
// lines, without a signal, within the guard time of the process runner, and every row counts
// how many times the server received the event and bounds the tool's peak memory. Host names
// other than localhost are left to the resolver's unit tests: these runs send nothing off this
// machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/cert_maker.h"
#include "support/sanitizer.h"
#include "support/test_server.h"

using namespace quillo;

namespace {

using testsupport::Reply;
using testsupport::StdinMode;
using testsupport::TestServer;

constexpr std::string_view kHeaderTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// A server that lets anyone in and creates every event it is sent.
Reply acceptEverything(const testsupport::RecordedRequest& request) {
  if (request.target == "/zarn/quillo/login") return Reply::text(200, "welcome");
  return Reply::text(201, R"({"id":"42","success":1})", "application/json");
}

// A value as the logger writes one that holds blanks: in double quotes, with a backslash
// before every double quote and backslash.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The reason of a failed exchange as the HTTP client words it: `Post "<url>": <reason>`.
std::string exchangeFailure(std::string_view url, std::string_view reason) {
  return "Post \"" + std::string(url) + "\": " + std::string(reason);
}

std::string requestFailedLine(std::string_view url, std::string_view error) {
  return "[ERROR] quillo-create-remote: request failed: error=" + quoted(error) + " method=POST url=" +
         std::string(url);
}

std::string givingUp(std::string_view url, int attempts, std::string_view reason) {
  return "POST " + std::string(url) + " giving up after " + std::to_string(attempts) + " attempt(s): " +
         std::string(reason);
}

std::string failedLine(std::string_view message, std::string_view error) {
  return "[ERROR] quillo-create-remote: " + std::string(message) + ": error=" + quoted(error);
}

// The lines of one attempt that failed and was not retried.
std::vector<std::string> oneFailedAttempt(std::string_view message, std::string_view url, std::string_view reason,
                                          std::string_view failingUrl = {}) {
  const std::string error = exchangeFailure(failingUrl.empty() ? url : failingUrl, reason);
  return {requestFailedLine(url, error), failedLine(message, givingUp(url, 1, error))};
}

// `pattern` matches `text` where every '*' stands for any run of characters.
bool globMatch(std::string_view pattern, std::string_view text) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  pattern.remove_prefix(star + 1);
  text.remove_prefix(star);
  for (std::size_t skip = 0; skip <= text.size(); ++skip) {
    if (globMatch(pattern, text.substr(skip))) return true;
  }
  return false;
}

bool linesMatch(const std::vector<std::string>& patterns, const std::vector<std::string>& lines) {
  if (patterns.size() != lines.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!globMatch(patterns[i], lines[i])) return false;
  }
  return true;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Reply cutAfter(Reply reply, std::size_t bodyBytes) {
  reply.closeAfterBodyBytes = bodyBytes;
  return reply;
}

enum class Step { Login, Event };
// Tls: a self-signed certificate; TlsCommonNameOnly: signed by the trusted private CA, naming
// localhost only in its Common Name (reached by the name localhost).
enum class Peer { Plain, Tls, TlsCommonNameOnly, Nobody };

struct Case {
  const char* name;
  Step step;
  std::vector<Reply> replies;  // answered in this order, then every request is accepted
  std::vector<std::string> lines;  // "{base}" stands for the server address; '*' for any text
  std::size_t requests = 1;        // requests the server received
  int exitCode = 1;
  std::vector<std::string> extraArgs = {};
  Peer peer = Peer::Plain;
  const char* scheme = nullptr;  // the URL's scheme, when it differs from the server's
  std::string out = "";
  // How many times the server received the event; unset: every request of an event row, and
  // none in a login row.
  std::optional<std::size_t> events = std::nullopt;
  std::uint32_t portOffset = 0;  // added to the server's port in the URL
  // Looks at the requests the server received.
  std::function<void(const std::vector<testsupport::RecordedRequest>&)> inspect = nullptr;
  std::string event = "{}";  // the event on standard input
};

// The tool's peak memory (resident set) in every row, whatever the server sends: about 4 MiB
// for a small event, and a large event's text on top: once, twice while it grows from a pipe.
constexpr std::size_t kPeakMemoryBoundKiB = 64 * 1024;

using testsupport::builtWithAddressSanitizer;

// Rows where what a server sends must stay bounded to the last byte: chunk-size lines,
// extensions and trailer sections that never end, on every path that reads a body; answers
// that come before the upload was read; writes that fail; a field too long to store; a TLS
// record cut short.
std::vector<Case> boundedToTheLastByte() {
  const std::string events = "{base}/quillo/events";
  const auto eventFails = [&](std::string_view reason) {
    return oneFailedAttempt("failed to create event", events, reason);
  };
  const std::string chunkLineTooLong = "malformed chunked encoding: chunk-size line longer than 4096 bytes";
  const std::string trailerTooLong = "malformed chunked encoding: trailer section longer than 1048576 bytes";
  const auto chunked = [](std::string_view statusLine, std::string_view fields = {}) {
    return std::string(statusLine) + "\r\nContent-Type: application/json\r\n" + std::string(fields) +
           "Transfer-Encoding: chunked\r\n\r\n";
  };
  const std::string created = chunked("HTTP/1.1 201 Created");
  // Retried at once: the server's own word, 0 seconds.
  const std::string unavailable = chunked("HTTP/1.1 503 Service Unavailable", "Retry-After: 0\r\n");
  const auto drainFailed = [](std::string_view error) {
    return "[ERROR] quillo-create-remote: error reading response body: error=" + quoted(error);
  };

  // An event larger than the socket buffers of both ends, so that writing it takes a while.
  const std::string largeEvent = R"({"note":")" + std::string(std::size_t{16} << 20, 'n') + R"("})";
  Reply tooLarge = Reply::text(413, R"({"error":"too large"})", "application/json");
  tooLarge.beforeBody = true;
  tooLarge.closeConnection = true;
  Reply resetMidUpload;
  resetMidUpload.beforeBody = true;
  resetMidUpload.resetAfterRequest = true;
  Reply stopsReading;
  stopsReading.beforeBody = true;
  stopsReading.neverAnswer = true;

  // A TLS application-data record that announces 64 bytes and brings 16.
  Reply cutRecord = Reply::rawBytes(std::string("\x17\x03\x03\x00\x40", 5) + std::string(16, 'r'));
  cutRecord.rawBelowTls = true;

  return {
      // Each row would otherwise buffer whatever arrives until the time limit.
      {.name = "endless chunk-size line in the event answer", .step = Step::Event,
       .replies = {Reply::endless(created, "1")}, .lines = {failedLine("failed to create event", chunkLineTooLong)}},
      {.name = "endless chunk extension in the event answer", .step = Step::Event,
       .replies = {Reply::endless(created + "5;name=", "v")},
       .lines = {failedLine("failed to create event", chunkLineTooLong)}},
      // The redirect's body is read a little so that its connection could carry the next hop;
      // one that cannot be read is dropped with its connection, and the chain goes on.
      {.name = "endless chunk-size line in a redirect of the login", .step = Step::Login,
       .replies = {Reply::endless(chunked("HTTP/1.1 302 Found", "Location: /zarn/quillo/login\r\n"), "1")},
       .lines = {}, .requests = 3, .exitCode = 0, .events = 1},
      // A little of a retried answer is read before the next attempt: each refusal is logged,
      // and the retries go on as they would.
      {.name = "endless chunk-size line in a 503, retried", .step = Step::Event,
       .replies = {Reply::endless(unavailable, "1"), Reply::endless(unavailable, "1")},
       .lines = {drainFailed(chunkLineTooLong), drainFailed(chunkLineTooLong)}, .requests = 3, .exitCode = 0,
       .extraArgs = {"-retry", "2"}},
      {.name = "endless trailer section in a 503, retried", .step = Step::Event,
       .replies = {Reply::endless(unavailable + "2\r\n{}\r\n0\r\n", "X-Trailer: more\r\n")},
       .lines = {drainFailed(trailerTooLong)}, .requests = 2, .exitCode = 0, .extraArgs = {"-retry", "1"}},
      // The parser stores a field at 16-bit offsets: a longer one is refused in our words.
      {.name = "login answer with a 70,000-byte field", .step = Step::Login,
       .replies = {Reply::text(200, "welcome").header("X-Big", std::string(70000, 'b'))},
       .lines = oneFailedAttempt("failed to login", "{base}/quillo/login",
                                 "server response header field exceeded 65533 bytes; aborted")},
      // The server refuses the upload after its head and closes; the reset fails the write, but
      // the answer had arrived before it: that answer is the outcome, and a 413 is not retried.
      {.name = "413 before the upload was read", .step = Step::Event, .replies = {tooLarge},
       .lines = {failedLine("failed to create event", "failed to create event status code 413 ")},
       .extraArgs = {"-retry", "2"}, .event = largeEvent},
      // Nothing to read after the reset: the write's failure is the outcome, and only the
      // retry rule sends the event again.
      {.name = "reset during a large upload", .step = Step::Event, .replies = {resetMidUpload},
       .lines = {requestFailedLine(events, exchangeFailure(events, "write: *"))}, .requests = 2, .exitCode = 0,
       .extraArgs = {"-retry", "1"}, .event = largeEvent},
      {.name = "upload still being written at the time limit", .step = Step::Event, .replies = {stopsReading},
       .lines = eventFails(kHeaderTimeout), .event = largeEvent},
      // A close in the middle of a TLS record is a TLS fault, retried like the others; a close
      // without close_notify after whole records ends an answer that runs to the close.
      {.name = "TLS record cut short", .step = Step::Event, .replies = {cutRecord},
       .lines = {requestFailedLine(events, exchangeFailure(events, "tls: truncated record: the server closed the "
                                                                   "connection in the middle of a TLS record"))},
       .requests = 2, .exitCode = 0, .extraArgs = {"-retry", "1", "-v=false"}, .peer = Peer::Tls},
      {.name = "TLS answer ended by a close without close_notify", .step = Step::Event,
       .replies = {Reply::rawBytes("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n\r\n"
                                   R"({"id":"42","success":1})")},
       .lines = {}, .exitCode = 0, .extraArgs = {"-v=false", "-q=false"}, .peer = Peer::Tls, .out = "42\n"},
  };
}

TEST(FaultsE2E, MisbehavingServersEndTheRunCleanly) {
  const std::string login = "{base}/quillo/login";
  const std::string events = "{base}/quillo/events";
  const auto loginFails = [&](std::string_view reason) { return oneFailedAttempt("failed to login", login, reason); };
  const auto eventFails = [&](std::string_view reason) {
    return oneFailedAttempt("failed to create event", events, reason);
  };
  // One malformed answer, retried: the second attempt creates the event.
  const auto retriedOnce = [&](std::string_view reason) {
    return std::vector<std::string>{requestFailedLine(events, exchangeFailure(events, reason))};
  };
  const auto answerUnreadable = [](std::string_view error) {
    return std::vector<std::string>{failedLine("failed to create event", error)};
  };

  // Long enough that half of it, compressed, cannot finish the JSON object.
  std::string longId;
  for (unsigned i = 0, x = 12345; i < 4000; ++i, x = x * 1103515245u + 12345u) longId += char('a' + (x >> 16) % 26);
  const std::string longAnswer = R"({"id":")" + longId + R"("})";
  Reply gzipCut = Reply::text(201, longAnswer, "application/json");
  gzipCut.gzip = true;
  gzipCut.noContentLength = true;  // only the gzip framing can tell that the body is cut short
  gzipCut.closeAfterBodyBytes = testsupport::gzipCompress(longAnswer).size() / 2;

  Reply chunkedCut = Reply::text(201, R"({"id":"42","success":1})", "application/json");
  chunkedCut.chunked = true;
  chunkedCut.closeAfterBodyBytes = 15;  // inside the second chunk

  Reply neverAnswer;
  neverAnswer.neverAnswer = true;
  Reply reset;
  reset.resetAfterRequest = true;
  Reply closeBeforeHeaders;
  closeBeforeHeaders.closeAfterRequest = true;
  // Without a body, the login's connection is kept for the event (the login's body is never read).
  const Reply welcome = Reply::text(200, "");
  const std::string smallAnswer = R"({"id":"42","success":1})";
  const std::string padding((std::size_t{1} << 20) - smallAnswer.size(), ' ');
  const Reply oneMebibyteAnswer = Reply::text(201, padding + smallAnswer, "application/json");
  const Reply overOneMebibyteAnswer = Reply::text(201, " " + padding + smallAnswer, "application/json");
  Reply gzipBomb = Reply::text(201, R"({"id":")" + std::string(std::size_t{16} << 20, 'a') + R"("})", "application/json");
  gzipBomb.gzip = true;
  const std::string commonNameOnly = "tls: failed to verify certificate: x509: certificate is not valid for host localhost";
  Reply stalledBody = Reply::text(201, R"({"id":"42"})", "application/json");
  stalledBody.delayBeforeBody = std::chrono::seconds(20);  // ended by the server's shutdown

  // Members are decoded one after another; whatever follows a member is read as the next one.
  const auto gzipAnswer = [](const std::string& compressed) {
    return Reply::rawBytes("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                           "Content-Length: " + std::to_string(compressed.size()) + "\r\n\r\n" + compressed);
  };
  const Reply twoMembers =
      gzipAnswer(testsupport::gzipCompress(R"({"id":"4)") + testsupport::gzipCompress(R"(2","success":1})"));
  const Reply bytesAfterMember = gzipAnswer(testsupport::gzipCompress(R"({"id":"42",)") + "trailing bytes");
  Reply endlessHead = Reply::rawBytes("HTTP/1.1 201 Created\r\nX-Endless: ");
  endlessHead.rawRepeated = std::string(64 * 1024, 'x');
  Reply dropUploadAfterWelcome = welcome;
  dropUploadAfterWelcome.dropNextRequestAfterHead = true;
  // Far more than the sockets between the two ends can hold, so the upload is still going
  // when the server resets the connection.
  const std::string largeEvent = R"({"filler":")" + std::string(std::size_t{32} << 20, 'f') + R"("})";

  const std::string bigHeader =
      "HTTP/1.1 201 Created\r\nX-Filler: " + std::string(2 << 20, 'x') + "\r\nContent-Length: 2\r\n\r\n{}";

  std::vector<Case> cases = {
      {"refused port", Step::Login, {}, loginFails("connect 127.0.0.1:{port}: connection refused"), 0,
       1, {}, Peer::Nobody},
      {"reset after the request", Step::Event, {reset}, eventFails("read: connection reset by peer")},
      {"closed before the headers", Step::Login, {closeBeforeHeaders},
       loginFails("server closed the connection before answering")},
      {"garbage status line", Step::Event, {Reply::rawBytes("garbage\r\n\r\n")},
       eventFails(R"(malformed HTTP response "garbage")")},
      {"status code not a number", Step::Event,
       {Reply::rawBytes("HTTP/1.1 2O1 Created\r\nContent-Length: 2\r\n\r\n{}")},
       eventFails(R"(malformed HTTP response "HTTP/1.1 2O1 Created")")},
      {"2 MB header line", Step::Event, {Reply::rawBytes(bigHeader)},
       eventFails("server response headers exceeded 1048576 bytes; aborted")},
      {"body cut short, Content-Length", Step::Event,
       {cutAfter(Reply::text(201, R"({"id":"42","success":1})", "application/json"), 9)},
       answerUnreadable("unexpected EOF")},
      // An empty body would read as "EOF"; one that the framing promised and never came is cut.
      {"headers then close, Content-Length", Step::Event,
       {cutAfter(Reply::text(201, R"({"id":"42"})", "application/json"), 0)}, answerUnreadable("unexpected EOF")},
      {"body cut short, chunked", Step::Event, {chunkedCut}, answerUnreadable("unexpected EOF")},
      {"body cut short, gzip", Step::Event, {gzipCut}, answerUnreadable("unexpected EOF")},
      {"invalid gzip", Step::Event,
       {Reply::text(201, R"({"id":"42"})", "application/json").header("Content-Encoding", "gzip")},
       answerUnreadable("gzip: invalid header")},
      {"body stalls past the time limit", Step::Event, {stalledBody}, answerUnreadable(kBodyTimeout)},
      // The attempt that timed out is retried on a new connection and the run succeeds.
      {"headers never arrive, then a retry", Step::Event, {neverAnswer},
       {requestFailedLine(events, exchangeFailure(events, kHeaderTimeout))}, 2, 0, {"-retry", "1", "-q=false"},
       Peer::Plain, nullptr, "42\n"},
      // The method changes to GET on a 302; the failure still names the first request's.
      {"redirect to ftp", Step::Event, {Reply::redirect(302, "ftp://127.0.0.1/files/x")},
       oneFailedAttempt("failed to create event", events, R"(unsupported protocol scheme "ftp")",
                        "ftp://127.0.0.1/files/x"),
       1, 1, {"-retry", "2"}},
      {"plain server behind an https URL", Step::Login, {}, loginFails("tls: handshake failed: *"), 0, 1, {},
       Peer::Plain, "https"},
      {"TLS server behind an http URL", Step::Event, {}, eventFails("*"), 0, 1, {}, Peer::Tls, "http"},
      // The event went out on the connection kept from the login and the server hung up without
      // answering: it may have stored the event, so the attempt fails and nothing is resent.
      {.name = "event written, then the connection closed", .step = Step::Login,
       .replies = {welcome, closeBeforeHeaders}, .lines = eventFails("server closed the connection before answering"),
       .requests = 2, .events = 1},
      {.name = "event written, then the connection reset", .step = Step::Login, .replies = {welcome, reset},
       .lines = eventFails("read: connection reset by peer"), .requests = 2, .events = 1},
      // Only the retry rule sends it again: once per attempt.
      {.name = "event written and dropped in every attempt", .step = Step::Login,
       .replies = {welcome, closeBeforeHeaders, reset, closeBeforeHeaders},
       .lines = {requestFailedLine(events, exchangeFailure(events, "server closed the connection before answering")),
                 requestFailedLine(events, exchangeFailure(events, "read: connection reset by peer")),
                 requestFailedLine(events, exchangeFailure(events, "server closed the connection before answering")),
                 failedLine("failed to create event",
                            givingUp(events, 3, exchangeFailure(events, "server closed the connection before answering")))},
       .requests = 4, .extraArgs = {"-retry", "2"}, .events = 3},
      // A connection that the server closed while it lay idle is replaced before anything is sent.
      {.name = "idle connection closed after the login", .step = Step::Login, .replies = {cutAfter(welcome, 0)},
       .lines = {}, .requests = 2, .exitCode = 0, .extraArgs = {"-q=false"}, .out = "42\n", .events = 1},
      // The parser checks the port for digits only: wrapped to 16 bits, it would be the server's.
      {.name = "port above 65535", .step = Step::Login, .replies = {},
       .lines = {requestFailedLine(login, exchangeFailure(login, "invalid port \"{port}\"")),
                 requestFailedLine(login, exchangeFailure(login, "invalid port \"{port}\"")),
                 failedLine("failed to login", givingUp(login, 2, exchangeFailure(login, "invalid port \"{port}\"")))},
       .requests = 0, .extraArgs = {"-retry", "1"}, .portOffset = 65536},
      // The event answer is an id and a flag: a megabyte of it is decoded, and no more.
      {.name = "answer of exactly 1 MiB", .step = Step::Event, .replies = {oneMebibyteAnswer}, .lines = {},
       .exitCode = 0, .extraArgs = {"-q=false"}, .out = "42\n"},
      {.name = "answer one byte over 1 MiB", .step = Step::Event, .replies = {overOneMebibyteAnswer},
       .lines = answerUnreadable("answer too large: more than 1048576 bytes")},
      {.name = "gzip answer that inflates to 16 MiB", .step = Step::Event, .replies = {gzipBomb},
       .lines = answerUnreadable("answer too large: more than 1048576 bytes")},
      // A name in the Common Name alone does not make a certificate valid for the host: a wrong
      // host, retried, and nothing is written.
      {.name = "certificate naming the host only in its Common Name", .step = Step::Login, .replies = {},
       .lines = {requestFailedLine(login, exchangeFailure(login, commonNameOnly)),
                 requestFailedLine(login, exchangeFailure(login, commonNameOnly)),
                 failedLine("failed to login", givingUp(login, 2, exchangeFailure(login, commonNameOnly)))},
       .requests = 0, .extraArgs = {"-retry", "1"}, .peer = Peer::TlsCommonNameOnly},
      // Lines that end in a bare LF are lines; a bare CR is not a line end.
      {.name = "answer with bare LF line ends", .step = Step::Event,
       .replies = {Reply::rawBytes("HTTP/1.1 201 Created\nContent-Type: application/json\nContent-Length: 23\n\n"
                                   R"({"id":"42","success":1})")},
       .lines = {}, .exitCode = 0, .extraArgs = {"-q=false"}, .out = "42\n"},
      {.name = "answer with a bare CR line end", .step = Step::Event,
       .replies = {Reply::rawBytes("HTTP/1.1 201 Created\rContent-Length: 23\r\n\r\n"
                                   R"({"id":"42","success":1})")},
       .lines = eventFails("malformed HTTP response *")},
      // What a server writes cannot steer the retry rule: a malformed answer is retried whatever
      // phrases it holds.
      {.name = "status line holding the untrusted-issuer phrase", .step = Step::Event,
       .replies = {Reply::rawBytes("x509: certificate signed by unknown authority\r\n\r\n")},
       .lines = retriedOnce(R"(malformed HTTP response "x509: certificate signed by unknown authority")"),
       .requests = 2, .exitCode = 0, .extraArgs = {"-retry", "1"}},
      {.name = "status line holding the unsupported-scheme phrase", .step = Step::Event,
       .replies = {Reply::rawBytes("HTTP/1.1 unsupported protocol scheme \"ftp\"\r\n\r\n")},
       .lines = retriedOnce(R"(malformed HTTP response "HTTP/1.1 unsupported protocol scheme \"ftp\"")"),
       .requests = 2, .exitCode = 0, .extraArgs = {"-retry", "1"}},
      // A 303 to the login form's answer: the GET carries the first request's fields, Content-Type
      // included, and no body.
      {.name = "login redirected with 303", .step = Step::Login,
       .replies = {Reply::redirect(303, "/zarn/quillo/login")}, .lines = {}, .requests = 3, .exitCode = 0,
       .events = 1, .inspect = [](const std::vector<testsupport::RecordedRequest>& requests) {
         ASSERT_GE(requests.size(), 2u);
         EXPECT_EQ(requests[1].method, "GET");
         EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
         EXPECT_FALSE(requests[1].has("Content-Length"));
         EXPECT_EQ(requests[1].body, "");
       }},
      // A 500 is an answer, not a failed exchange: retried after 1 s without an error line.
      {"500 then 201", Step::Event, {Reply::text(500, "oops")}, {}, 2, 0, {"-retry", "1", "-q=false"},
       Peer::Plain, nullptr, "42\n"},

      // -- Request targets after redirects, gzip members, endless heads, uploads dropped midway.
      // The Location's raw bytes and blanks are escaped in the request line; a valid query goes
      // as written.
      {.name = "Locations with raw bytes and with an unusual valid query", .step = Step::Event,
       .replies = {Reply::redirect(307, "/zarn/hop/\x80\xff?q=\x80 x HTTP/1.0&y"),
                   Reply::redirect(307, "/zarn/hop?a=1&b=%zz&c=/?:@!$'()*+,;=")},
       .lines = {}, .requests = 3, .exitCode = 0, .extraArgs = {"-q=false"}, .out = "42\n", .events = 1,
       .inspect = [](const std::vector<testsupport::RecordedRequest>& requests) {
         ASSERT_EQ(requests.size(), 3u);
         EXPECT_EQ(requests[1].target, "/zarn/hop/%80%FF?q=%80%20x%20HTTP/1.0&y");
         EXPECT_EQ(requests[1].method, "POST");
         EXPECT_EQ(requests[2].target, "/zarn/hop?a=1&b=%zz&c=/?:@!$'()*+,;=");
       }},
      {.name = "gzip answer in two members", .step = Step::Event, .replies = {twoMembers}, .lines = {},
       .exitCode = 0, .extraArgs = {"-q=false"}, .out = "42\n"},
      {.name = "gzip answer with bytes after its member", .step = Step::Event, .replies = {bytesAfterMember},
       .lines = answerUnreadable("gzip: invalid header")},
      // The head's limit ends the attempt once passed, long before the time limit would.
      {.name = "header line that never ends", .step = Step::Event, .replies = {endlessHead},
       .lines = eventFails("server response headers exceeded 1048576 bytes; aborted")},
      // The event goes out on the connection kept from the login, and the server resets it once
      // the head has arrived: bytes of it were written, so it is never sent again within the
      // attempt, only by the retry rule.
      {.name = "event dropped during its upload on the login's connection", .step = Step::Login,
       .replies = {dropUploadAfterWelcome}, .lines = eventFails("write: *"), .requests = 2, .events = 1,
       .event = largeEvent},
      {.name = "event dropped during its upload, then retried", .step = Step::Login,
       .replies = {dropUploadAfterWelcome},
       .lines = {requestFailedLine(events, exchangeFailure(events, "write: *"))}, .requests = 3, .exitCode = 0,
       .extraArgs = {"-retry", "1", "-q=false"}, .out = "42\n", .events = 2, .event = largeEvent},
  };
  for (Case& c : boundedToTheLastByte()) cases.push_back(std::move(c));

  const testsupport::PrivateCa pki = testsupport::makePrivateCa();
  testsupport::TempDir trustDir;
  const std::string caFile = trustDir.write("ca.pem", pki.ca.certificatePem);

  // Every case has a server (and a run) of its own; the runs go side by side, so the file
  // takes about as long as its slowest case.
  struct Running {
    std::unique_ptr<TestServer> server;
    std::string base;
    std::string port;
    testsupport::ProcessResult result;
  };
  std::vector<Running> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Running& run = runs[i];
    std::uint16_t port = 0;
    if (c.peer == Peer::Nobody) {
      port = e2e::closedPort();
      ASSERT_NE(port, 0);
      run.base = std::string("http://127.0.0.1:") + std::to_string(port) + "/zarn";
    } else {
      if (c.peer == Peer::Tls) {
        run.server = std::make_unique<TestServer>(testsupport::localhostCertificate(), acceptEverything);
      } else if (c.peer == Peer::TlsCommonNameOnly) {
        run.server = std::make_unique<TestServer>(testsupport::commonNameOnlyCertificate(pki.ca), acceptEverything);
      } else {
        run.server = std::make_unique<TestServer>(acceptEverything);
      }
      for (const Reply& reply : c.replies) run.server->enqueue(reply);
      port = run.server->port();
      run.base = c.peer == Peer::TlsCommonNameOnly ? run.server->localhostUrl("/zarn") : run.server->url("/zarn");
      if (c.scheme != nullptr) run.base = c.scheme + run.base.substr(run.base.find(':'));
      if (c.portOffset != 0) {
        const std::string from = ":" + std::to_string(port) + "/";
        const std::uint32_t shifted = port + c.portOffset;
        run.base.replace(run.base.find(from), from.size(), ":" + std::to_string(shifted) + "/");
        run.port = std::to_string(shifted);
      }
    }
    if (run.port.empty()) run.port = std::to_string(port);
  }
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> args = {"-s", runs[i].base};
      if (cases[i].step == Step::Login) {
        args.insert(args.end(), {"-p", "secret"});
      } else {
        args.insert(args.end(), {"-t", "x", "-path", "/bin/echo"});
      }
      args.insert(args.end(), cases[i].extraArgs.begin(), cases[i].extraArgs.end());
      // The private CA is the only trusted root.
      testsupport::ProcessOptions options = e2e::toolOptions(
          std::move(args), StdinMode::Bytes, cases[i].event, {{"SSL_CERT_FILE", caFile}, {"SSL_CERT_DIR", trustDir.path()}});
      options.measurePeakMemory = true;
      runs[i].result = testsupport::runProcess(QUILLO_BINARY, options);
    });
  }
  for (std::jthread& t : threads) t.join();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Running& run = runs[i];
    const testsupport::ProcessResult& r = run.result;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.substr(0, 4000);
    EXPECT_EQ(r.out, c.out);
    // The sanitizer's shadow memory counts in the resident set.
    if (!builtWithAddressSanitizer()) {
      EXPECT_LE(r.peakMemoryKiB, kPeakMemoryBoundKiB + 2 * c.event.size() / 1024);
    }
    std::vector<std::string> expected = c.lines;
    for (std::string& line : expected) {
      replaceAll(line, "{base}", run.base);
      replaceAll(line, "{port}", run.port);
    }
    const std::vector<std::string> lines = e2e::logLines(r.err);
    EXPECT_TRUE(linesMatch(expected, lines)) << "expected:\n"
                                             << testing::PrintToString(expected) << "\nwritten:\n"
                                             << r.err;
    const std::size_t delivered = run.server ? e2e::eventPosts(*run.server) : 0;
    if (run.server) {
      EXPECT_EQ(run.server->requestCount(), c.requests);
      EXPECT_EQ(delivered, c.events.value_or(c.step == Step::Event ? c.requests : 0));
      if (c.inspect) c.inspect(run.server->requests());
    }
    std::printf("%-60s %zu event(s) delivered, peak memory %zu KiB\n", c.name, delivered, r.peakMemoryKiB);
  }
}

// Takes one request of any size without holding it: it keeps the length of the token in the
// "Authorization" field, counts the bytes, and answers 201 once the body has arrived. Gives up
// waiting for a connection when stopped.
class TokenSink {
 public:
  TokenSink() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TokenSink() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Call after the client has ended.
  std::size_t bytesReceived() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return bytes_;
  }
  std::optional<std::size_t> tokenLength() {
    bytesReceived();
    return tokenLength_;
  }
  bool tokenIsAllA() {
    bytesReceived();
    return tokenIsAllA_;
  }

 private:
  void serve() {
    int fd = -1;
    while (!stopping_ && fd < 0) {
      pollfd ready{listenFd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 1) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    static constexpr std::string_view kAuthorization = "Authorization: Token ";
    std::vector<char> buffer(1 << 20);
    std::string lineStart;  // the first bytes of the current line
    std::size_t lineLength = 0;
    bool inHeader = true;
    bool authorizationLine = false;
    std::size_t bodyWanted = 0;
    std::size_t bodyHave = 0;
    while (!stopping_) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      bytes_ += static_cast<std::size_t>(n);
      std::string_view data(buffer.data(), static_cast<std::size_t>(n));
      while (inHeader && !data.empty()) {
        const std::size_t end = data.find('\n');
        const std::string_view piece = data.substr(0, end);
        if (lineStart.size() < 64) lineStart += piece.substr(0, 64 - lineStart.size());
        if (lineLength < kAuthorization.size() && lineStart.size() >= kAuthorization.size()) {
          authorizationLine = lineStart.compare(0, kAuthorization.size(), kAuthorization) == 0;
        }
        if (authorizationLine) {
          const std::size_t skip = lineLength < kAuthorization.size() ? kAuthorization.size() - lineLength : 0;
          if (skip < piece.size()) {
            const std::string_view tokenPart = piece.substr(skip);
            const std::size_t others = static_cast<std::size_t>(std::count_if(
                tokenPart.begin(), tokenPart.end(), [](char c) { return c != 'a' && c != '\r'; }));
            if (others > 0) tokenIsAllA_ = false;
          }
        }
        lineLength += piece.size();
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
        if (authorizationLine) tokenLength_ = lineLength - kAuthorization.size() - 1;  // without the CR
        if (lineStart == "\r") inHeader = false;
        static constexpr std::string_view kLength = "Content-Length: ";
        if (lineStart.compare(0, kLength.size(), kLength) == 0) {
          bodyWanted = std::stoul(lineStart.substr(kLength.size()));
        }
        lineStart.clear();
        lineLength = 0;
        authorizationLine = false;
      }
      if (!inHeader) {
        bodyHave += data.size();
        if (bodyHave >= bodyWanted) {
          const std::string_view answer =
              "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
              "Connection: close\r\n\r\n{\"id\":\"big\"}";
          ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          break;
        }
      }
    }
    ::close(fd);
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::size_t bytes_ = 0;
  std::optional<std::size_t> tokenLength_;
  bool tokenIsAllA_ = true;
};

// Runs the tool with its address space limited to `limitBytes`, through the shell's ulimit,
// the event on standard input through a pipe or from a regular file.
testsupport::ProcessResult runLimited(std::size_t limitBytes, std::vector<std::string> args,
                                      std::string event = "{}", StdinMode stdinMode = StdinMode::Bytes) {
  std::vector<std::string> shellArgs = {
      "-c", "ulimit -v " + std::to_string(limitBytes / 1024) + " && exec \"$0\" \"$@\"", QUILLO_BINARY};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return testsupport::runProcess("/bin/sh", e2e::toolOptions(std::move(shellArgs), stdinMode, std::move(event)));
}

// The token script's output goes whole into the header: nothing in the header path limits it,
// so a 16 MiB token is sent, and the run's peak memory stays within a few copies of it (the
// size keeps the send far inside the attempt's time limit on a loaded machine). With too
// little memory to hold a 100 MB one at all the run fails cleanly, before any request.
TEST(FaultsE2E, LargeTokenIsSentWholeWithBoundedMemory) {
  if (builtWithAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory counts in the peak and the limits";
  constexpr std::size_t kSentTokenBytes = std::size_t{16} << 20;
  constexpr std::size_t kTokenBytes = 100'000'000;
  testsupport::TempDir dir;
  const auto tokenScript = [&dir](const std::string& name, std::size_t bytes) {
    return dir.write(name,
                     "#!/bin/sh\n"
                     "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' a\n"
                     "echo\n",
                     true);
  };
  {
    TokenSink sink;
    testsupport::ProcessOptions options = e2e::toolOptions(
        {"-s", sink.url("/zarn"), "-t", "x", "-path", tokenScript("sent.sh", kSentTokenBytes), "-q=false"},
        StdinMode::Bytes, "{}");
    options.measurePeakMemory = true;
    const auto r = testsupport::runProcess(QUILLO_BINARY, options);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "big\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sink.tokenLength(), kSentTokenBytes);  // the line feed removed, nothing else
    EXPECT_TRUE(sink.tokenIsAllA());
    EXPECT_LE(r.peakMemoryKiB, kPeakMemoryBoundKiB + 4 * kSentTokenBytes / 1024);
  }
  const std::string script = tokenScript("token.sh", kTokenBytes);
  // Too little room to hold the output while it grows, whatever pieces the pipe delivers it
  // in. Held in steps that followed the first pieces (48 KiB, then 4 KiB), it once just fitted,
  // with no room to spare, and the run failed later without saying where.
  const std::string oddPieces =
      dir.write("odd.sh",
                "#!/bin/sh\n"
                "head -c 49152 /dev/zero | tr '\\000' a\n"
                "sleep 0.3\n"
                "head -c 4096 /dev/zero | tr '\\000' a\n"
                "sleep 0.3\n"
                "head -c " + std::to_string(kTokenBytes - 49152 - 4096) + " /dev/zero | tr '\\000' a\n"
                "echo\n",
                true);
  for (const std::string& tooLarge : {script, oddPieces}) {
    SCOPED_TRACE(tooLarge);
    TokenSink sink;
    const auto r = runLimited(std::size_t{160} << 20, {"-s", sink.url("/zarn"), "-t", "x", "-path", tooLarge});
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err.substr(0, 2000);
    EXPECT_EQ(e2e::logLines(r.err),
              (std::vector<std::string>{failedLine("failed to create event",
                                                   "reading the script's output: cannot allocate memory")}));
    EXPECT_EQ(sink.bytesReceived(), 0u);
  }
}

// Running out of memory while the event is read ends the run with the fatal line and status
// 1, never an abort, wherever the event's text runs out of room: a text that doubles as it
// grows from a pipe (after a long text, and after small pieces gathered in the writer's own
// buffer), a text that outgrows the room reserved for a file, a text longer than one block of
// input gathered on its own, the members of a map put in order and their sort, and at debug
// level the record's blocks. Each limit is one at which that step is the one that fails (on a
// machine like ours: the run's own mappings take about 8 MiB), and each lies well below what
// the whole event needs, so that it always fails somewhere while the event is read.
TEST(FaultsE2E, EventLargerThanTheMemoryLeftEndsWithTheFatalLine) {
  if (builtWithAddressSanitizer()) GTEST_SKIP() << "address space limits do not suit the sanitizer's shadow memory";
  const auto text = [](std::size_t bytes, char c) { return std::string(bytes, c); };
  std::string numbers = R"({"l":[0.5)";
  for (int i = 1; i < 1'700'000; ++i) numbers += "," + std::to_string(i) + ".5";
  numbers += "]}";
  std::string descending = "{";
  for (int i = 400'000; i > 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "\"k%07d\":1", i);
    if (i != 400'000) descending += ',';
    descending += name;
  }
  descending += '}';
  const std::string longText = R"({"note":")" + text(std::size_t{17} << 20, 'n') + R"("})";
  const std::string escaped = R"({"t":")" + text(std::size_t{4} << 20, '<') + R"("})";  // written 6 times as long
  const std::string reversed =
      R"({"b":")" + text(std::size_t{8} << 20, 'x') + R"(","a":")" + text(std::size_t{8} << 20, 'y') + R"("})";
  const std::string huge = R"({"note":")" + text(std::size_t{64} << 20, 'n') + R"("})";

  struct Case {
    const char* name;
    const std::string& event;
    StdinMode stdinMode;
    std::size_t limitKiB;
    std::vector<std::string> extraArgs = {};
  };
  const Case cases[] = {
      {"a long text from a pipe, its first doubling", longText, StdinMode::Bytes, 30'000},
      {"a long text from a pipe, its last doubling", longText, StdinMode::Bytes, 45'000},
      {"a long text from a file", longText, StdinMode::File, 30'000},
      {"a text four times the limit from a pipe", huge, StdinMode::Bytes, 48 * 1024},
      {"small pieces from a pipe, flushed from the writer's buffer", numbers, StdinMode::Bytes, 30'000},
      {"small pieces from a file, more than the room reserved", numbers, StdinMode::File, 24'000},
      {"escapes outgrow the room reserved for a file", escaped, StdinMode::File, 20'000},
      {"escapes outgrow it further", escaped, StdinMode::File, 30'000},
      {"escapes from a pipe", escaped, StdinMode::Bytes, 30'000},
      {"a map put in order: its members wait in a buffer", reversed, StdinMode::File, 44'000},
      {"a map put in order, from a pipe", reversed, StdinMode::Bytes, 45'000},
      {"many members sorted, from a pipe", descending, StdinMode::Bytes, 30'000},
      {"many members sorted, from a file", descending, StdinMode::File, 40'000},
      {"the record at debug level: a long text", longText, StdinMode::Bytes, 30'000, {"-d", "2"}},
      {"the record at debug level: its blocks mapped", descending, StdinMode::Bytes, 40'000, {"-d", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(c.limitKiB) + " KiB");
    std::vector<std::string> args = {"-s", "http://127.0.0.1:9/zarn", "-t", "x", "-path", "/bin/echo"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    const auto r = runLimited(c.limitKiB * 1024, args, c.event, c.stdinMode);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::fatalText(r.err), "reading the event: cannot allocate memory") << r.err.substr(0, 2000);
  }
}

}  // namespace
