#pragma once
// What went wrong in the client's own exchanges, the login and the event post, beside the kind
// Other: read by the delivery rule (client/delivery.h) and the records of a failure.

#include <optional>
#include <string>

#include "base/error.h"
#include "log/logger.h"

namespace quillo::client {

enum class Fault {
  LoginRefused,   // the login was answered with another status than 200, kept as the error's httpStatus
  EventRejected,  // the server judged the event itself and refused it (400): the text is the server's
  AnswerStatus,   // an answer to the event whose status fails it (kept as the error's httpStatus)
};

Error error(Fault fault, std::string text);

// The client's code for `failure`, also through a wrapping that kept it; nullopt for an error
// the client did not make.
std::optional<Fault> faultOf(const Error& failure);

// `failure` as the records print it (the tool's, the flusher's and the flusher's note of why an
// entry waits): its text, and after an answer that refused the event (EventRejected,
// AnswerStatus) a space, as these records have always shown it.
logging::LogValue recorded(const Error& failure);

}  // namespace quillo::client
