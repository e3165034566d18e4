#include "client/http/delivery.h"

namespace quillo::http {
namespace {

bool isLoginRefusal(const Error& failure) {
  return failure.kind == ErrorKind::LoginRefused && (failure.httpStatus == 401 || failure.httpStatus == 403);
}

}  // namespace

Delivery deliveryOfAnswer(int status) {
  if (status >= 200 && status <= 299) return Delivery::Taken;
  // 408 and 429 speak of the request's timing, not of the event: another time may pass.
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return Delivery::RefusedForGood;
  return Delivery::NotYetDelivered;
}

Delivery deliveryOf(const Error& failure) {
  switch (failure.kind) {
    case ErrorKind::Configuration: return Delivery::WaitingOnOperator;
    // A login answer says nothing about the event: only who must act.
    case ErrorKind::LoginRefused:
      return isLoginRefusal(failure) ? Delivery::WaitingOnOperator : Delivery::NotYetDelivered;
    default: break;
  }
  // The server answered the event: its status decides, whatever failed after the head.
  if (failure.httpStatus != 0) return deliveryOfAnswer(failure.httpStatus);
  switch (failure.kind) {
    // Nothing a later attempt does differently: the address, or the event, stays as it is.
    case ErrorKind::InvalidUrl:
    case ErrorKind::UnsupportedScheme:
    case ErrorKind::InvalidPort:
    case ErrorKind::InvalidRequest:
    case ErrorKind::Unencodable:
    case ErrorKind::EventRejected:  // a 400 by what it is
      return Delivery::RefusedForGood;
    default:
      return Delivery::NotYetDelivered;
  }
}

std::string operatorFix(const Error& failure) {
  if (isLoginRefusal(failure)) {
    return "the server refused the login (" + std::to_string(failure.httpStatus) +
           "): check the user name and the password";
  }
  return failure.text;
}

}  // namespace quillo::http
