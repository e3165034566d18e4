/*
 * Reads a gzip member's header and trailer as state machines that can stop after any byte and
 * resume on the next call. The header reader passes each byte to take(), which gathers fixed-size
 * fields for fixedFieldDone() and skips over variable ones; moveOn() then picks the next field by
 * the flags. The trailer reader compares its bytes with the CRC and length gathered by count(), so
 * all decoded data must be counted before the trailer is read.
 */
#include "client/http/gzip_framing.h"

#include <zlib.h>

namespace quillo::http {
namespace {

constexpr unsigned char kMagic0 = 0x1f;
constexpr unsigned char kMagic1 = 0x8b;
constexpr unsigned char kDeflate = 8;

// FLG bits; FTEXT (0x01) says nothing the decoding needs.
constexpr unsigned char kHeaderCrc = 0x02;
constexpr unsigned char kExtra = 0x04;
constexpr unsigned char kName = 0x08;
constexpr unsigned char kComment = 0x10;
constexpr unsigned char kReserved = 0xe0;

std::uint32_t crcOf(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, size));
}

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t width) {
  std::uint32_t value = 0;
  // Runs from the last byte down: 0x34 0x12 gives 0x12, then 0x1234.
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

GzipHeaderReader::Outcome GzipHeaderReader::read(const unsigned char* data, std::size_t size, std::size_t& used) {
  used = 0;
  while (used < size && field_ != Field::Complete) {
    const unsigned char byte = data[used++];
    // The CRC field stays out of the sum it is compared with. This must come before take(), which
    // may move field_ on.
    if (field_ != Field::HeaderCrc) crc_ = crcOf(crc_, &byte, 1);
    const Outcome outcome = take(byte);
    if (outcome != Outcome::NeedMore) return outcome;
  }
  return field_ == Field::Complete ? Outcome::Complete : Outcome::NeedMore;
}

GzipHeaderReader::Outcome GzipHeaderReader::take(unsigned char byte) {
  switch (field_) {
    case Field::Extra:
      // Never reached with zero left, which would wrap: present() skips an empty extra field.
      if (--extraLeft_ == 0) return moveOn();
      return Outcome::NeedMore;
    case Field::Name:
    case Field::Comment:
      if (byte == 0) return moveOn();  // both end at a zero byte, however long they run
      return Outcome::NeedMore;
    default:
      break;
  }
  fixed_[have_++] = byte;
  const std::size_t width = field_ == Field::Time ? 4 : 2;
  if (have_ < width) return Outcome::NeedMore;
  have_ = 0;
  return fixedFieldDone();
}

GzipHeaderReader::Outcome GzipHeaderReader::fixedFieldDone() {
  switch (field_) {
    case Field::Magic:
      if (fixed_[0] != kMagic0 || fixed_[1] != kMagic1) return Outcome::Invalid;
      break;
    case Field::MethodAndFlags:
      if (fixed_[0] != kDeflate || (fixed_[1] & kReserved) != 0) return Outcome::Invalid;
      flags_ = fixed_[1];
      break;
    case Field::ExtraLength:
      extraLeft_ = littleEndian(fixed_.data(), 2);
      break;
    case Field::HeaderCrc:
      // The field holds the low half of the CRC-32: for 0x1234abcd the bytes must be cd ab.
      if (littleEndian(fixed_.data(), 2) != (crc_ & 0xffff)) return Outcome::CrcMismatch;
      break;
    default:  // the time, the extra flags and the system: nothing to check
      break;
  }
  return moveOn();
}

bool GzipHeaderReader::present(Field field) const {
  switch (field) {
    case Field::ExtraLength:
      return (flags_ & kExtra) != 0;
    case Field::Extra:
      // The length is known by now, since ExtraLength comes just before this field.
      return (flags_ & kExtra) != 0 && extraLeft_ > 0;
    case Field::Name:
      return (flags_ & kName) != 0;
    case Field::Comment:
      return (flags_ & kComment) != 0;
    case Field::HeaderCrc:
      return (flags_ & kHeaderCrc) != 0;
    default:
      return true;
  }
}

// On to the next field the flags call for; the header is complete after the last of them.
GzipHeaderReader::Outcome GzipHeaderReader::moveOn() {
  // Stops at Complete at the latest, as present() is true for it. With only kName set,
  // ExtraFlagsAndOs leads past ExtraLength and Extra to Name.
  do {
    field_ = static_cast<Field>(static_cast<int>(field_) + 1);
  } while (!present(field_));
  return field_ == Field::Complete ? Outcome::Complete : Outcome::NeedMore;
}

void GzipTrailerReader::count(const unsigned char* data, std::size_t size) {
  // Continues from the earlier value, so how the data is split into calls does not matter.
  crc_ = crcOf(crc_, data, size);
  length_ += static_cast<std::uint32_t>(size);  // wraps: the trailer holds the length mod 2^32
}

GzipTrailerReader::Outcome GzipTrailerReader::read(const unsigned char* data, std::size_t size, std::size_t& used) {
  used = 0;
  while (used < size && have_ < bytes_.size()) {
    bytes_[have_++] = data[used++];
    if (have_ == 4 && littleEndian(bytes_.data(), 4) != crc_) return Outcome::Mismatch;
    if (have_ == 8 && littleEndian(bytes_.data() + 4, 4) != length_) return Outcome::Mismatch;
  }
  return have_ == bytes_.size() ? Outcome::Complete : Outcome::NeedMore;
}

}  // namespace quillo::http
