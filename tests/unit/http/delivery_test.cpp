// The delivery rule by kind and status: every row of what is kept, refused, taken or left to
// the operator, and that the retry rule never retries an answer the rule settles.

#include "client/http/delivery.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace quillo::http {
namespace {

Error answered(ErrorKind kind, int status) { return Error(kind, "some text").aboutAnswer(status); }

TEST(Delivery, AnswersToTheEventByStatus) {
  struct Case {
    int status;
    Delivery delivery;
  };
  const Case cases[] = {
      {200, Delivery::Taken},           {201, Delivery::Taken},           {204, Delivery::Taken},
      {299, Delivery::Taken},           {400, Delivery::RefusedForGood},  {401, Delivery::RefusedForGood},
      {403, Delivery::RefusedForGood},  {404, Delivery::RefusedForGood},  {407, Delivery::RefusedForGood},
      {408, Delivery::NotYetDelivered}, {409, Delivery::RefusedForGood},  {413, Delivery::RefusedForGood},
      {428, Delivery::RefusedForGood},  {429, Delivery::NotYetDelivered}, {430, Delivery::RefusedForGood},
      {499, Delivery::RefusedForGood},  {500, Delivery::NotYetDelivered}, {501, Delivery::NotYetDelivered},
      {503, Delivery::NotYetDelivered}, {599, Delivery::NotYetDelivered}, {199, Delivery::NotYetDelivered},
      {300, Delivery::NotYetDelivered}, {304, Delivery::NotYetDelivered}, {399, Delivery::NotYetDelivered},
      {600, Delivery::NotYetDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(deliveryOfAnswer(c.status), c.delivery);
    // Whatever failed after the head: a status refused, a body that is not JSON, one cut short.
    for (ErrorKind kind : {ErrorKind::AnswerStatus, ErrorKind::EventRejected, ErrorKind::MalformedAnswer,
                           ErrorKind::AnswerTooLarge, ErrorKind::Connection, ErrorKind::BodyTimeout,
                           ErrorKind::UnexpectedStatus}) {
      EXPECT_EQ(deliveryOf(answered(kind, c.status)), c.delivery) << static_cast<int>(kind);
    }
  }
}

TEST(Delivery, FailuresWithoutAnAnswerByKind) {
  struct Case {
    ErrorKind kind;
    Delivery delivery;
  };
  const Case cases[] = {
      {ErrorKind::InvalidUrl, Delivery::RefusedForGood},
      {ErrorKind::UnsupportedScheme, Delivery::RefusedForGood},
      {ErrorKind::InvalidPort, Delivery::RefusedForGood},
      {ErrorKind::InvalidRequest, Delivery::RefusedForGood},
      {ErrorKind::Unencodable, Delivery::RefusedForGood},
      {ErrorKind::EventRejected, Delivery::RefusedForGood},
      {ErrorKind::Configuration, Delivery::WaitingOnOperator},
      {ErrorKind::Other, Delivery::NotYetDelivered},  // a token script that failed
      {ErrorKind::System, Delivery::NotYetDelivered},
      {ErrorKind::Lookup, Delivery::NotYetDelivered},
      {ErrorKind::Connection, Delivery::NotYetDelivered},
      {ErrorKind::HeaderTimeout, Delivery::NotYetDelivered},
      {ErrorKind::BodyTimeout, Delivery::NotYetDelivered},
      {ErrorKind::Tls, Delivery::NotYetDelivered},
      {ErrorKind::TlsUntrustedIssuer, Delivery::NotYetDelivered},
      {ErrorKind::MalformedAnswer, Delivery::NotYetDelivered},
      {ErrorKind::RedirectLimit, Delivery::NotYetDelivered},
      {ErrorKind::RefusedHeader, Delivery::NotYetDelivered},  // a token script's output
      {ErrorKind::UnexpectedStatus, Delivery::NotYetDelivered},  // given up on status 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deliveryOf(Error(c.kind, "text")), c.delivery) << static_cast<int>(c.kind);
    // The kind of what a wrapping error reports decides, not its words.
    EXPECT_EQ(deliveryOf(wrapError("POST x giving up after 1 attempt(s)", Error(c.kind, "text"))), c.delivery);
  }
}

// A login answer says who must act, never what became of the event: only 401 and 403 wait on
// the operator, any other status (a 2xx but 200, a 404) waits for the next run.
TEST(Delivery, LoginAnswers) {
  for (int status : {401, 403}) {
    const Error refused = answered(ErrorKind::LoginRefused, status);
    EXPECT_EQ(deliveryOf(refused), Delivery::WaitingOnOperator) << status;
    EXPECT_EQ(operatorFix(refused),
              "the server refused the login (" + std::to_string(status) + "): check the user name and the password");
  }
  for (int status : {201, 204, 302, 400, 404, 407, 413, 500}) {
    EXPECT_EQ(deliveryOf(answered(ErrorKind::LoginRefused, status)), Delivery::NotYetDelivered) << status;
  }
  // A missing secret or script says itself what to mend.
  EXPECT_EQ(operatorFix(Error(ErrorKind::Configuration, "no password specified")), "no password specified");
}

}  // namespace
}  // namespace quillo::http
