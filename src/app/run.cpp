#include "app/run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <sys/stat.h>
#include <unistd.h>

#include "app/options.h"
#include "app/run_session.h"
#include "app/run_entry.h"
#include "app/stdin_reader.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "base/version.h"
#include "base/write_all.h"
#include "cli/event_args.h"
#include "cli/flags.h"
#include "client/auth/token_script.h"
#include "client/client.h"
#include "client/delivery.h"
#include "client/fault.h"
#include "client/http/delivery.h"
#include "flush/waiting_first.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/fatal.h"
#include "spool/entry.h"

namespace quillo::app {
namespace {

// The last thing a run does: a reader that went away makes the write fail with EPIPE, which
// is reported like any other failed write rather than ending the run by SIGPIPE unseen.
Status writeStandardOutput(std::string_view bytes) {
  ::signal(SIGPIPE, SIG_IGN);
  return io::writeAll(STDOUT_FILENO, bytes);
}

// The identifier as the fatal line names it: bare when it is one plain word, else quoted, so
// that an empty or multi-line identifier cannot hide or break the line.
std::string identifierText(std::string_view id) {
  const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return c > ' ' && c <= '~' && c != '"' && c != '\\';
  });
  return plain ? std::string(id) : text::quote(id);
}

// Reads the options into `config` and the words after them into `positional`. Returns the
// exit status when the run ends with the options: the usage text (0), an option error (2) or
// the version (0); nullopt when it goes on.
std::optional<int> readOptions(std::string_view program, const std::vector<std::string>& args, Config& config,
                               std::vector<std::string>& positional) {
  bool showVersion = false;
  cli::FlagSet flags;
  registerOptions(flags, config, showVersion);

  cli::FlagSet::ParseResult parsed = flags.parse(args);
  switch (parsed.outcome) {
    case cli::FlagSet::Outcome::Help:
      (void)io::writeAll(STDERR_FILENO, flags.usage(program));  // nowhere to report a failure
      return 0;
    case cli::FlagSet::Outcome::Error:
      (void)io::writeAll(STDERR_FILENO, parsed.error + "\n" + flags.usage(program));
      return 2;
    case cli::FlagSet::Outcome::Parsed:
      break;
  }
  applyEnvironment(flags, config);

  if (showVersion) {
    if (Status written = writeStandardOutput(std::string(version::kNumber) + "\n"); !written) {
      logging::fatal("could not write the version: " + written.error().text);
    }
    return 0;
  }
  positional = std::move(parsed.positional);
  return std::nullopt;
}

// The event as the run holds it until it is sent: its record, or the text it is sent as.
// JSON from standard input is read straight into that text (the record of a large event would
// cost more than its text), unless the debug record that prints the record is on.
using HeldEvent = std::variant<json::Event, std::string>;

// The text of a regular file from its current offset, as far as it is known in advance.
std::size_t expectedLength(int fd, const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return 0;
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  return offset >= 0 && status.st_size > offset ? static_cast<std::size_t>(status.st_size - offset) : 0;
}

// The event from standard input: key=value words when it is a character device (a terminal,
// /dev/null), else one JSON value read from it. A failure ends the run with the fatal line.
HeldEvent readEvent(Client& client, const std::vector<std::string>& positional) {
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) {
    logging::fatal("stat /dev/stdin: " + text::systemErrorText(errno));
  }
  if (S_ISCHR(status.st_mode)) {
    json::Event event = json::Map{};
    client.Logger.debug("supplied arguments", {positional});
    cli::addEventArgs(*event, positional);
    return event;
  }
  try {
    FdReader input(STDIN_FILENO);
    if (client.Logger.enabled(logging::Level::Debug)) {
      Result<json::Event> decoded = json::decodeEvent(input);
      if (!decoded) logging::fatal(decoded.error().text);
      return std::move(decoded.value());
    }
    std::string text;
    // Room for the text as long as the file, and an eighth for escapes: room never written is
    // never touched, and a text that outgrows it is moved once or twice.
    const std::size_t expected = expectedLength(STDIN_FILENO, status);
    if (expected > 0) text.reserve(expected + expected / 8 + 64);
    if (Status read = json::decodeEventText(input, text); !read) logging::fatal(read.error().text);
    return text;
  } catch (const std::bad_alloc&) {
    // An event larger than the memory left to the run (under an address-space limit, say).
    logging::fatal("reading the event: " + text::systemErrorText(ENOMEM));
  }
}

// Posts the event.
Result<eventResponse> createEvent(Client& client, HeldEvent&& event, std::string_view idempotencyKey) {
  if (json::Event* record = std::get_if<json::Event>(&event)) {
    return client.CreateEvent(std::move(*record), idempotencyKey);
  }
  return client.CreateEventBody(std::get<std::string>(event), idempotencyKey);
}

// The form login, unless a shared token stands in for it, or `done` when the run made it
// already (for the waiting entries sent first). A failure is logged.
Status authenticate(Client& client, const std::optional<Status>& done) {
  if (!client.Config.SharedToken.empty()) return {};
  if (!done) client.Logger.debug("authenticating");
  Status login = done ? *done : client.Login();
  if (!login) client.Logger.error("failed to login", {"error", login.error()});
  return login;
}

// The id of the created event on standard output. The event exists now; an identifier that
// does not reach the caller must not pass for success, and the fatal line says what was
// created so that it can be found on the server.
void writeId(const std::string& id) {
  if (Status written = writeStandardOutput(id + "\n"); !written) {
    logging::fatal("created event " + identifierText(id) + " but could not write its id: " + written.error().text);
  }
}

// What an entry takes from the run besides the event: the run's key, and the time it read the
// event, by which entries sort.
struct RunStamp {
  std::string idempotencyKey;
  std::string readAt;
};

// Whether an event that failed so is kept: only while the server may still take it.
bool worthKeeping(const Error& failure) {
  const http::Delivery delivery = client::deliveryOf(failure);
  return delivery == http::Delivery::NotYetDelivered || delivery == http::Delivery::WaitingOnOperator;
}

// What an entry takes from the run's settings: where it goes and how, which is also its group
// (flush::groupOf).
spool::Entry entryHead(const Config& config) {
  spool::Entry entry;
  entry.server = config.ServerAddr;
  entry.user = config.User;
  entry.token = !config.SharedToken.empty();
  if (entry.token) {
    // The flusher runs from elsewhere (a service, another directory, another PATH): the entry
    // names the very program this run would start. One that cannot be found stays as given,
    // and the flusher says so.
    Result<std::string> program = auth::absoluteProgramPath(config.GenerateAuthTokenPath);
    entry.tokenScript = program ? std::move(program).value() : config.GenerateAuthTokenPath;
  }
  entry.verify = config.ServerTls;
  return entry;
}

// The event's text for its entry: the held text itself (the entry's encoding copies it), or the
// record written out, which stays for CreateEvent to print and send. Fails when the record holds
// a number that JSON cannot (a NaN): such an event can never be sent, and is never kept.
Result<std::string> entryBody(HeldEvent& event) {
  if (const std::string* text = std::get_if<std::string>(&event)) return *text;
  return json::encode(std::get<json::Event>(event));
}

// The run's entry for `event`, written ahead; nullopt for an event that can never be sent (a
// NaN in its record), which is never kept.
std::optional<spool::Entry> runEntryOf(const Config& config, const RunStamp& stamp, HeldEvent& event) {
  Result<std::string> body = entryBody(event);
  if (!body) return std::nullopt;
  spool::Entry entry = entryHead(config);
  entry.keptAt = stamp.readAt;
  entry.idempotencyKey = stamp.idempotencyKey;
  entry.body = std::move(body).value();
  return entry;
}

// The run's end for an event that was not delivered: kept when worth it (75; the record says
// what to mend when it waits on the operator), else removed (1). Without a held entry (the spool
// could not be written) a kept event is reported as lost with the spool's error (1).
int settleUndelivered(Client& client, RunEntry* own, const Error& failure) {
  if (own == nullptr || !own->held()) {
    if (own != nullptr && worthKeeping(failure) && own->failure()) {
      client.Logger.error("failed to keep event in spool", {"error", *own->failure()});
    }
    return 1;
  }
  if (!worthKeeping(failure)) {
    (void)own->remove();
    return 1;
  }
  if (!own->keep()) return 1;
  if (client::deliveryOf(failure) == http::Delivery::WaitingOnOperator) {
    const client::Secret secret = client.Config.SharedToken.empty() ? client::Secret::Password : client::Secret::Token;
    client.Logger.error("event kept in spool",
                        {"path", own->entry().path(), "waiting", client::operatorFix(failure, secret)});
  } else {
    client.Logger.error("event kept in spool", {"path", own->entry().path()});
  }
  return kKeptInSpool;
}

// The waiting entries of the run's group written before its own go before its event
// (flush/waiting_first.h), through the run's own client; `login` is the login made for them,
// if any.
flush::WaitingFirst sendWaitingFirst(Client& client, const spool::HeldEntry& own, std::optional<Status>& login) {
  RunSession session(client);
  flush::WaitingFirst first = flush::sendWaitingFirst(client.Config.SpoolDir, flush::groupOf(entryHead(client.Config)),
                                                      own.name(), session, client.Logger);
  login = session.login();
  return first;
}

// The run with the spool on: the event written ahead, the older entries of its group sent
// first, then its own, and the entry settled by the outcome.
int runSpooled(Client& client, HeldEvent event) {
  // The time the event was read, which its entry sorts by, and one key for the run: every
  // attempt and the entry carry it.
  RunStamp stamp;
  stamp.readAt = spool::keptAtNow();
  stamp.idempotencyKey = spool::newIdempotencyKey();
  std::optional<RunEntry> own;
  if (const std::optional<spool::Entry> entry = runEntryOf(client.Config, stamp, event)) {
    own.emplace(client.Logger, client.Config.SpoolDir, *entry);
  }
  RunEntry* const held = own ? &*own : nullptr;
  std::optional<Status> loginMade;
  if (own && own->held()) {
    const flush::WaitingFirst first = sendWaitingFirst(client, own->entry(), loginMade);
    if (first.behind > 0) {
      if (!own->keep()) return 1;
      client.Logger.error("event kept in spool", {"path", own->entry().path(), "behind", first.behind, "waiting_for",
                                                  flush::behindText(first.reason)});
      return kKeptInSpool;
    }
  }

  if (Status login = authenticate(client, loginMade); !login) return settleUndelivered(client, held, login.error());
  Result<eventResponse> created = createEvent(client, std::move(event), stamp.idempotencyKey);
  if (!created) {
    client.Logger.error("failed to create event", {"error", client::recorded(created.error())});
    return settleUndelivered(client, held, created.error());
  }
  if (own && own->held()) {
    if (Status removed = own->remove(); !removed) {
      // Delivered all the same: a flush sends it once more, with its key.
      client.Logger.log(logging::Level::Warn, "event created but its entry could not be removed from the spool",
                        {"error", removed.error()});
    }
  }
  if (!client.Config.Quiet) writeId(created->ID);
  return 0;
}

}  // namespace

// Running out of memory anywhere ends the run with status 1 and a line that says so, never
// with an abort: the steps that can meet it report it as their own failure, and this is for
// the rest.
int run(std::string_view program, const std::vector<std::string>& args) try {
  Config config;
  std::vector<std::string> positional;
  if (const std::optional<int> ended = readOptions(program, args, config, positional)) return *ended;

  const std::unique_ptr<Client> client = NewClient(config);
  HeldEvent event = readEvent(*client, positional);
  // A token script in a group of its own ends with the run that a signal stops (with the spool
  // on, once the run holds its entry, its own stop signals take these first).
  if (!config.SharedToken.empty()) subprocess::killUnfinishedGroupOnStop();
  if (!config.SpoolDir.empty()) return runSpooled(*client, std::move(event));

  // A run that may post its event more than once (retries) draws one key: every attempt carries
  // it, so a server that stored an attempt whose answer was lost (a proxy's time-out) stores no
  // second copy.
  const std::string idempotencyKey = config.RetryMax > 0 ? spool::newIdempotencyKey() : std::string();
  if (Status login = authenticate(*client, std::nullopt); !login) return 1;
  Result<eventResponse> created = createEvent(*client, std::move(event), idempotencyKey);
  if (!created) {
    client->Logger.error("failed to create event", {"error", client::recorded(created.error())});
    return 1;
  }
  if (!client->Config.Quiet) writeId(created->ID);
  return 0;
} catch (const std::bad_alloc&) {
  logging::fatal(text::systemErrorText(ENOMEM));
}

}  // namespace quillo::app
