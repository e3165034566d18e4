#include "client/delivery.h"

#include <optional>

#include "client/fault.h"
#include "client/http/fault.h"
#include "json/encode.h"

namespace quillo::client {
namespace {

using http::Delivery;

bool isLoginRefusal(const Error& failure) {
  return faultOf(failure) == Fault::LoginRefused && (failure.httpStatus == 401 || failure.httpStatus == 403);
}

// Nothing a later attempt does differently: the address, or the event, stays as it is.
bool isUnsendable(const Error& failure) {
  const std::optional<http::Fault> fault = http::faultOf(failure);
  return fault == http::Fault::InvalidUrl || fault == http::Fault::UnsupportedScheme ||
         fault == http::Fault::InvalidPort || fault == http::Fault::InvalidRequest ||
         json::faultOf(failure) == json::Fault::Unencodable ||
         faultOf(failure) == Fault::EventRejected;  // a 400 by what it is
}

}  // namespace

Delivery deliveryOf(const Error& failure) {
  if (failure.kind == ErrorKind::Configuration) return Delivery::WaitingOnOperator;
  if (failure.kind == ErrorKind::OutOfFiles) return Delivery::LocalFault;
  // A login answer says nothing about the event: only who must act.
  if (faultOf(failure) == Fault::LoginRefused) {
    return isLoginRefusal(failure) ? Delivery::WaitingOnOperator : Delivery::NotYetDelivered;
  }
  // The server answered the event: its status decides, whatever failed after the head.
  if (failure.httpStatus != 0) return http::deliveryOfAnswer(failure.httpStatus);
  return isUnsendable(failure) ? Delivery::RefusedForGood : Delivery::NotYetDelivered;
}

std::string operatorFix(const Error& failure, Secret secret) {
  if (isLoginRefusal(failure)) {
    return "the server refused the login (" + std::to_string(failure.httpStatus) +
           "): check the user name and the password";
  }
  if (failure.httpStatus == 401 || failure.httpStatus == 403) {
    return "the server refused the event (" + std::to_string(failure.httpStatus) + "): " +
           (secret == Secret::Token ? "check the shared token" : "check the user name and the password");
  }
  return failure.text;
}

}  // namespace quillo::client
