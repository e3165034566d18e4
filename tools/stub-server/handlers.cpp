#include "handlers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/random.h"
#include "base/reader.h"
#include "base/text.h"
#include "json/decode.h"
#include "json/encode.h"

namespace quillo::stub {
namespace {

using text::equalsIgnoringCase;
using text::trimBlanks;

// Secrets are compared without an early exit on the first differing byte.
bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Decodes an application/x-www-form-urlencoded body; the first occurrence of a name wins.
std::optional<std::unordered_map<std::string, std::string>> parseForm(std::string_view body) {
  auto decode = [](std::string_view in) -> std::optional<std::string> {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%') {
        if (i + 2 >= in.size()) return std::nullopt;
        int high = text::hexValue(in[i + 1]);
        int low = text::hexValue(in[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::unordered_map<std::string, std::string> fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

// The body of a request as a stream for the JSON reader, which stops asking for bytes once the
// value is complete. The body goes out in large pieces up to `slowFrom` and one byte per read
// from there on, so that what the reader took tells whether its value ended exactly at the
// byte `slowFrom`.
class BodyReader : public Reader {
 public:
  BodyReader(std::string_view body, std::size_t slowFrom) : body_(body), slowFrom_(slowFrom) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t limit = taken_ < slowFrom_ ? slowFrom_ - taken_ : 1;
    std::size_t n = std::min<std::size_t>({size, body_.size() - taken_, limit});
    std::memcpy(buffer, body_.data() + taken_, n);
    taken_ += n;
    return n;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string_view body_;
  std::size_t slowFrom_;
  std::size_t taken_ = 0;
};

Answer refusal(int status, std::string_view message) { return Answer{status, wire::errorBody(message), {}, {}}; }

Answer created(std::uint64_t id) {
  return Answer{201, R"({"id":")" + std::to_string(id) + R"(","success":1})", {}, {}};
}

// Come back soon: the event is not taken now, and nothing of it is kept.
Answer busy() { return Answer{503, R"({"error":"service unavailable"})", "Retry-After: 1\r\n", {}}; }

// The output has failed for good: events are no longer taken.
Answer unprintable() { return refusal(503, "service unavailable: events cannot be printed"); }

}  // namespace

Handlers::Handlers(const ServerOptions& options, EventSink sink)
    : options_(options),
      sink_(std::move(sink)),
      loginPath_(options.base + "/quillo/login"),
      eventsPath_(options.base + "/quillo/events"),
      failuresLeft_(options.failFirst),
      idempotencyKeys_(options.maxIdempotencyKeys) {}

Answer Handlers::handle(const wire::Request& request, std::string_view body, Printed printed) {
  const std::string& path = request.path;
  if (path != loginPath_ && path != eventsPath_) return Answer{404, R"({"error":"not found"})", {}};
  if (request.method != "POST") return Answer{405, R"({"error":"method not allowed"})", "Allow: POST\r\n"};
  if (path == loginPath_) return login(body);
  return event(request, body, std::move(printed));
}

Answer Handlers::login(std::string_view body) {
  auto form = parseForm(body);
  if (!form) return refusal(400, "malformed form body");
  auto user = form->find("username");
  auto password = form->find("password");
  if (options_.rejectLogin || user == form->end() || password == form->end() ||
      user->second != options_.user || !sameSecret(password->second, options_.password)) {
    return Answer{401, R"({"error":"invalid username or password"})", {}};
  }
  std::string session = random::hex(16, random::WithoutRandomness::Abort);
  if (sessions_.size() >= options_.maxSessions && !sessionOrder_.empty()) {
    sessions_.erase(sessionOrder_.front());
    sessionOrder_.pop_front();
  }
  sessions_.insert(session);
  sessionOrder_.push_back(session);
  return Answer{200, R"({"success":1})", "Set-Cookie: session=" + session + "; Path=/; HttpOnly\r\n"};
}

std::string_view Handlers::credential(const wire::Request& request) const {
  if (!options_.token.empty() && request.authorization) {
    std::string_view value = *request.authorization;
    if (value.size() > 6 && equalsIgnoringCase(value.substr(0, 5), "Token") && value[5] == ' ') {
      if (sameSecret(trimBlanks(value.substr(6)), options_.token)) return "token";
    }
  }
  for (std::string_view header : request.cookies) {
    while (!header.empty()) {
      std::size_t semicolon = header.find(';');
      std::string_view pair = trimBlanks(header.substr(0, semicolon));
      header = semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != "session") continue;
      std::string_view value = trimBlanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // Every session is the one user's.
      if (sessions_.count(std::string(value)) != 0) return "user";
    }
  }
  return {};
}

Answer Handlers::event(const wire::Request& request, std::string_view body, Printed printed) {
  // A rehearsal of an unavailable application: the post is not looked at, nothing is kept.
  if (failuresLeft_ > 0) {
    --failuresLeft_;
    return refusal(503, "service unavailable");
  }
  const std::string_view who = credential(request);
  if (who.empty()) return refusal(401, "authentication required");
  // A repeated key gets the first event's answer; nothing is printed or counted again. The
  // event of a key still being printed is neither accepted nor refused yet.
  std::optional<IdempotencyKeys::Digest> key;
  if (!request.idempotencyKey.empty()) {
    key = IdempotencyKeys::digest(who, request.idempotencyKey);
    if (auto id = idempotencyKeys_.find(*key)) return created(*id);
    if (idempotencyKeys_.held(*key)) return busy();
  }
  // An object ends in "}": the body is one object when the reader's value ends at the last
  // byte that is not JSON whitespace, and that byte is "}".
  std::size_t last = body.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) last = 0;
  BodyReader reader(body, last);
  auto event = json::decodeEvent(reader);
  if (!event) return refusal(400, event.error().text);
  if (!event.value()) return refusal(400, "the event must be a JSON object, not null");
  if (last >= body.size() || body[last] != '}' || reader.taken() != last + 1) {
    return refusal(400, "unexpected data after the JSON object");
  }
  auto line = json::encode(event.value());
  if (!line) return refusal(400, line.error().text);
  if (sink_.broken()) return unprintable();
  // Nobody reads the events fast enough: the client is asked to come back, nothing is counted.
  const std::optional<Ticket> ticket = sink_.offer(std::move(line).value(), std::move(printed));
  if (!ticket) return sink_.broken() ? unprintable() : busy();
  if (key) idempotencyKeys_.hold(*key);
  printing_.emplace(*ticket, key);
  if (options_.onStep) options_.onStep(Step::eventHandedOver);
  Answer answer;
  answer.printing = ticket;
  return answer;
}

Answer Handlers::settle(Ticket ticket, bool written) {
  auto it = printing_.find(ticket);
  if (it == printing_.end()) return busy();
  const std::optional<IdempotencyKeys::Digest> key = it->second;
  printing_.erase(it);
  if (!written) {
    if (key) idempotencyKeys_.release(*key);
    return unprintable();
  }
  const std::uint64_t id = nextEventId_++;
  if (key) idempotencyKeys_.remember(*key, id);
  return created(id);
}

std::optional<Answer> Handlers::withdraw(Ticket ticket) {
  auto it = printing_.find(ticket);
  if (it == printing_.end() || !sink_.withdraw(ticket)) return std::nullopt;
  if (it->second) idempotencyKeys_.release(*it->second);
  printing_.erase(it);
  return busy();
}

}  // namespace quillo::stub
