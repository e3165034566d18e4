#pragma once
// Reads exactly one JSON value from a stream and stops at its end: the event record from
// standard input, and the flat answer record of the event endpoint.
//
// The value is read byte by byte as far as its last byte and no further: once an object,
// array, string or literal is closed the stream is not read again, so a producer that keeps
// its end open after the value cannot hold us up. Only a top-level number needs one more byte
// (or the end of the input) to know that it is complete. Whatever follows the value is never
// parsed. Syntax errors and "unexpected EOF" win over type errors; of the type errors, the
// first one met is reported once the value has been read to its end.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"
#include "json/value.h"

namespace quillo::json {

// Arrays and objects may nest this deep; one more level is refused.
inline constexpr std::size_t kMaxDepth = 10000;

// Reads one JSON value into the event record: numbers become doubles, null members stay Null,
// a name that occurs twice keeps its last value; a top-level null gives an absent record.
// Any other top-level kind than object or null is an error.
Result<Event> decodeEvent(Reader& in);

// Reads the event record as decodeEvent does, with the same errors, and appends the text that
// encodeReleasing writes of it (json/encode.h) to `out`, without making the record: the text
// is all that the event costs. Room reserved in `out` beforehand is filled with huge pages. On
// a failure `out` holds part of a text.
Status decodeEventText(Reader& in, std::string& out);

// One field of a flat record read by decodeRecord.
struct RecordField {
  std::string_view key;  // the member name; matched exactly, or failing that, without regard to case
  enum class Kind { Text, Int64 } kind;
  std::string* text;      // filled by a JSON string when kind is Text
  std::int64_t* number;   // filled by a JSON integer when kind is Int64
};

// Reads one JSON value into the fields of a record named `recordName` (used in error texts).
// A top-level null leaves the fields unchanged. Members of an object fill the field they
// match; other members are skipped; the last occurrence wins and a null member leaves its
// field unchanged. A value of the wrong kind is a type-mismatch error naming the record and key.
Status decodeRecord(Reader& in, std::string_view recordName, std::span<const RecordField> fields);

}  // namespace quillo::json
