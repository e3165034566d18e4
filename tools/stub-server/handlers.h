#pragma once
// What the stand-in answers: the form login with its sessions, the event endpoint with its
// numbering and its Idempotency-Key, and the rehearsal switches (failing the first event posts,
// refusing logins).

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "idempotency_keys.h"
#include "stub_server.h"
#include "wire.h"

namespace quillo::stub {

// An accepted event's place in the printing, from its hand-over until its line is written or taken back.
using Ticket = std::uint64_t;

struct Answer {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // whole header lines, each ending in CRLF
  // An event handed over for printing: its answer is known once the printing ends (settle())
  // or it is taken back (withdraw()).
  std::optional<Ticket> printing = std::nullopt;
};

// Called on the printing thread once the printing of a handed-over event ends: written whole,
// or not (the output failed).
using Printed = std::function<void(Ticket ticket, bool written)>;

// Where accepted events are printed.
struct EventSink {
  // Takes a line (without its line break); its ticket, or nothing when it cannot be taken now.
  std::function<std::optional<Ticket>(std::string line, Printed printed)> offer;
  // Takes back a line not yet being written; false when it is too late.
  std::function<bool(Ticket)> withdraw;
  // True once the output has failed for good.
  std::function<bool()> broken;
};

class Handlers {
 public:
  Handlers(const ServerOptions& options, EventSink sink);

  const std::string& loginPath() const { return loginPath_; }
  const std::string& eventsPath() const { return eventsPath_; }

  // The answer to a complete request with its body. `printed` is for an accepted event.
  Answer handle(const wire::Request& request, std::string_view body, Printed printed);
  // The answer to the event handed over under `ticket`, once its printing ended: 201 with the
  // next id when its line was written (an event is counted once it is printed), else 503.
  Answer settle(Ticket ticket, bool written);
  // Takes back the event under `ticket` while its line still waits: its answer (503 with
  // Retry-After; it was not printed and is not remembered). Nothing when the line is being
  // written: settle() gives the answer.
  std::optional<Answer> withdraw(Ticket ticket);

 private:
  Answer login(std::string_view body);
  Answer event(const wire::Request& request, std::string_view body, Printed printed);
  // The credential that authorizes `request`: "token" or "user"; empty: none.
  std::string_view credential(const wire::Request& request) const;
  const ServerOptions& options_;
  EventSink sink_;
  std::string loginPath_;
  std::string eventsPath_;
  std::uint64_t nextEventId_ = 1;
  std::uint64_t failuresLeft_ = 0;  // event posts still to be answered 503
  std::unordered_set<std::string> sessions_;
  std::deque<std::string> sessionOrder_;  // oldest first
  IdempotencyKeys idempotencyKeys_;
  // The events being printed, with their keys (none: posted without one).
  std::unordered_map<Ticket, std::optional<IdempotencyKeys::Digest>> printing_;
};

}  // namespace quillo::stub
