#pragma once
// What became of an event that was posted, or could not be: the one rule that the tool's keep
// decision and the flusher read. It reads an error's kind, the code of the module that made it
// and the status of the answer it is about (Error::httpStatus), never its text. The answer's
// part, by status alone, is the HTTP client's (http::deliveryOfAnswer), which its retry rule
// reads too.
//
//   taken                 any 2xx answer to the event, readable or not: never kept, never sent again
//   refused for good      a 4xx answer to the event but 401, 403, 408 and 429, whatever its body;
//                         an address or scheme that cannot be used; an event that cannot be
//                         written as JSON
//   not yet delivered     no answer (lookup, connect, TLS, time-out, a connection lost before the
//                         answer), 5xx, 408, 429, any other status, a failed login, a failing token
//                         script: kept, and the entries behind it wait in order
//   waiting on operator   a login or an event answered 401 or 403 (the secret was refused, which
//                         ever it is), a missing secret, a missing or untrusted token script
//                         (ErrorKind::Configuration): kept, until someone mends it
//   local fault           no descriptor left for the socket, a pipe or a file
//                         (ErrorKind::OutOfFiles): the tool keeps nothing and fails (1), the
//                         flusher keeps the entry and stops with status 1

#include <string>

#include "base/error.h"
#include "client/http/delivery.h"

namespace quillo::client {

// The verdict of a failed login or event post.
http::Delivery deliveryOf(const Error& failure);

// The secret a run or a group of entries authenticates with.
enum class Secret {
  Password,  // the form login with the user name and the password
  Token,     // the shared token, through the token script
};

// For a failure waiting on the operator: what to mend, as the records that keep the event say
// it. A refusal of the event names the secret it went with:
// "the server refused the event (401): check the shared token".
std::string operatorFix(const Error& failure, Secret secret);

}  // namespace quillo::client
