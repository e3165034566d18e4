#include "connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace stub {

namespace {

// What the result `r` of SSL_read or SSL_write means: `n` bytes moved, a wait, or the end. The
// call's own wait (`ownWant`: WANT_READ for a read) is the usual one; the other one means TLS
// needs the opposite readiness first, and sets `wantsOther` so the loop waits for it.
Io tlsOutcome(SSL* ssl, int r, std::size_t& n, int ownWant, bool& wantsOther) {
  wantsOther = false;
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Io::done;
  }
  const int error = SSL_get_error(ssl, r);
  if (error == ownWant) return Io::again;
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    wantsOther = true;
    return Io::again;
  }
  if (error == SSL_ERROR_ZERO_RETURN) return Io::closed;
  ERR_clear_error();
  return Io::failed;
}

}  // namespace

Conn::~Conn() {
  if (ssl != nullptr) SSL_free(ssl);
  if (fd >= 0) ::close(fd);
}

void Conn::release(Clock::time_point now) {
  while (!held.empty() && held.front().due <= now) {
    out += held.front().bytes;
    held.pop_front();
  }
}

Io Conn::readSome(std::string& buffer, std::size_t& n) {
  if (ssl == nullptr) {
    for (;;) {
      ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (r > 0) {
        n = static_cast<std::size_t>(r);
        return Io::done;
      }
      if (r == 0) return Io::closed;
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::again : Io::failed;
    }
  }
  ERR_clear_error();
  int r = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
  return tlsOutcome(ssl, r, n, SSL_ERROR_WANT_READ, readWantsWrite);
}

Io Conn::writeSome(std::size_t& n) {
  const char* data = out.data() + outPos;
  std::size_t size = out.size() - outPos;
  if (ssl == nullptr) {
    for (;;) {
      ssize_t r = ::send(fd, data, size, MSG_NOSIGNAL);
      if (r >= 0) {
        n = static_cast<std::size_t>(r);
        return Io::done;
      }
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? Io::again : Io::failed;
    }
  }
  ERR_clear_error();
  int r = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
  return tlsOutcome(ssl, r, n, SSL_ERROR_WANT_WRITE, writeWantsRead);
}

bool Conn::flush() {
  while (!flushed()) {
    std::size_t n = 0;
    Io r = writeSome(n);
    if (r == Io::again) return true;
    if (r != Io::done) return false;
    outPos += n;
  }
  out.clear();
  outPos = 0;
  return true;
}

}  // namespace stub
