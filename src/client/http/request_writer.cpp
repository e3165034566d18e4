#include "client/http/request_writer.h"

#include <algorithm>

#include "base/text.h"
#include "base/version.h"
#include "client/http/fault.h"

namespace quillo::http {
namespace {

using text::equalsIgnoringCase;

// Bodies up to this size go out in the same buffer as the header; a larger one is sent from
// the caller's string, without a copy.
constexpr std::size_t kInlineBody = 64 * 1024;

using text::isToken;

// Control characters other than tab, DEL included, could end the field or the header early.
bool isValidFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string base64(std::string_view in) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Values go out without leading or trailing blanks and tabs.
using text::trimBlanks;

// Every field is checked before anything is sent: a control character in a value could
// smuggle a second header or request onto the connection.
Status checkRequest(const std::string& method, const Url& url, const Headers& fields, const std::string& jarCookies) {
  if (!isToken(method)) return error(Fault::InvalidRequest, "invalid method " + text::quote(method));
  if (!isValidFieldValue(url.host) || url.host.find(' ') != std::string::npos) {
    return error(Fault::InvalidRequest, "invalid Host header");
  }
  for (const auto& [name, value] : fields.fields) {
    if (!isToken(name)) return error(Fault::RefusedHeader, "invalid header field name " + text::quote(name));
    if (!isValidFieldValue(value)) {
      return error(Fault::RefusedHeader, "invalid header field value for " + text::quote(name));
    }
  }
  if (!isValidFieldValue(jarCookies)) return error(Fault::RefusedHeader, "invalid header field value for \"Cookie\"");
  return {};
}

// The caller's fields, the caller's cookies joined with the store's into one "Cookie" field.
void writeFields(const Headers& fields, const std::string& jarCookies, Wire& wire) {
  std::string& out = wire.bytes;
  std::string cookie;
  for (const auto& [name, value] : fields.fields) {
    // The framing fields come from the body and the URL, never from the caller.
    if (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
        equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Trailer")) {
      continue;
    }
    if (equalsIgnoringCase(name, "Cookie")) {
      cookie += cookie.empty() ? value : "; " + value;
      continue;
    }
    if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) wire.asksClose = true;
    out += name;
    out += ": ";
    out += trimBlanks(value);  // an empty token goes out as "Authorization: Token"
    out += "\r\n";
  }
  if (!jarCookies.empty()) cookie += cookie.empty() ? jarCookies : "; " + jarCookies;
  if (!cookie.empty()) out += "Cookie: " + cookie + "\r\n";
}

}  // namespace

Result<Wire> writeRequest(const std::string& method, const Url& url, const Headers& fields, const std::string& body,
                          const std::string& jarCookies) {
  if (Status checked = checkRequest(method, url, fields, jarCookies); !checked) return checked.takeError();

  Wire wire;
  std::string& out = wire.bytes;
  const bool inlineBody = body.size() <= kInlineBody;
  out.reserve(256 + (inlineBody ? body.size() : 0));
  out += method;
  out += ' ';
  out += url.requestTarget();
  out += " HTTP/1.1\r\nHost: ";
  out += url.host;
  out += "\r\n";
  if (fields.find("User-Agent") == nullptr) {
    out += "User-Agent: ";
    out += version::kUserAgent;
    out += "\r\n";
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  const std::string* authorization = fields.find("Authorization");
  if (url.hasUser && (authorization == nullptr || authorization->empty())) {
    out += "Authorization: Basic " + base64(url.user + ":" + url.password) + "\r\n";
  }
  writeFields(fields, jarCookies, wire);
  if (fields.find("Accept-Encoding") == nullptr) {
    out += "Accept-Encoding: gzip\r\n";
    wire.askedForGzip = true;
  }
  out += "\r\n";
  if (inlineBody) {
    out += body;
  } else {
    wire.body = body;
  }
  return wire;
}

}  // namespace quillo::http
