/*
 * Makes errors that carry a Fault and reads the code back through the same kFaults, so that a
 * failure's record can depend on it.
 */
#include "client/fault.h"

#include <utility>

namespace quillo::client {
namespace {

constexpr ErrorCodes<Fault> kFaults("client");

}  // namespace

Error error(Fault fault, std::string text) { return kFaults.make(ErrorKind::Other, fault, std::move(text)); }

std::optional<Fault> faultOf(const Error& failure) { return kFaults.of(failure); }

logging::LogValue recorded(const Error& failure) {
  const std::optional<Fault> fault = faultOf(failure);
  // An empty optional equals neither value, so another module's error takes the last return.
  if (fault == Fault::EventRejected || fault == Fault::AnswerStatus) return logging::LogValue(failure.text + " ");
  return logging::LogValue(failure);
}

}  // namespace quillo::client
