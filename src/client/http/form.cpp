/*
 * Builds a form body in one string, encoding names and values byte by byte.
 */
#include "client/http/form.h"

#include "base/text.h"

namespace quillo::http {
namespace {

void appendEncoded(std::string& out, const std::string& s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (text::isLetter(c) || text::isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // '/' is 0x2F: the high half gives 2, the low half 15, so "%2F".
      out += text::kUpperHexDigits[b >> 4];
      out += text::kUpperHexDigits[b & 0xF];
    }
  }
}

}  // namespace

std::string encodeForm(const FormFields& fields) {
  std::string out;
  for (const auto& [name, values] : fields) {
    for (const std::string& value : values) {
      // A name with an empty list adds nothing, not even a separator.
      if (!out.empty()) out += '&';
      appendEncoded(out, name);
      out += '=';
      appendEncoded(out, value);
    }
  }
  return out;
}

}  // namespace quillo::http
