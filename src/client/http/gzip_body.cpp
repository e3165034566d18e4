#include "client/http/gzip_body.h"

#include <zlib.h>

#include <climits>
#include <optional>

#include "client/http/fault.h"
#include "client/http/gzip_framing.h"

namespace quillo::http {
namespace {

Error invalidHeader() { return error(Fault::MalformedAnswer, "gzip: invalid header"); }
Error invalidChecksum() { return error(Fault::MalformedAnswer, "gzip: invalid checksum"); }
Error corruptInput() { return error(Fault::MalformedAnswer, "flate: corrupt input"); }
Error outOfMemory() { return Error(ErrorKind::Other, "gzip: out of memory"); }

}  // namespace

// zlib inflates the deflate data alone (raw); the header and trailer around it are read here.
struct GzipInflater::State {
  enum class Part { Header, Data, Trailer };

  z_stream zs{};
  bool initialised = false;
  bool inMember = false;  // a member's first byte was consumed and its trailer not complete
  Part part = Part::Header;
  GzipHeaderReader header;
  GzipTrailerReader trailer;
  std::optional<Error> failure;  // the first decoding error, repeated on every later read

  ~State() {
    if (initialised) inflateEnd(&zs);
  }

  void startMember() {
    inflateReset(&zs);
    part = Part::Header;
    header = {};
    trailer = {};
    inMember = true;
  }

  // Moves the input past `used` bytes that the framing took.
  void consume(std::size_t used) {
    zs.next_in += used;
    zs.avail_in -= static_cast<uInt>(used);
  }

  Result<std::size_t> decode(char* out, std::size_t size);
  Result<std::size_t> inflateData(char* out, std::size_t size);
  Status readHeader();
  Status readTrailer();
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
      if (inflateInit2(&s.zs, -MAX_WBITS) != Z_OK) return outOfMemory();
      s.initialised = true;
    }
    if (!s.inMember) s.startMember();  // the first member, or the next of a multi-member stream
    const uInt unread = s.zs.avail_in;
    Result<std::size_t> step = s.decode(out, size);
    if (!step.ok()) {
      s.failure.emplace(step.takeError());
      return *s.failure;
    }
    produced = *step;
    // With input to read and room to write, a step that does neither would do neither the
    // next time too: the stream is stuck, and this loop would spin until killed.
    if (produced == 0 && s.zs.avail_in == unread) {
      s.failure.emplace(corruptInput());
      return *s.failure;
    }
  }
  return produced;
}

// One step through the member: the header as far as the input goes, then its data until the
// input runs out or `out` is full, then its trailer. A fault anywhere in the step fails it,
// bytes decoded on the way included.
Result<std::size_t> GzipInflater::State::decode(char* out, std::size_t size) {
  if (part == Part::Header) {
    if (Status read = readHeader(); !read) return read.takeError();
    if (part == Part::Header) return std::size_t{0};
  }
  std::size_t produced = 0;
  if (part == Part::Data) {
    Result<std::size_t> got = inflateData(out, size);
    if (!got.ok()) return got;
    produced = *got;
    if (part == Part::Data) return produced;
  }
  if (Status read = readTrailer(); !read) return read.takeError();
  return produced;
}

Status GzipInflater::State::readHeader() {
  std::size_t used = 0;
  const GzipHeaderReader::Outcome outcome = header.read(zs.next_in, zs.avail_in, used);
  consume(used);
  switch (outcome) {
    case GzipHeaderReader::Outcome::NeedMore:
      return {};
    case GzipHeaderReader::Outcome::Complete:
      part = Part::Data;
      return {};
    case GzipHeaderReader::Outcome::Invalid:
    case GzipHeaderReader::Outcome::CrcMismatch:  // the header is what is wrong, not the data
      break;
  }
  return invalidHeader();
}

// The one place where zlib's return codes become errors.
Result<std::size_t> GzipInflater::State::inflateData(char* out, std::size_t size) {
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = static_cast<uInt>(size);
  const int rc = ::inflate(&zs, Z_NO_FLUSH);
  const std::size_t produced = size - zs.avail_out;
  trailer.count(reinterpret_cast<const unsigned char*>(out), produced);
  switch (rc) {
    case Z_STREAM_END:
      part = Part::Trailer;  // raw inflate stops right after the data: the trailer is next
      return produced;
    case Z_OK:
    case Z_BUF_ERROR:  // no progress: more input is needed (or the step guard above decides)
      return produced;
    case Z_MEM_ERROR:
      return outOfMemory();
    default:  // Z_DATA_ERROR and anything else a raw stream cannot give
      return corruptInput();
  }
}

Status GzipInflater::State::readTrailer() {
  std::size_t used = 0;
  const GzipTrailerReader::Outcome outcome = trailer.read(zs.next_in, zs.avail_in, used);
  consume(used);
  switch (outcome) {
    case GzipTrailerReader::Outcome::NeedMore:
      return {};
    case GzipTrailerReader::Outcome::Complete:
      inMember = false;
      return {};
    case GzipTrailerReader::Outcome::Mismatch:
      break;
  }
  return invalidChecksum();
}

}  // namespace quillo::http
