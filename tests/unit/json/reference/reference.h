#pragma once
// The JSON reader and writer as they stood before they scanned and copied runs in bulk, kept
// as the reference for json_scan_differential_test: the same declarations as json/decode.h
// and json/encode.h, in namespace quillo::json::reference. Test-only.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/value.h"

namespace quillo::json::reference {

Result<Event> decodeEvent(Reader& in);
Status decodeRecord(Reader& in, std::string_view recordName, std::span<const RecordField> fields);

Result<std::string> encode(const Event& event);
Result<std::string> encode(const Value& value);
Status encodeReleasing(std::string& out, Event&& event);
void appendString(std::string& out, std::string_view text);
void appendDouble(std::string& out, double value);

}  // namespace quillo::json::reference
