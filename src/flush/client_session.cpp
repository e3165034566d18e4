#include "flush/client_session.h"

#include <utility>

#include "client/auth/token_script.h"
#include "flush/options.h"

namespace quillo::flush {
namespace {

class ClientSession final : public Session {
 public:
  ClientSession(const GroupKey& key, std::int64_t logLevel, const Secrets& secrets,
                std::chrono::steady_clock::time_point flushEnds)
      : flushEnds_(flushEnds) {
    Config config;
    config.ServerAddr = key.server;
    config.User = key.user;
    config.ServerTls = key.verify;
    config.LogLevel = logLevel;
    config.RetryMax = 0;  // one attempt per entry per run: the timer is the retry
    if (key.token) {
      config.SharedToken = secrets.token;
      config.GenerateAuthTokenPath = key.tokenScript;
    } else {
      config.Password = secrets.password;
    }
    token_ = key.token;
    client_ = NewClient(std::move(config), kProgramName);
  }

  Status open() override {
    if (!token_) return client_->Login();
    const Config& config = client_->Config;
    if (config.SharedToken.empty()) return Error(ErrorKind::Configuration, "no token: QUILLO_TOKEN is not set");
    // The entry names the program, and the token goes to it: only one that nobody but root
    // and this user could have put or changed there is run, and each event runs that very
    // file, opened once here, whatever its path names later.
    Result<auth::TokenProgram> program = auth::TokenProgram::openTrusted(config.GenerateAuthTokenPath);
    if (!program) return program.takeError();
    client_->useTokenProgram(std::move(program).value(), flushEnds_);
    return {};
  }

  Result<eventResponse> send(std::string body, std::string_view idempotencyKey) override {
    return client_->CreateEventBody(body, idempotencyKey);
  }

 private:
  std::chrono::steady_clock::time_point flushEnds_;
  bool token_ = false;
  std::unique_ptr<Client> client_;
};

}  // namespace

SessionFactory clientSessions(std::int64_t logLevel, Secrets secrets, std::chrono::steady_clock::time_point flushEnds) {
  return [logLevel, secrets = std::move(secrets), flushEnds](const GroupKey& key) -> std::unique_ptr<Session> {
    return std::make_unique<ClientSession>(key, logLevel, secrets, flushEnds);
  };
}

}  // namespace quillo::flush
