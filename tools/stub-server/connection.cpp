#include "connection.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace stub {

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
  readWantsWrite = false;
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Io::done;
  }
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: return Io::again;
    case SSL_ERROR_WANT_WRITE: readWantsWrite = true; return Io::again;
    case SSL_ERROR_ZERO_RETURN: return Io::closed;
    default: ERR_clear_error(); return Io::failed;
  }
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
  writeWantsRead = false;
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Io::done;
  }
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_WRITE: return Io::again;
    case SSL_ERROR_WANT_READ: writeWantsRead = true; return Io::again;
    default: ERR_clear_error(); return Io::failed;
  }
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
