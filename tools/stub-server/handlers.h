#pragma once
// What the stand-in answers: the form login with its sessions, the event endpoint with its
// numbering and its Idempotency-Key, and the rehearsal switches (failing the first event posts,
// refusing logins).

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "idempotency_keys.h"
#include "stub_server.h"
#include "wire.h"

namespace stub {

struct Answer {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // whole header lines, each ending in CRLF
};

class Handlers {
 public:
  explicit Handlers(const ServerOptions& options);

  // The answer to a complete request with its body.
  Answer handle(const wire::Request& request, std::string_view body);

 private:
  Answer login(std::string_view body);
  Answer event(const wire::Request& request, std::string_view body);
  // The credential that authorizes `request`: "token" or "user"; empty: none.
  std::string_view credential(const wire::Request& request) const;
  void emit(std::string_view line);

  const ServerOptions& options_;
  std::string loginPath_;
  std::string eventsPath_;
  std::uint64_t nextEventId_ = 1;
  std::uint64_t failuresLeft_ = 0;  // event posts still to be answered 503
  std::unordered_set<std::string> sessions_;
  std::deque<std::string> sessionOrder_;  // oldest first
  IdempotencyKeys idempotencyKeys_;
};

}  // namespace stub
