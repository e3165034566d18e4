// The transport's response reading, fed raw server bytes: a loopback listener in this process
// answers every connection of a real HttpClient with the input, then closes it. The client
// reads the head and the whole body (chunked, gzip, 1xx, redirects to the listener itself).
//
// The first input byte chooses the request: bits 0-1 the method (POST, GET, HEAD, PUT), bit 2
// whether a 307/308 may repeat the body. The rest is the answer. "$A" in it stands for the
// listener's address ("127.0.0.1:port"), so that absolute redirects can come back here; any
// other "//" is broken up, so that no redirect can lead away from the loopback listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "client/http/cookie_jar.h"
#include "client/http/transport.h"
#include "fuzz_support.h"

// Every outgoing connection of this process goes through here: anything but a loopback
// address stops the run before a packet is sent.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  bool loopback = false;
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
  } else if (address != nullptr && address->sa_family == AF_UNIX) {
    loopback = true;
  }
  if (!loopback) fuzz::fail("a connection to an address that is not loopback");
  return static_cast<int>(syscall(SYS_connect, fd, address, length));
}

namespace {

// Reads each request (head and Content-Length body; a first byte that begins no request line,
// such as a TLS hello, is answered at once), writes the answer and closes.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::check(fd_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzz::check(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    fuzz::check(::listen(fd_, 64) == 0, "listen");
    socklen_t length = sizeof address;
    fuzz::check(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void setAnswer(std::string answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      readRequest(conn);
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(conn);
    }
  }

  static void readRequest(int conn) {
    std::string request;
    char buffer[4096];
    std::size_t wanted = std::string::npos;  // the whole request's length, once the head is in
    while (request.size() < wanted) {
      const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      if (request[0] < 'A' || request[0] > 'Z') return;
      if (wanted != std::string::npos) continue;
      const std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      wanted = end + 4;
      std::string head = request.substr(0, end + 2);
      for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (const std::size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) {
        wanted += std::stoul(head.substr(at + 18, head.find("\r\n", at + 2) - at - 18));
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

// "$A" becomes the listener's address; "//" not followed by exactly that address (and then the
// end of the authority) becomes "/_".
std::string answerFrom(std::string_view input, const std::string& address) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && input[i + 1] == 'A') {
      out += address;
      ++i;
    } else {
      out += input[i];
    }
  }
  for (std::size_t at = out.find("//"); at != std::string::npos; at = out.find("//", at + 1)) {
    const std::size_t after = at + 2 + address.size();
    const bool listener = out.compare(at + 2, address.size(), address) == 0 &&
                          (after == out.size() || std::string_view("/?#\r\n \t").find(out[after]) != std::string_view::npos);
    if (!listener) out[at + 1] = '_';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener* const listener = new Listener;
  if (size == 0) return 0;
  const auto control = data[0];
  listener->setAnswer(answerFrom({reinterpret_cast<const char*>(data) + 1, size - 1}, listener->address()));

  static const char* const kMethods[] = {"POST", "GET", "HEAD", "PUT"};
  http::Request request;
  request.method = kMethods[control & 3];
  request.url = http::parse("http://" + listener->address() + "/zarn/quillo/events").value();
  request.headers.set("Content-Type", "application/json");
  if (request.method != "GET" && request.method != "HEAD") request.body = R"({"title":"x"})";
  const auto replay = (control & 4) != 0 ? http::Exchanger::Replay::Allowed : http::Exchanger::Replay::Forbidden;

  http::CookieJar jar;
  http::TransportOptions options;
  options.skipVerify = true;
  options.timeout = std::chrono::milliseconds(3000);
  http::HttpClient client(options, jar);
  Result<http::Response> response = client.exchange(request, replay);
  if (!response) {
    fuzz::check(!response.error().text.empty(), "an exchange error without a text");
    return 0;
  }
  fuzz::check(response->body != nullptr, "a response without a body");
  // Any three digits make a status code ("038" is 38); 1xx other than 101 are skipped.
  fuzz::check(response->status >= 0 && response->status <= 999, "a status outside 0-999");
  fuzz::check(response->status == 101 || response->status / 100 != 1, "an informational answer was returned");
  fuzz::check(response->statusText.rfind(std::to_string(response->status), 0) == 0, "a status text without its code",
              response->statusText);
  // The body, read to its end or its error; an inflated body may be much larger than the input.
  std::size_t total = 0;
  char buffer[16 * 1024];
  for (;;) {
    Result<std::size_t> got = response->body->read(buffer, sizeof buffer);
    if (!got) {
      fuzz::check(!got.error().text.empty(), "a body error without a text");
      break;
    }
    fuzz::check(*got <= sizeof buffer, "a body read longer than its buffer");
    if (*got == 0) break;
    total += *got;
    if (total > (std::size_t{64} << 20)) break;
  }
  response->body->close();
  Result<std::size_t> closed = response->body->read(buffer, sizeof buffer);
  fuzz::check(!closed, "a closed body could still be read");
  return 0;
}
