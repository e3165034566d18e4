#include "app/run_session.h"

#include <utility>

namespace quillo::app {

RunSession::RunSession(Client& client) : client_(client), runPolicy_(client.RetryClient.policy()) {
  http::RetryPolicy once = runPolicy_;
  once.retryMax = 0;  // the flusher's rule: one attempt per entry, the next run is the retry
  client_.RetryClient.setPolicy(once);
}

RunSession::~RunSession() { client_.RetryClient.setPolicy(runPolicy_); }

Status RunSession::open() {
  if (!client_.Config.SharedToken.empty()) return {};
  client_.Logger.debug("authenticating");
  login_ = client_.Login();
  return *login_;
}

Result<eventResponse> RunSession::send(std::string body, std::string_view idempotencyKey) {
  return client_.CreateEventBody(body, idempotencyKey);
}

}  // namespace quillo::app
