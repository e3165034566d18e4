#include "flush/client_session.h"

#include <utility>

#include "client/auth/token_script.h"

namespace quillo::flush {
namespace {

class ClientSession final : public Session {
 public:
  ClientSession(const GroupKey& key, std::int64_t logLevel, const Secrets& secrets) {
    config_.ServerAddr = key.server;
    config_.User = key.user;
    config_.ServerTls = key.verify;
    config_.LogLevel = logLevel;
    config_.RetryMax = 0;  // one attempt per entry per run: the timer is the retry
    if (key.token) {
      config_.SharedToken = secrets.token;
      config_.GenerateAuthTokenPath = key.tokenScript;
    } else {
      config_.Password = secrets.password;
    }
    token_ = key.token;
    client_ = NewClient(config_);
  }

  Status open() override {
    if (!token_) return client_->Login();
    if (config_.SharedToken.empty()) return Error(ErrorKind::Configuration, "no token: QUILLO_TOKEN is not set");
    // The entry names the program, and the token goes to it: only one that nobody but root
    // and this user could have put or changed there is run.
    return auth::checkTrustedProgram(config_.GenerateAuthTokenPath);
  }

  Result<eventResponse> send(std::string body, std::string_view idempotencyKey) override {
    return client_->CreateEventBody(std::move(body), idempotencyKey);
  }

 private:
  Config config_;  // the client keeps a reference to it
  bool token_ = false;
  std::unique_ptr<Client> client_;
};

}  // namespace

SessionFactory clientSessions(std::int64_t logLevel, Secrets secrets) {
  return [logLevel, secrets = std::move(secrets)](const GroupKey& key) -> std::unique_ptr<Session> {
    return std::make_unique<ClientSession>(key, logLevel, secrets);
  };
}

}  // namespace quillo::flush
