#pragma once
// An answer's bytes held in memory, handed to the response reader in pieces of a fixed size
// (0: all at once), then the end of the connection as often as it is asked for; how often it
// was lets a caller see whether the reader asked again after the end.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>

#include "client/http/response_reader.h"

namespace testsupport {

class MemorySource final : public http::ByteSource {
 public:
  MemorySource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}

  Pull more(boost::beast::flat_buffer& buffer) override {
    const std::size_t left = data_.size() - offset_;
    if (left == 0) {
      ++endsGiven_;
      return {Outcome::End, {}};
    }
    const std::size_t n = piece_ == 0 ? left : std::min(piece_, left);
    auto space = buffer.prepare(n);
    std::copy_n(data_.data() + offset_, n, static_cast<char*>(space.data()));
    buffer.commit(n);
    offset_ += n;
    return {Outcome::Bytes, {}};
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
};

}  // namespace testsupport
