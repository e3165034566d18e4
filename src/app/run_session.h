#pragma once
// The run's own client as the session that sends its group's waiting entries before its event
// (flush/waiting_first.h): one attempt per entry, as the flusher makes, and the login done once
// for them and the run's event together.

#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "flush/flusher.h"

namespace quillo::app {

class RunSession final : public flush::Session {
 public:
  // No retries until the session ends: the run's event has the run's own retry rules.
  explicit RunSession(Client& client);
  ~RunSession() override;
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // The form login (none with a shared token, whose script runs per event).
  Status open() override;
  Result<eventResponse> send(std::string body, std::string_view idempotencyKey) override;

  // The login's outcome when open() made it.
  const std::optional<Status>& login() const { return login_; }

 private:
  Client& client_;
  http::RetryPolicy runPolicy_;
  std::optional<Status> login_;
};

}  // namespace quillo::app
