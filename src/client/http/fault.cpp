/*
 * Builds the client's errors from its fault codes and reads the codes back, both through the one
 * kFaults object.
 */
#include "client/http/fault.h"

#include <utility>

namespace quillo::http {
namespace {

constexpr ErrorCodes<Fault> kFaults("http");

}  // namespace

Error error(Fault fault, std::string text) {
  return kFaults.make(fault == Fault::Connection ? ErrorKind::Connection : ErrorKind::Other, fault, std::move(text));
}

std::optional<Fault> faultOf(const Error& failure) { return kFaults.of(failure); }

}  // namespace quillo::http
