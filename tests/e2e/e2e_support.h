#pragma once
// Helpers for the end-to-end tests of the real binary.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "support/cert_maker.h"
#include "support/process.h"
#include "support/test_server.h"

namespace quillo::e2e {

// Options that run the tool with TZ=UTC, so that log records carry the "Z" offset, and without
// the variables that can supply the secrets or turn the spool on unless `env` sets them.
inline testsupport::ProcessOptions toolOptions(std::vector<std::string> args, testsupport::StdinMode stdinMode,
                                               std::string stdinBytes = {},
                                               std::vector<std::pair<std::string, std::string>> env = {}) {
  testsupport::ProcessOptions options;
  options.args = std::move(args);
  options.stdinMode = stdinMode;
  options.stdinBytes = std::move(stdinBytes);
  options.env = std::move(env);
  options.env.emplace_back("TZ", "UTC");
  options.unsetEnv = {"QUILLO_PASSWORD", "QUILLO_TOKEN", "QUILLO_SPOOL_DIR"};
  return options;
}

inline testsupport::ProcessResult runTool(std::vector<std::string> args, testsupport::StdinMode stdinMode,
                                          std::string stdinBytes = {},
                                          std::vector<std::pair<std::string, std::string>> env = {}) {
  return testsupport::runProcess(QUILLO_BINARY,
                                 toolOptions(std::move(args), stdinMode, std::move(stdinBytes), std::move(env)));
}

// A port on 127.0.0.1 that nothing listens on: bound by the kernel's choice, then closed.
inline std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// "2026-12-15T03:20:51.123Z [ERROR] ..." -> "[ERROR] ...", one entry per line; a line whose
// timestamp does not have that exact shape is kept whole, so the comparison shows it.
inline std::vector<std::string> logLines(std::string_view err) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    std::string_view line = err.substr(start, end - start);
    bool stamped = line.size() > kShape.size();
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
      stamped = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    }
    lines.emplace_back(stamped ? line.substr(kShape.size()) : line);
    start = end + 1;
  }
  return lines;
}

// The fatal line "2026/12/15 03:20:51 <text>\n" -> "<text>", or "" when the shape is wrong.
inline std::string fatalText(std::string_view err) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (err.size() <= kShape.size() || err.back() != '\n') return "";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(err[i])) != 0 : err[i] == kShape[i];
    if (!ok) return "";
  }
  return std::string(err.substr(kShape.size(), err.size() - kShape.size() - 1));
}

// A server like the event application: it logs "rask" in with `password` and sets `session`
// (name=value) as its cookie, and creates event `id` for that session or for any token.
inline testsupport::Handler sessionServer(std::string password, std::string session, std::string id) {
  return [password = std::move(password), session = std::move(session),
          id = std::move(id)](const testsupport::RecordedRequest& request) {
    using testsupport::Reply;
    if (request.target == "/zarn/quillo/login") {
      if (request.body != "password=" + password + "&username=rask") return Reply::text(401, "no");
      return Reply::text(200, "welcome").setCookie(session + "; Path=/zarn");
    }
    if (request.target == "/zarn/quillo/events") {
      if (request.header("Cookie") != session && request.header("Authorization").rfind("Token ", 0) != 0) {
        return Reply::text(401, R"({"error":"who are you"})");
      }
      return Reply::text(201, R"({"id":")" + id + R"(","success":1})", "application/json");
    }
    return Reply::text(404, "");
  };
}

// How many requests `server` took on the event path, /zarn/quillo/events.
inline std::size_t eventPosts(const testsupport::TestServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) count += request.target == "/zarn/quillo/events";
  return count;
}

// Whether `dir` and every folder above it are root's or this user's and writable by nobody else:
// the flusher's test for a token script's folders.
inline bool trustedFolders(const std::string& dir) {
  std::error_code failed;
  std::filesystem::path path = std::filesystem::canonical(dir, failed);
  if (failed) return false;
  for (;; path = path.parent_path()) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 022) != 0) return false;
    if (path == path.root_path()) return true;
  }
}

// A folder for token scripts the flusher trusts, removed at the end: in the build tree when its
// folders qualify, else in the user's home or /run (a clone under /tmp, writable by all, does
// not); empty when no such place exists.
class TrustedDir {
 public:
  TrustedDir() {
    const char* home = std::getenv("HOME");
    for (const std::string& base : {std::string(QUILLO_TEST_BINARY_DIR), std::string(home != nullptr ? home : ""),
                                   std::string("/run")}) {
      if (base.empty() || !trustedFolders(base)) continue;
      std::string pattern = base + "/quillo-trusted-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      path_ = pattern;
      return;
    }
  }
  ~TrustedDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  std::string path_;
};

#ifdef QUILLO_STUB_SERVER

// quillo-stub-server on an ephemeral loopback port with `switches` (its secrets among them),
// its standard output (one line per event kept) written to a file.
class StandIn {
 public:
  explicit StandIn(const std::vector<std::string>& switches) {
    subprocess::Options options;
    options.program = QUILLO_STUB_SERVER;
    options.args = {QUILLO_STUB_SERVER, "--listen", "127.0.0.1:0"};
    options.args.insert(options.args.end(), switches.begin(), switches.end());
    const std::string events = dir_.write("events", "");  // opened, not created, for the child
    options.moreActions = [events](posix_spawn_file_actions_t& actions) {
      return ::posix_spawn_file_actions_addopen(&actions, 1, events.c_str(), O_WRONLY, 0);
    };
    if (!subprocess::start(options, child_)) return;
    std::string err;
    const std::string marker = "listening on ";
    testsupport::readUntil(child_.error.get(), err, marker);
    const std::size_t at = err.find(marker);
    if (at == std::string::npos) return;
    testsupport::readUntil(child_.error.get(), err, "\n", at);
    const std::size_t end = err.find('\n', at);
    if (end != std::string::npos) url_ = err.substr(at + marker.size(), end - at - marker.size());
  }
  ~StandIn() { stop(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>/zarn", or "" when the server did not start.
  const std::string& url() const { return url_; }

  // What the server has written on standard output so far.
  std::string output() const {
    std::ifstream in(dir_.path() + "/events", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Ends the server and returns all it wrote on standard output.
  std::string stop() {
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      ::waitpid(child_.pid, nullptr, 0);
      child_.pid = -1;
    }
    return output();
  }

 private:
  testsupport::TempDir dir_;
  subprocess::Child child_;
  std::string url_;
};

#endif

}  // namespace quillo::e2e
