#pragma once
// A request value to the bytes that go on the wire: the field checks that come before
// anything is sent, Basic authorization from the URL, the framing fields, Accept-Encoding.
// Pure: no connection, no clock.

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/http/message.h"
#include "client/http/url.h"

namespace quillo::http {

struct Wire {
  std::string bytes;      // the header, and the body when it is small
  std::string_view body;  // a large body, sent right after `bytes` from the caller's string
  bool askedForGzip = false;  // Accept-Encoding was added here, so the answer's gzip is undone
  bool asksClose = false;     // the request says "Connection: close"
};

// The request as sent, with the cookie store's "Cookie" value for it (may be empty). A method
// that is not a token, a Host with a blank or control character, and a field name that is not
// a token or a value with a control character other than tab refuse the request.
Result<Wire> writeRequest(const std::string& method, const Url& url, const Headers& fields, const std::string& body,
                          const std::string& jarCookies);

}  // namespace quillo::http
