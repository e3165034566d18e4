/*
 * Turns the options into bound, listening, non-blocking sockets and, when a certificate file is
 * named, a TLS context. openListeners loads TLS first, because listenOn looks at listeners.tls to
 * choose the scheme of each URL, and then tells localhost, IPv4 and IPv6 hosts apart. Results
 * gather in the caller's Listeners, whose destructor releases whatever it still holds, so an error
 * return leaves nothing stored there to clean up.
 */
#include "listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/system_error.h"
#include "base/text.h"

namespace quillo::stub {
namespace {

// Reports the oldest queued error and drops the rest, so that a later failure does not show a
// leftover from this one.
std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

Status loadTls(const ServerOptions& options, Listeners& listeners) {
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr) return Error(ErrorKind::Other, "TLS setup: " + sslErrorText());
  // Stored before the steps that can fail: from here on the destructor frees it on an error
  // return.
  listeners.tls = tls;
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  // A client that drops the connection without a TLS close message then reads as an ordinary end,
  // and renegotiation is refused.
  SSL_CTX_set_options(tls, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(tls, SSL_MODE_RELEASE_BUFFERS);  // an idle connection holds no TLS buffers
  if (SSL_CTX_use_certificate_chain_file(tls, options.tlsCertFile.c_str()) != 1) {
    return Error(ErrorKind::Configuration, "TLS certificate " + options.tlsCertFile + ": " + sslErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(tls, options.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error(ErrorKind::Configuration, "TLS key " + options.tlsKeyFile + ": " + sslErrorText());
  }
  if (SSL_CTX_check_private_key(tls) != 1) {
    return Error(ErrorKind::Configuration,
                 "TLS key " + options.tlsKeyFile + " does not match the certificate: " + sslErrorText());
  }
  return {};
}

// Binds one listening socket; the port actually bound goes to `listeners.port`.
Status listenOn(const ServerOptions& options, Listeners& listeners, int family, const std::string& host,
                std::uint16_t wantedPort, int* errorNumber = nullptr) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(wantedPort);
    // The result goes unchecked because openListeners passes a fixed address or one inet_pton has
    // already accepted for this family.
    inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(wantedPort);
    inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  std::string shown = family == AF_INET6 ? "[" + host + "]" : host;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (errorNumber != nullptr) *errorNumber = errno;
    return systemError("socket", errno);
  }
  int one = 1;
  // Lets a restarted server bind while connections of the previous run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket from taking IPv4 traffic as well, which matters for a wildcard address
  // such as "::".
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    if (errorNumber != nullptr) *errorNumber = e;
    ::close(fd);
    return systemError("listen on " + shown + ":" + std::to_string(wantedPort), e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return systemError("listen", e);
  }
  // With a wanted port of 0 the system picks one; reading it back gives the URL, and the later ::1
  // socket, the real number.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    listeners.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  std::string url = std::string(listeners.tls != nullptr ? "https://" : "http://") + shown + ":" +
                    std::to_string(listeners.port) + options.base;
  listeners.sockets.push_back(ListenSocket{fd, family, std::move(url)});
  return {};
}

}  // namespace

Listeners::~Listeners() {
  for (auto& s : sockets) {
    // A descriptor of -1 already belongs to an acceptor, which closes it.
    if (s.fd >= 0) ::close(s.fd);
  }
  if (tls != nullptr) SSL_CTX_free(tls);
}

Status openListeners(const ServerOptions& options, Listeners& listeners) {
  if (!options.tlsCertFile.empty()) {
    if (Status loaded = loadTls(options, listeners); !loaded) return loaded;
  }
  const std::string& host = options.host;
  if (host == "localhost") {
    Status v4 = listenOn(options, listeners, AF_INET, "127.0.0.1", options.port);
    if (!v4) return v4;
    // Clients may try ::1 first for "localhost": listen there too, on the same port.
    int v6Error = 0;
    Status v6 = listenOn(options, listeners, AF_INET6, "::1", listeners.port, &v6Error);
    // A machine without IPv6 is no cause for a warning. Other failures, such as the port being
    // taken on ::1, are told but do not stop the server.
    if (!v6 && v6Error != EADDRNOTAVAIL && v6Error != EAFNOSUPPORT) {
      listeners.warnings.push_back("not listening on [::1]:" + std::to_string(listeners.port) + ": " +
                                   v6.error().text);
    }
    return {};
  }
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return listenOn(options, listeners, AF_INET, host, options.port);
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return listenOn(options, listeners, AF_INET6, host, options.port);
  return Error(ErrorKind::Syntax, "listen address " + text::quote(host) + " is neither an IP address nor localhost");
}

}  // namespace quillo::stub
