#pragma once
// The compact JSON writer for the event record: no blanks, map members in ascending byte
// order of their names, strings escaped for safe embedding in HTML, doubles in their
// shortest round-trip digits.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace quillo::json {

// What went wrong in the writer, beside the kind Other.
enum class Fault {
  Unencodable,  // a value that JSON cannot hold (NaN, an infinity): nothing was written
};
Error error(Fault fault, std::string text);
// The writer's code for `failure`, also through a wrapping that kept it; nullopt for any other.
std::optional<Fault> faultOf(const Error& failure);

// The JSON text of the event record; an absent record is written as null. Fails with
// "json: unsupported value: NaN" (or "+Inf", "-Inf"), Fault::Unencodable, for a number JSON
// cannot hold.
Result<std::string> encode(const Event& event);
Result<std::string> encode(const Value& value);
// The same text appended to `out`, freeing each part of the event once it is written, so that
// the event and its text are not held whole side by side; the event is left empty.
Status encodeReleasing(std::string& out, Event&& event);

// Appends `text` as a JSON string, quotes included: \" \\ \n \r \t, other control bytes as
// \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and each byte that is not
// part of valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view text);

// Appends a finite double as the writer prints it: "-0" for negative zero, exponent form
// (1e+21, 1.5e-7) below 1e-6 or from 1e21 in magnitude, plain digits otherwise.
void appendDouble(std::string& out, double value);

}  // namespace quillo::json
