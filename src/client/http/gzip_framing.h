#pragma once
// The gzip framing around a member's deflate data (RFC 1952): the header before it and the
// trailer after it, read as their bytes arrive, however few at a time. Neither holds more than
// a few bytes: a file name, comment or extra field is checked into the header CRC and dropped.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillo::http {

// One member's header, from its magic bytes to its end.
class GzipHeaderReader {
 public:
  enum class Outcome {
    NeedMore,     // every byte given was taken; the header goes on
    Complete,     // the header ended; what follows is deflate data
    Invalid,      // not the magic bytes, a method other than deflate, or reserved flags set
    CrcMismatch,  // the header's own CRC-16 does not match its bytes
  };

  // Takes bytes from the front of `data` up to the header's end or its first fault; `used`
  // tells how many. Faults show once the field holding them is whole (the magic takes both of
  // its bytes, the method is judged together with the flags that follow it).
  Outcome read(const unsigned char* data, std::size_t size, std::size_t& used);

 private:
  // The fields in the order they arrive; the optional ones only when their flag is set.
  enum class Field : std::uint8_t {
    Magic,
    MethodAndFlags,
    Time,
    ExtraFlagsAndOs,
    ExtraLength,
    Extra,
    Name,
    Comment,
    HeaderCrc,
    Complete,
  };

  Outcome take(unsigned char byte);
  Outcome fixedFieldDone();
  bool present(Field field) const;
  Outcome moveOn();

  Field field_ = Field::Magic;
  std::array<unsigned char, 4> fixed_{};  // the bytes so far of a fixed-size field
  std::size_t have_ = 0;
  unsigned char flags_ = 0;
  std::uint32_t extraLeft_ = 0;
  std::uint32_t crc_ = 0;  // CRC-32 of the header bytes before its CRC-16
};

// One member's trailer: the CRC-32 and the length (mod 2^32) of what its data decoded to.
class GzipTrailerReader {
 public:
  enum class Outcome {
    NeedMore,  // every byte given was taken; the trailer goes on
    Complete,  // both values matched: the member ended
    Mismatch,  // the CRC (judged once its 4 bytes are in) or the length does not match
  };

  // Counts decoded bytes of the member into the values the trailer must match.
  void count(const unsigned char* data, std::size_t size);

  // Takes bytes from the front of `data` up to the trailer's end or its fault; `used` tells
  // how many.
  Outcome read(const unsigned char* data, std::size_t size, std::size_t& used);

 private:
  std::uint32_t crc_ = 0;
  std::uint32_t length_ = 0;
  std::array<unsigned char, 8> bytes_{};
  std::size_t have_ = 0;
};

}  // namespace quillo::http
