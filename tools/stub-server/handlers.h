#pragma once
// What the stand-in answers: the form login with its sessions, the event endpoint with its
// numbering and its Idempotency-Key, and the rehearsal switches (failing the first event posts,
// refusing logins).

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "idempotency_keys.h"
#include "stub_server.h"
#include "wire.h"

namespace quillo::stub {

struct Answer {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // whole header lines, each ending in CRLF
  bool awaitsPrinting = false;  // an accepted event: the answer waits for its line to be printed
};

// Called once an accepted event's line is printed (on the printing thread).
using Printed = std::function<void()>;

// Takes an accepted event's line to print, and calls `printed` once it is; false when it cannot
// be taken now.
using EventSink = std::function<bool(std::string line, Printed printed)>;

class Handlers {
 public:
  Handlers(const ServerOptions& options, EventSink sink);

  const std::string& loginPath() const { return loginPath_; }
  const std::string& eventsPath() const { return eventsPath_; }

  // The answer to a complete request with its body. `printed` is for an accepted event.
  Answer handle(const wire::Request& request, std::string_view body, Printed printed);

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
};

}  // namespace quillo::stub
