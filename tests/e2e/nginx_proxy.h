#pragma once
// nginx in front of the server for the end-to-end tests: a child of the test on 127.0.0.1 with
// ports of its own, its prefix, configuration, pid, temporary files and logs in a temporary
// directory, in the foreground without a master process, and stopped by its guard.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "e2e_support.h"
#include "support/cert_maker.h"

namespace quillo::e2e {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";

inline bool nginxInstalled() { return ::access(kNginxProgram, X_OK) == 0; }

// Where nginx is missing the tests that need it skip, saying so; in CI (CI set), whose
// bootstrap installs it, a missing nginx is a failure rather than a silent skip.
#define QUILLO_REQUIRE_NGINX()                                                                   \
  do {                                                                                           \
    if (!::quillo::e2e::nginxInstalled()) {                                                      \
      if (std::getenv("CI") != nullptr) FAIL() << "nginx is missing: scripts/bootstrap.sh installs it"; \
      GTEST_SKIP() << "nginx is not installed (scripts/bootstrap.sh installs it)";               \
    }                                                                                            \
  } while (false)

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool acceptsOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class Nginx {
 public:
  // The body of the `http` block for nginx's listening ports and its directory (where the
  // test writes the files the block names, such as certificates).
  using HttpBlock =
      std::function<std::string(const std::vector<std::uint16_t>& ports, const testsupport::TempDir& dir)>;

  // Starts nginx on `listenCount` free ports; a port taken by someone else between its choice
  // and nginx's bind is chosen again, a few times.
  Nginx(std::size_t listenCount, const HttpBlock& httpBlock) {
    for (int tries = 0; tries < 5 && !started_; ++tries) {
      ports_.clear();
      for (std::size_t i = 0; i < listenCount; ++i) ports_.push_back(closedPort());
      start(httpBlock(ports_, dir_));
      if (!started_ && errorLog().find("Address already in use") == std::string::npos) return;
    }
  }
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool started() const { return started_; }
  std::uint16_t port(std::size_t index) const { return ports_.at(index); }
  const testsupport::TempDir& dir() const { return dir_; }

  // One line per request answered, in the `probe` format of the configuration's header.
  std::vector<std::string> accessLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile("access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string errorLog() const { return readFile("error.log"); }

  // Waits until `count` access lines begin with `text`, for a minute at most.
  bool awaitAccessLines(const std::string& text, std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      std::size_t found = 0;
      for (const std::string& line : accessLines()) found += line.starts_with(text);
      if (found >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    if (!reaped(std::chrono::seconds(10))) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
    child_ = subprocess::Child{};
  }

 private:
  void start(const std::string& http) {
    const std::string& prefix = dir_.path();
    const std::string config =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/error.log info;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  log_format probe '$request_method $uri $status req=$connection_requests "
        "sni=$ssl_server_name enc=$sent_http_content_encoding te=$sent_http_transfer_encoding "
        "key=$http_idempotency_key';\n"
        "  access_log " + prefix + "/access.log probe;\n"
        "  client_body_temp_path " + prefix + "/body;\n  proxy_temp_path " + prefix + "/proxy;\n"
        "  fastcgi_temp_path " + prefix + "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n"
        "  scgi_temp_path " + prefix + "/scgi;\n" + http + "}\n";
    dir_.write("nginx.conf", config);
    ::unlink((prefix + "/error.log").c_str());
    subprocess::Options options;
    options.program = kNginxProgram;
    options.args = {kNginxProgram, "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"};
    if (!subprocess::start(options, child_)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (reaped(std::chrono::milliseconds(0))) return;  // it stopped: the error log says why
      bool all = true;
      for (std::uint16_t port : ports_) all = all && acceptsOn(port);
      if (all) {
        started_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }

  // Whether the child ended within `limit` (reaped then).
  bool reaped(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (::waitpid(child_.pid, nullptr, WNOHANG) == child_.pid) {
        child_ = subprocess::Child{};
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir dir_;
  subprocess::Child child_;
  std::vector<std::uint16_t> ports_;
  bool started_ = false;
};

}  // namespace quillo::e2e
