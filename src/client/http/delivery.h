#pragma once
// What became of an event that was posted, or could not be: the one rule that the tool's keep
// decision, the flusher and (where it agrees) the retry rule read. It reads an error's kind and
// the status of the answer it is about (Error::httpStatus), never its text.
//
//   taken                 any 2xx answer to the event, readable or not: never kept, never sent again
//   refused for good      a 4xx answer to the event but 408 and 429, whatever its body; an address
//                         or scheme that cannot be used; an event that cannot be written as JSON
//   not yet delivered     no answer (lookup, connect, TLS, time-out, a connection lost before the
//                         answer), 5xx, 408, 429, any other status, a failed login, a failing token
//                         script: kept, and the entries behind it wait in order
//   waiting on operator   a login answered 401 or 403, a missing secret, a missing or untrusted
//                         token script (ErrorKind::Configuration): kept, until someone mends it

#include <string>

#include "base/error.h"

namespace quillo::http {

enum class Delivery { Taken, RefusedForGood, NotYetDelivered, WaitingOnOperator };

// The verdict of an answer with this status to the event post.
Delivery deliveryOfAnswer(int status);

// The verdict of a failed login or event post.
Delivery deliveryOf(const Error& failure);

// For a failure waiting on the operator: what to mend, as the records that keep the event say it.
std::string operatorFix(const Error& failure);

}  // namespace quillo::http
