#pragma once
// What went wrong in the HTTP client, beside the kind that decisions across modules read: the
// client's own codes, read by the retry rule, the transport and whoever sits above the client.

#include <optional>
#include <string>

#include "base/error.h"

namespace quillo::http {

enum class Fault {
  InvalidRequest,      // a request that cannot go out as it is: its method or host
  RefusedHeader,       // a header field name or value refused before anything was sent
  UnsupportedScheme,   // a URL scheme this client does not speak
  InvalidPort,         // a port outside 0-65535
  InvalidUrl,          // a text that does not parse as a URL
  Lookup,              // the host name did not resolve
  Connection,          // connecting, writing or reading failed, or the server hung up (kind Connection)
  HeaderTimeout,       // the attempt's time ran out before the response headers
  BodyTimeout,         // the attempt's time ran out while the body was read
  TlsUntrustedIssuer,  // a certificate, current and valid for the host, from an untrusted issuer
  Tls,                 // any other TLS fault: handshake, expiry, host name, set-up
  MalformedAnswer,     // bytes that are not a well-formed HTTP answer, or an undecodable body
  AnswerTooLarge,      // an answer over the size its reader takes
  RedirectLimit,       // the redirect chain reached its limit
  UnexpectedStatus,    // an answer whose status the retry rule tries again (5xx but 501, 429, 0)
};

// The error for `fault`: kind Connection for a connection's fault, Other for the rest.
Error error(Fault fault, std::string text);

// The HTTP client's code for `failure`, also through any wrapping that kept it; nullopt for an
// error the HTTP client did not make.
std::optional<Fault> faultOf(const Error& failure);

}  // namespace quillo::http
