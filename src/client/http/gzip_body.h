#pragma once
// Streaming gzip decoding of a response body: compressed bytes go in as they arrive, and as
// much plain text as fits comes out. Several gzip members in a row decode as one stream.

#include <cstddef>
#include <memory>

#include "base/error.h"

namespace quillo::http {

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Hands over the next compressed bytes; they must stay valid until needsInput() is true.
  void feed(const char* data, std::size_t size);
  bool needsInput() const;

  // Decodes into `out`; 0 means the fed bytes are used up (feed more, or the input ended).
  // Errors read "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input".
  Result<std::size_t> inflate(char* out, std::size_t size);

  // True while a member has begun and not reached its end: the input ending now is a cut.
  bool midStream() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillo::http
