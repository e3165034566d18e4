// quillo-stub-server: a local stand-in for the quillo event application, for trying the tool
// and testing scripts without a production server. See usageText() for the options.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/random.h"
#include "base/version.h"
#include "base/write_all.h"
#include "stub_options.h"
#include "stub_server.h"

using namespace quillo;

namespace {

std::atomic<stub::Server*> runningServer{nullptr};

extern "C" void onStopSignal(int) {
  if (stub::Server* server = runningServer.load()) server->requestStop();
}

// One write per message, so that lines from concurrent writers do not mix.
void say(const std::string& line) { (void)io::writeAll(STDERR_FILENO, line + "\n"); }

constexpr std::string_view kName = "quillo-stub-server";

// A standard stream the program was started without is held by /dev/null, so that no socket
// takes its number: events written to a closed standard output then fail (and are refused)
// instead of going into a listening socket. Standard output is opened for reading only, so
// that every write to it fails.
void holdClosedStreams() {
  const std::pair<int, int> streams[] = {
      {STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_WRONLY}};
  for (const auto& [fd, mode] : streams) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", mode);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStreams();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = stub::parseCommandLine(args);
  if (!parsed) {
    say(std::string(kName) + ": " + parsed.error().text);
    (void)io::writeAll(STDERR_FILENO, stub::usageText());
    return 2;
  }
  stub::CommandLine& cl = parsed.value();
  if (cl.help) {
    return io::writeAll(STDOUT_FILENO, stub::usageText()).ok() ? 0 : 1;
  }
  if (cl.version) {
    return io::writeAll(STDOUT_FILENO, std::string(version::kNumber) + "\n").ok() ? 0 : 1;
  }
  if (!cl.passwordGiven) cl.server.password = random::hex(12, random::WithoutRandomness::Abort);
  cl.server.onTrouble = [](const std::string& text) { say(std::string(kName) + ": " + text); };

  std::signal(SIGPIPE, SIG_IGN);
  auto server = stub::Server::create(cl.server);
  if (!server) {
    say(std::string(kName) + ": " + server.error().text);
    return 1;
  }
  runningServer.store(server->get());
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  for (const auto& url : (*server)->urls()) say(std::string(kName) + ": listening on " + url);
  for (const auto& warning : (*server)->warnings()) say(std::string(kName) + ": " + warning);
  if (!cl.passwordGiven) say("password for " + cl.server.user + ": " + cl.server.password);

  Status status = (*server)->run();
  runningServer.store(nullptr);
  if (!status) {
    say(std::string(kName) + ": " + status.error().text);
    return 1;
  }
  return 0;
}
