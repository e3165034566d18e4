#pragma once
// URLs: parsing, the text form the parser gives back, reference resolution, and the
// redacted form (password shown as ***) used wherever a URL is logged or in an error text.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::http {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string opaque;    // for "scheme:opaque" forms without "//"
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // host or host:port as written ([v6]:port keeps its brackets), decoded
  std::string path;      // decoded path
  std::string rawPath;   // the escaped path as written, when it differs from the default escaping
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;  // escaped query without "?"
  std::string fragment;  // decoded fragment without "#"
  std::string rawFragment;  // the escaped fragment as written, when it differs from the default escaping
  bool omitHost = false;    // "scheme:/path": an absolute path with no authority at all

  std::string toString() const;  // the text form
  std::string redacted() const;  // the text form with the password shown as ***

  std::string hostname() const;  // host without port and without IPv6 brackets
  std::string port() const;      // the explicit port, or empty
  // The explicit port, or the scheme's default: "443" for https, "80" for any other.
  std::string portOrDefault() const {
    std::string explicitPort = port();
    if (!explicitPort.empty()) return explicitPort;
    return scheme == "https" ? "443" : "80";
  }
  std::string requestTarget() const;  // escaped path (or "/") with "?query"
};

// Errors read: parse "<text>": <reason>
Result<Url> parse(std::string_view text);

// The URL text with the password of an evident "scheme://user:password@host" shown as ***;
// a best effort on text that need not parse (used for the text inside parse errors).
std::string redactText(std::string_view text);

// A dotted quad: four decimal numbers from 0 to 255 of one to three digits each.
bool isIPv4(std::string_view host);

// Resolves `reference` against `base` as a URL reference (RFC 3986, section 5.2).
Url resolveReference(const Url& base, const Url& reference);

}  // namespace quillo::http
