#include "client/http/gzip_body.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>

namespace quillo::http {

struct GzipInflater::State {
  z_stream zs{};
  bool initialised = false;
  bool inMember = false;  // a member's first byte was consumed and its end not reached
  std::optional<Error> failure;  // the first decoding error, repeated on every later read

  ~State() {
    if (initialised) inflateEnd(&zs);
  }
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {}
GzipInflater::~GzipInflater() = default;

void GzipInflater::feed(const char* data, std::size_t size) {
  state_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  state_->zs.avail_in = static_cast<uInt>(size);
}

bool GzipInflater::needsInput() const { return state_->zs.avail_in == 0; }

bool GzipInflater::midStream() const { return state_->inMember; }

Result<std::size_t> GzipInflater::inflate(char* out, std::size_t size) {
  State& s = *state_;
  if (s.failure) return *s.failure;
  if (size == 0) return std::size_t{0};
  if (size > UINT_MAX) size = UINT_MAX;
  std::size_t produced = 0;
  while (produced == 0 && s.zs.avail_in > 0) {
    if (!s.initialised) {
      if (inflateInit2(&s.zs, 16 + MAX_WBITS) != Z_OK) return Error(ErrorKind::Other, "gzip: out of memory");
      s.initialised = true;
    } else if (!s.inMember) {
      inflateReset(&s.zs);  // the next member of a multi-member stream
    }
    s.inMember = true;
    s.zs.next_out = reinterpret_cast<Bytef*>(out);
    s.zs.avail_out = static_cast<uInt>(size);
    const uInt unread = s.zs.avail_in;
    const int rc = ::inflate(&s.zs, Z_NO_FLUSH);
    produced = size - s.zs.avail_out;
    if (rc == Z_STREAM_END) s.inMember = false;
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
      // With input to read and room to write, a call that does neither would do neither the
      // next time too: the stream is stuck, and this loop would spin until killed.
      if (produced == 0 && s.zs.avail_in == unread) {
        s.failure.emplace(ErrorKind::MalformedAnswer, "flate: corrupt input");
        return *s.failure;
      }
      continue;
    }
    const std::string message = s.zs.msg != nullptr ? s.zs.msg : "";
    if (message == "incorrect header check" || message == "unknown compression method" ||
        message == "unknown header flags set") {
      s.failure.emplace(ErrorKind::MalformedAnswer, "gzip: invalid header");
    } else if (message == "incorrect data check" || message == "incorrect length check") {
      s.failure.emplace(ErrorKind::MalformedAnswer, "gzip: invalid checksum");
    } else if (rc == Z_MEM_ERROR) {
      s.failure.emplace(ErrorKind::Other, "gzip: out of memory");
    } else {
      s.failure.emplace(ErrorKind::MalformedAnswer, "flate: corrupt input");
    }
    return *s.failure;
  }
  return produced;
}

}  // namespace quillo::http
