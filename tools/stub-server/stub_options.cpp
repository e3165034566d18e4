/*
 * Parses the command line and writes the usage text and the manual page's options, all driven by
 * one table. parseCommandLine hands the scanner a reduced view of the table, then uses the index
 * in each match to call that entry's apply function, which checks the value and stores it in a
 * CommandLine. The first refused value ends the parse; a scan fault, a stray word and the pairing
 * of the TLS files are looked at only afterwards. usageText and manualOptions walk the same
 * entries and end with the same limits text, so a new entry reaches parser and both texts at once.
 */
#include "stub_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/integer.h"
#include "base/text.h"
#include "cmdline/scan.h"

namespace quillo::stub {
namespace {

// A whole number of at most 18 decimal digits, nothing else.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  // Eighteen digits make at most 999,999,999,999,999,999, which is below INT64_MAX, so length
  // alone rules out overflow. Leading zeros count towards the length.
  if (text.size() > 18) return std::nullopt;
  const Result<std::int64_t> n = text::parseInteger(text, {}, 0, INT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<std::uint64_t>(n.value());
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
    // The bracket must be followed at once by a colon, so "[::1]" and "[::1]8042" are refused. In
    // "[::1]:8042" close is 4: the host is the three characters from 1, "::1", and the port text
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
  } else {
    // The last colon splits, so an IPv6 address without brackets such as "::1:8042" gives the host
    // "::1", which the IPv4 check below refuses.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    in_addr a4{};
    if (host.empty()) host = "localhost";
    if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  }
  // Five characters are enough for 65535; "008042" is refused for its length. The range check
  // after it is what lets the cast to 16 bits keep the value.
  if (portText.size() > 5) return std::nullopt;
  const auto port = parseCount(portText);
  if (!port || *port > 65535) return std::nullopt;
  return ListenAddress{std::move(host), static_cast<std::uint16_t>(*port)};
}

// A day is 86,400,000,000,000 nanoseconds, far within 64 bits, so the sum in parseSeconds cannot
// overflow.
constexpr std::uint64_t kMaxSeconds = 86400;

// What the server's resident memory stays below with the default limits: the buffered requests,
// the queue of events to print, the remembered sessions and keys, a thousand connections and
// the program itself. The stand-in's tests hold it to this figure.
constexpr std::size_t kMemoryBoundMiB = 96;
// The same over HTTPS, where each connection holds TLS state besides: about 40 KiB once its
// handshake is done (most of it the stream's two record buffers) and about 100 KiB while the
// handshake waits for the client, so a thousand stalled handshakes alone take about 100 MiB
// (measured: 1,500 stalled ClientHellos and 300 handshakes holding partial heads peaked at
// 125 MiB).
constexpr std::size_t kTlsMemoryBoundMiB = 180;

// Seconds as a decimal number ("2", "0.25", ".5"), exact to the nanosecond, at most a day.
std::optional<std::chrono::nanoseconds> parseSeconds(std::string_view text) {
  const std::size_t point = text.find('.');
  // Without a point, find() gives npos and the whole text becomes the seconds.
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // Either side of the point may be missing, as in "2." or ".5", but not both: "" and "." are
  // refused.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (!whole.empty()) {
    auto parsed = parseCount(whole);
    if (!parsed || *parsed > kMaxSeconds) return std::nullopt;
    seconds = *parsed;
  }
  std::uint64_t nanos = 0;
  // The worth of the next digit in nanoseconds, starting at a tenth of a second: "0.25" adds 2 *
  // 100,000,000 and 5 * 10,000,000, which is 250,000,000. After nine digits the scale is 0, so
  // further digits are still checked but add nothing.
  std::uint64_t scale = 100000000;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    nanos += static_cast<std::uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  // The whole part alone may reach the limit, so "86400.0" passes and "86400.5" does not.
  if (seconds == kMaxSeconds && nanos > 0) return std::nullopt;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

Status setListen(CommandLine& cl, std::string_view value) {
  auto address = parseListen(value);
  if (!address) {
    return Error(ErrorKind::Syntax,
                 "invalid listen address " + text::quote(value) + ": want HOST:PORT with an IP address or localhost");
  }
  // Host and port are stored only once the entire value has parsed, so a refused one changes
  // neither.
  cl.server.host = address->host;
  cl.server.port = address->port;
  return {};
}

// An empty value is an error only when the caller supplies a text for it, as the password and the
// token do; the other fields take it as it is.
Status setText(std::string& field, std::string_view value, std::string_view emptyError = {}) {
  if (value.empty() && !emptyError.empty()) return Error(ErrorKind::Syntax, std::string(emptyError));
  field = std::string(value);
  return {};
}

// A timeout: more than zero seconds.
Status setTimeout(std::chrono::nanoseconds& field, std::string_view option, std::string_view value) {
  auto seconds = parseSeconds(value);
  // A fraction finer than a nanosecond, such as "0.0000000001", parses as zero and is refused here
  // too.
  if (!seconds || seconds->count() == 0) {
    return Error(ErrorKind::Syntax, "invalid --" + std::string(option) + " value " + text::quote(value) +
                 ": want seconds as a decimal number above 0 and at most 86400, such as 0.5");
  }
  field = *seconds;
  return {};
}

// One option: how it is spelt, what it takes, what it does (for the usage text and the manual
// page alike) and what it sets. `value` is empty for a switch.
struct Option {
  // Written without dashes; spelling() and the manual page add them.
  const char* name;
  char shortName;  // 0: none
  // The placeholder shown in the help. It must not be null: an empty text is what marks a switch,
  // and the scan table, the error texts and both help texts look at its first character.
  const char* value;
  const char* help;
  // A plain function pointer, so the lambdas in the table cannot capture anything; what they set
  // goes through the CommandLine.
  Status (*apply)(CommandLine&, std::string_view);
};

using namespace std::string_view_literals;

constexpr std::string_view kRehearsals =
    "Rehearsals, to watch how a script handles retries and failures before it meets a production server:";

// Every option, one entry each, in the order of the usage text: a table of data, long because
// the options are many, with nothing in it to split.
const std::vector<Option>& table() {
  // Built on the first call and kept until the process ends, so the references handed out stay
  // valid. The position of an entry matters twice: matches refer to it by index, and the help
  // texts follow it.
  static const std::vector<Option> options = {
      {"listen", 0, "HOST:PORT",
       "Address to listen on (default localhost:8042, the tool's default server address). HOST is an IPv4 "
       "address, an IPv6 address in brackets, or localhost, which listens on 127.0.0.1 and on [::1] when the "
       "machine has it. Port 0 picks a free port; the addresses are printed on standard error at start.",
       [](CommandLine& cl, std::string_view v) { return setListen(cl, v); }},
      {"base", 0, "PATH", "Base path in front of /quillo/ (default /zarn).",
       [](CommandLine& cl, std::string_view v) { return setText(cl.server.base, v); }},
      {"user", 0, "NAME", "The user who may log in (default rask).",
       [](CommandLine& cl, std::string_view v) { return setText(cl.server.user, v); }},
      {"password", 0, "TEXT",
       "That user's password; it must not be empty (default: a random one, printed on standard error at "
       "start).",
       [](CommandLine& cl, std::string_view v) {
         // Keeps main from making up a random password and printing it. Setting it before the
         // check does no harm, because a refused value ends the parse and this CommandLine is
         // dropped.
         cl.passwordGiven = true;
         return setText(cl.server.password, v, "the password must not be empty");
       }},
      {"token", 0, "TEXT",
       "Accept \"Authorization: Token TEXT\" on the event endpoint; it must not be empty (default: no token "
       "is accepted).",
       [](CommandLine& cl, std::string_view v) {
         return setText(cl.server.token, v, "the token must not be empty");
       }},
      {"tls-cert", 0, "FILE", "Serve HTTPS with this PEM certificate chain (needs --tls-key).",
       [](CommandLine& cl, std::string_view v) { return setText(cl.server.tlsCertFile, v); }},
      {"tls-key", 0, "FILE", "The PEM private key of that certificate.",
       [](CommandLine& cl, std::string_view v) { return setText(cl.server.tlsKeyFile, v); }},
      {"head-timeout", 0, "SECONDS",
       "A new connection must finish its TLS handshake and its first request head within this time, slow "
       "drips included; a later request's head must arrive whole within it of its first byte (default 2). "
       "A body must then arrive within this time plus one second per MiB. Otherwise the connection is "
       "closed.",
       [](CommandLine& cl, std::string_view v) { return setTimeout(cl.server.headTimeout, "head-timeout", v); }},
      {"idle-timeout", 0, "SECONDS",
       "A kept-alive connection that has sent nothing of a next request this long after its last answer is "
       "closed (default 5).",
       [](CommandLine& cl, std::string_view v) { return setTimeout(cl.server.idleTimeout, "idle-timeout", v); }},
      {"max-connections", 0, "N",
       "Serve at most N connections at once (default 1024, and fewer when the limit on open files is "
       "lower); further ones wait in the listening queue until one ends.",
       [](CommandLine& cl, std::string_view v) -> Status {
         auto n = parseCount(v);
         // Zero is refused because Serving resumes accepting only while fewer connections are
         // active than the cap, which can never hold for a cap of zero.
         if (!n || *n == 0 || *n > 1000000) {
           return Error(ErrorKind::Syntax,
                        "invalid --max-connections value " + text::quote(v) + ": want a whole number from 1 to 1000000");
         }
         cl.server.maxConnections = *n;
         return {};
       }},
      {"fail-first", 0, "N",
       "Answer the first N event posts with 503 Service Unavailable, without looking at them and without "
       "keeping anything, then behave normally. Logins do not count. With -retry N or more, the tool gets "
       "the event through on its last attempt.",
       [](CommandLine& cl, std::string_view v) -> Status {
         auto count = parseCount(v);
         // Zero is allowed here, unlike for --max-connections, and the only upper limit is
         // parseCount's own.
         if (!count) {
           return Error(ErrorKind::Syntax, "invalid --fail-first value " + text::quote(v) + ": want a whole number");
         }
         cl.server.failFirst = *count;
         return {};
       }},
      {"delay", 0, "SECONDS",
       "Wait this long before every answer, a decimal number from 0 to 86400 such as 0.5; other connections "
       "are served meanwhile. A delay of 5 or more lets the tool's 5-second limit per attempt run out.",
       [](CommandLine& cl, std::string_view v) -> Status {
         // parseSeconds is called directly instead of through setTimeout, since a delay of zero is
         // a valid wish: no waiting.
         auto delay = parseSeconds(v);
         if (!delay) {
           return Error(ErrorKind::Syntax, "invalid --delay value " + text::quote(v) +
                        ": want seconds as a decimal number from 0 to 86400, such as 0.5");
         }
         cl.server.answerDelay = *delay;
         return {};
       }},
      {"reject-login", 0, "", "Answer every login with 401, so that the tool's run ends with \"failed to login\".",
       [](CommandLine& cl, std::string_view) -> Status {
         cl.server.rejectLogin = true;
         return {};
       }},
      {"help", 'h', "", "Print the usage text on standard output and exit.",
       [](CommandLine& cl, std::string_view) -> Status {
         // Only noted here. main acts on it after the parse has succeeded, so an error elsewhere
         // on the command line is reported instead of the help.
         cl.help = true;
         return {};
       }},
      {"version", 0, "", "Print the release number on standard output and exit.",
       [](CommandLine& cl, std::string_view) -> Status {
         cl.version = true;
         return {};
       }},
  };
  return options;
}

// Marks the entry that the rehearsal heading is printed in front of, so renaming or moving that
// option affects the heading in both texts. The string_view literal makes this a comparison of
// characters rather than of pointers.
bool isRehearsal(const Option& o) { return o.name == "fail-first"sv; }

// Gives "-h, --help" for a switch with a short name and "--listen HOST:PORT" for an option with a
// value.
std::string spelling(const Option& o) {
  std::string s = o.shortName != 0 ? std::string("-") + o.shortName + ", --" : "--";
  s += o.name;
  if (*o.value != '\0') s += std::string(" ") + o.value;
  return s;
}

// `words` filled into lines of at most `width` columns, each line after `indent` spaces.
std::string wrap(std::string_view words, std::size_t indent, std::size_t width, std::size_t firstColumn) {
  std::string out;
  // The first line starts where the caller's output already stands, so text placed beside an
  // option name is measured from that column and not from 0.
  std::size_t column = firstColumn;
  bool lineStart = true;
  while (!words.empty()) {
    std::size_t space = words.find(' ');
    std::string_view word = words.substr(0, space);
    words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
    // The 1 is the space before the word: at column 80 and width 88, a word of 7 still fits and
    // one of 8 starts a new line. A word longer than the whole line is put on a line by itself and
    // never cut.
    if (!lineStart && column + 1 + word.size() > width) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineStart = false;
  }
  return out + "\n";
}

// Text for troff, one sentence per line: a "-" is a minus, a backslash an escape, and a line
// starting with a dot or a quote would be a request.
std::string troff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "\&" prints nothing but takes the first place on the line, so that ".5" there is text and
    // not a request.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = false;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A space after a full stop becomes the line break itself. The next character then counts as
      // a line start and gets the guard above.
      out += "\\-";
    } else if (c == ' ' && i > 0 && text[i - 1] == '.') {
      out += '\n';
      lineStart = true;
    } else {
      out += c;
    }
  }
  return out;
}

// The limits and timeouts that the usage text and the manual page state, from the defaults.
std::string limitsText() {
  // Default options, not those of this run, so the text stays the same whatever else is on the
  // command line.
  const ServerOptions d;
  // The division drops any remainder: 1.5 MiB would be shown as "1 MiB", so defaults should be
  // whole multiples of the unit they are shown in.
  auto mib = [](std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; };
  auto kib = [](std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; };
  return "Every request head may hold at most " + kib(d.maxHeaderBytes) + ", a login form " +
         kib(d.maxLoginBodyBytes) + " and an event body " + mib(d.maxBodyBytes) +
         "; other paths are answered without their body being kept. At most " + mib(d.maxBufferedBytes) +
         " of requests are held across all connections; beyond it a request gets 503 with Retry-After. At most " +
         std::to_string(d.maxQueuedEvents) + " events (" + mib(d.maxQueuedBytes) +
         ") wait to be printed, the one being written included. An event is answered 201 only once its line "
         "is printed; one whose line still waits after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d.printWait).count()) +
         " ms is taken back and answered 503 with Retry-After, and one whose line is being written by then is "
         "answered when the write ends. So when standard output is not read, events get 503 with Retry-After, "
         "logins and everything else are still served, and nothing accepted is lost: an event answered 201 is "
         "on standard output, one answered 503 is not, and the same post sent again is accepted once there is "
         "room. When standard output fails (closed, or a full device), the server says so on standard error, "
         "answers every event 503 from then on and exits with status 1 when stopped. "
         "With the default limits the server's memory stays below about " +
         std::to_string(kMemoryBoundMiB) + " MiB over HTTP and about " + std::to_string(kTlsMemoryBoundMiB) +
         " MiB over HTTPS (a connection whose TLS handshake is under way takes about 100 KiB) whatever clients "
         "send, except while an event from a logged-in client is read: its JSON "
         "takes up to about 18 times its size for that moment (about 300 MiB for an event of 16 MiB "
         "made of small values), one event at a time.";
}

// The scan's view of the table, in the same order.
std::vector<cmdline::OptionSpec> scanTable(const std::vector<Option>& options) {
  // No entry may be skipped or moved here, because parseCommandLine uses the index of a match in
  // this list directly on the table.
  std::vector<cmdline::OptionSpec> specs;
  for (const auto& o : options) specs.push_back({o.name, o.shortName, *o.value != '\0'});
  return specs;
}

// The error for the word the scan refused: a missing value, a value given to a switch, or an
// unknown option. Each names the option as the word wrote it, up to its "=".
Error refused(const std::vector<Option>& options, const cmdline::Fault& fault) {
  const std::string_view word = fault.word;
  // For "--help=yes" the name is "--help" and bare is "help"; without "=" the name is the whole
  // word.
  const std::string_view name = word.substr(0, word.find('='));
  // A word of dashes only has no other character to find; the min() then gives an empty name,
  // where substr() would throw for npos.
  const std::string_view bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
  if (fault.kind == cmdline::Fault::Kind::MissingValue) {
    return Error(ErrorKind::Syntax, "option needs a value: --" + std::string(bare));
  }
  for (const auto& o : options) {
    // A name shorter than its word means that there was an "=", so a known switch was given a
    // value.
    if (*o.value == '\0' && bare == o.name && name.size() < word.size()) {
      return Error(ErrorKind::Syntax, "option takes no value: --" + std::string(o.name));
    }
  }
  return Error(ErrorKind::Syntax, "unknown option: " + std::string(name));
}

}  // namespace

Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  const auto& options = table();
  // One or two dashes, and options only before the first other word.
  const cmdline::Scan scanned = cmdline::scan(scanTable(options), {.longOnly = true, .stopAtOperand = true}, args);
  CommandLine cl;
  for (const cmdline::Match& match : scanned.options) {
    // Values are applied before the scan's fault is looked at, so when there is both a bad value
    // and a fault, the bad value is reported. When an option is repeated, the later match
    // overwrites the earlier one.
    if (Status applied = options[match.option].apply(cl, match.value); !applied) return applied.takeError();
  }
  if (scanned.fault) return refused(options, *scanned.fault);
  if (!scanned.operands.empty()) {
    return Error(ErrorKind::Syntax, "unexpected argument " + text::quote(scanned.operands.front()));
  }
  // One file was named without the other. openListeners looks only at the certificate to decide on
  // TLS, so without this check a key given alone would be passed over and the server would speak
  // plain HTTP.
  if (cl.server.tlsCertFile.empty() != cl.server.tlsKeyFile.empty()) {
    return Error(ErrorKind::Syntax, "--tls-cert and --tls-key go together");
  }
  return cl;
}

std::string usageText() {
  std::string out = R"(usage: quillo-stub-server [options]

A local stand-in for the quillo event application. It accepts a form login on
<base>/quillo/login (fields username and password; a session cookie on success) and
events on <base>/quillo/events (one JSON object per request, with that session cookie
or "Authorization: Token <token>"), answers 201 {"id":"<n>","success":1}, and prints
every accepted event as one compact JSON line on standard output. An event post that
repeats the Idempotency-Key of an accepted one (same user or token) gets that event's
answer again and is not printed twice.

Options (one or two dashes; the value as the next word or after "="):
)";
  // The column where every help text starts.
  constexpr std::size_t kColumn = 24;
  for (const auto& o : table()) {
    if (isRehearsal(o)) out += "\n" + wrap(kRehearsals, 0, 88, 0);
    std::string line = "  " + spelling(o);
    // At least two spaces must part the option from its help. "  --listen HOST:PORT" takes 20
    // columns and is padded to 24; "  --head-timeout SECONDS" takes 24 already, so its help begins
    // on the next line.
    if (line.size() + 2 > kColumn) {
      out += line + "\n" + std::string(kColumn, ' ');
    } else {
      out += line + std::string(kColumn - line.size(), ' ');
    }
    // Both branches leave the output at kColumn, which is why it is passed as the first column as
    // well as the indent.
    out += wrap(o.help, kColumn, 88, kColumn);
  }
  out += "\n" + wrap(limitsText(), 0, 88, 0);
  out += R"(
SIGINT or SIGTERM stops the server with exit status 0: events still waiting to be printed
are taken back (none was answered 201) and the line being written is finished first (exit
status 1 if it is still not written after 10 seconds, or if standard output has failed).
)";
  return out;
}

std::string manualOptions() {
  std::string out = ".SH OPTIONS\nOptions take one or two dashes; the value follows as the next word or after\n.BR = .\n";
  for (const auto& o : table()) {
    // The paragraph request ends the indented text of the option before, so that the heading
    // stands at the margin.
    if (isRehearsal(o)) out += ".PP\n" + troff(kRehearsals) + "\n";
    // .TP takes the next line as the tag and what follows as its indented text, so each branch
    // below must write exactly one line.
    out += ".TP\n";
    if (o.shortName != 0) {
      // .BR alternates bold and roman: the two spellings come out bold and the quoted comma
      // between them roman. This form has no room for a value, which suits help, the one entry
      // with a short name.
      out += ".BR \\-" + std::string(1, o.shortName) + " \", \" \\-\\-" + troff(o.name) + "\n";
    } else if (*o.value != '\0') {
      // .BI sets the name bold and the value italic; the space inside the quotes keeps the two
      // apart.
      out += ".BI \\-\\-" + troff(o.name) + " \" " + troff(o.value) + "\"\n";
    } else {
      out += ".B \\-\\-" + troff(o.name) + "\n";
    }
    out += troff(o.help) + "\n";
  }
  // The limits text goes through troff() like the help texts, because it too holds hyphens and
  // several sentences.
  out += ".SH LIMITS\n" + troff(limitsText()) + "\n";
  return out;
}

}  // namespace quillo::stub
