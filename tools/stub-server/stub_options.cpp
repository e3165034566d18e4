#include "stub_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace stub {
namespace {

// A whole number of digits only.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

struct ListenAddress {
  std::string host;
  std::uint16_t port;
};

// HOST:PORT with HOST an IPv4 address, an IPv6 address in brackets, "localhost" or nothing
// (the same as localhost), and PORT from 0 to 65535.
std::optional<ListenAddress> parseListen(std::string_view text) {
  std::string host;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    in_addr a4{};
    if (host.empty()) host = "localhost";
    if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  }
  if (portText.size() > 5) return std::nullopt;
  const auto port = parseCount(portText);
  if (!port || *port > 65535) return std::nullopt;
  return ListenAddress{std::move(host), static_cast<std::uint16_t>(*port)};
}

constexpr std::uint64_t kMaxDelaySeconds = 86400;

// Seconds as a decimal number ("2", "0.25", ".5"), exact to the nanosecond, at most a day.
std::optional<std::chrono::nanoseconds> parseDelay(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (!whole.empty()) {
    auto parsed = parseCount(whole);
    if (!parsed || *parsed > kMaxDelaySeconds) return std::nullopt;
    seconds = *parsed;
  }
  std::uint64_t nanos = 0;
  std::uint64_t scale = 100000000;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    nanos += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  if (seconds == kMaxDelaySeconds && nanos > 0) return std::nullopt;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

}  // namespace

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word.size() < 2 || word[0] != '-' || word == "--") {
      return Error("unexpected argument " + text::quote(word));
    }
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    std::optional<std::string_view> inlineValue;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      if (inlineValue) return Error("option takes no value: --" + std::string(name));
      cl.help = true;
      continue;
    }
    if (name == "reject-login") {
      if (inlineValue) return Error("option takes no value: --" + std::string(name));
      cl.server.rejectLogin = true;
      continue;
    }
    std::string* target = nullptr;
    std::string listen;
    std::string number;
    if (name == "listen") {
      target = &listen;
    } else if (name == "fail-first" || name == "delay") {
      target = &number;
    } else if (name == "base") {
      target = &cl.server.base;
    } else if (name == "user") {
      target = &cl.server.user;
    } else if (name == "password") {
      target = &cl.server.password;
    } else if (name == "token") {
      target = &cl.server.token;
    } else if (name == "tls-cert") {
      target = &cl.server.tlsCertFile;
    } else if (name == "tls-key") {
      target = &cl.server.tlsKeyFile;
    } else {
      return Error("unknown option: " + std::string(word.substr(0, word.find('='))));
    }
    if (inlineValue) {
      *target = std::string(*inlineValue);
    } else if (i + 1 < args.size()) {
      *target = std::string(args[++i]);
    } else {
      return Error("option needs a value: --" + std::string(name));
    }
    if (name == "listen") {
      auto address = parseListen(listen);
      if (!address) {
        return Error("invalid listen address " + text::quote(listen) +
                     ": want HOST:PORT with an IP address or localhost");
      }
      cl.server.host = address->host;
      cl.server.port = address->port;
    } else if (name == "fail-first") {
      auto count = parseCount(number);
      if (!count) return Error("invalid --fail-first value " + text::quote(number) + ": want a whole number");
      cl.server.failFirst = *count;
    } else if (name == "delay") {
      auto delay = parseDelay(number);
      if (!delay) {
        return Error("invalid --delay value " + text::quote(number) +
                     ": want seconds as a decimal number from 0 to 86400, such as 0.5");
      }
      cl.server.answerDelay = *delay;
    } else if (name == "password") {
      if (cl.server.password.empty()) return Error("the password must not be empty");
      cl.passwordGiven = true;
    } else if (name == "token") {
      if (cl.server.token.empty()) return Error("the token must not be empty");
    }
  }
  if (cl.server.tlsCertFile.empty() != cl.server.tlsKeyFile.empty()) {
    return Error("--tls-cert and --tls-key go together");
  }
  return cl;
}

std::string usageText() {
  return R"(usage: quillo-stub-server [options]

A local stand-in for the quillo event application. It accepts a form login on
<base>/quillo/login (fields username and password; a session cookie on success) and
events on <base>/quillo/events (one JSON object per request, with that session cookie
or "Authorization: Token <token>"), answers 201 {"id":"<n>","success":1}, and prints
every accepted event as one compact JSON line on standard output.

Options (one or two dashes; the value as the next word or after "="):
  --listen HOST:PORT  address to listen on (default localhost:8042). HOST is an IPv4
                      address, an IPv6 address in brackets, or localhost, which listens
                      on 127.0.0.1 and on [::1] when the machine has it. Port 0 picks a
                      free port; the addresses are printed on standard error at start.
  --base PATH         base path in front of /quillo/... (default /zarn)
  --user NAME         the user who may log in (default rask)
  --password TEXT     that user's password (default: a random one, printed on
                      standard error at start)
  --token TEXT        accept "Authorization: Token TEXT" on the event endpoint
                      (default: no token is accepted)
  --tls-cert FILE     serve HTTPS with this PEM certificate chain (needs --tls-key)
  --tls-key FILE      the PEM private key of that certificate

Rehearsals, to watch a script's retry and failure handling before production:
  --fail-first N      answer the first N event posts with 503 Service Unavailable
                      (nothing is kept), then behave normally
  --delay SECONDS     wait this long (a decimal number, such as 0.5) before every
                      answer; other connections are served meanwhile
  --reject-login      answer every login with 401
  -h, --help          show this text and exit

SIGINT or SIGTERM stops the server with exit status 0.
)";
}

}  // namespace stub
