#pragma once
// An answer's bytes held in memory, handed to the response reader in pieces of a fixed size
// (0: all at once), then the end of the connection as often as it is asked for; how often it
// was lets a caller see whether the reader asked again after the end. Like a socket that
// fails, it can be told to time out or fail at a chosen pull and at every one after it.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>

#include "client/http/message.h"
#include "client/http/response_reader.h"

namespace quillo::testsupport {

class MemorySource final : public http::ByteSource {
 public:
  MemorySource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}

  // From the pull with this index on (0: the first), `failure` comes instead of bytes or the
  // end: `http::headerTimeout()` for a source whose time ran out.
  void failFrom(std::size_t pull, Error failure) {
    failFrom_ = pull;
    failure_ = std::move(failure);
  }

  Result<Pulled> more(boost::beast::flat_buffer& buffer) override {
    if (pulls_++ >= failFrom_) return *failure_;
    const std::size_t left = data_.size() - offset_;
    if (left == 0) {
      ++endsGiven_;
      return Pulled::End;
    }
    const std::size_t n = piece_ == 0 ? left : std::min(piece_, left);
    auto space = buffer.prepare(n);
    std::copy_n(data_.data() + offset_, n, static_cast<char*>(space.data()));
    buffer.commit(n);
    offset_ += n;
    return Pulled::Bytes;
  }

  // How many times the end of the connection was reported.
  std::size_t endsGiven() const { return endsGiven_; }
  // How many bytes were handed out.
  std::size_t bytesGiven() const { return offset_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t offset_ = 0;
  std::size_t endsGiven_ = 0;
  std::size_t pulls_ = 0;
  std::size_t failFrom_ = static_cast<std::size_t>(-1);
  std::optional<Error> failure_;
};

}  // namespace quillo::testsupport
