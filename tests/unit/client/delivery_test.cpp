// The delivery rule by kind, detail and status: every row of what is kept, refused, taken or left to
// the operator, and that the retry rule never retries an answer the rule settles.

#include "client/delivery.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "base/system_error.h"
#include "client/auth/token_script.h"
#include "client/fault.h"
#include "client/http/fault.h"
#include "json/encode.h"

using namespace quillo;

namespace quillo::client {
namespace {

using http::Delivery;
using http::deliveryOfAnswer;

Error answered(Error failure, int status) { return std::move(failure).aboutAnswer(status); }

TEST(Delivery, AnswersToTheEventByStatus) {
  struct Case {
    int status;
    Delivery delivery;
  };
  const Case cases[] = {
      {200, Delivery::Taken},           {201, Delivery::Taken},           {204, Delivery::Taken},
      {299, Delivery::Taken},           {400, Delivery::RefusedForGood},  {401, Delivery::WaitingOnOperator},
      {402, Delivery::RefusedForGood},  {403, Delivery::WaitingOnOperator}, {404, Delivery::RefusedForGood},
      {407, Delivery::RefusedForGood},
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
    for (const Error& failure :
         {error(Fault::AnswerStatus, "some text"), error(Fault::EventRejected, "some text"),
          http::error(http::Fault::MalformedAnswer, "some text"), http::error(http::Fault::AnswerTooLarge, "some text"),
          http::error(http::Fault::Connection, "some text"), http::error(http::Fault::BodyTimeout, "some text"),
          http::error(http::Fault::UnexpectedStatus, "some text")}) {
      EXPECT_EQ(deliveryOf(answered(failure, c.status)), c.delivery) << failure.detail.code;
    }
  }
}

TEST(Delivery, FailuresWithoutAnAnswerByKind) {
  struct Case {
    Error failure;
    Delivery delivery;
  };
  const Case cases[] = {
      {http::error(http::Fault::InvalidUrl, "invalid URL"), Delivery::RefusedForGood},
      {http::error(http::Fault::UnsupportedScheme, "unsupported scheme"), Delivery::RefusedForGood},
      {http::error(http::Fault::InvalidPort, "invalid port"), Delivery::RefusedForGood},
      {http::error(http::Fault::InvalidRequest, "invalid request"), Delivery::RefusedForGood},
      {json::error(json::Fault::Unencodable, "unencodable"), Delivery::RefusedForGood},
      {error(Fault::EventRejected, "event rejected"), Delivery::RefusedForGood},
      {Error(ErrorKind::Configuration, "configuration"), Delivery::WaitingOnOperator},
      {Error(ErrorKind::Other, "other"), Delivery::NotYetDelivered},
      {auth::error(auth::Fault::ProgramFailed, "exit status 3"), Delivery::NotYetDelivered},  // a token script that failed
      {auth::error(auth::Fault::TimedOut, "timed out"), Delivery::NotYetDelivered},  // one killed at its limit
      {Error(ErrorKind::System, "system"), Delivery::NotYetDelivered},
      {http::error(http::Fault::Lookup, "lookup"), Delivery::NotYetDelivered},
      {http::error(http::Fault::Connection, "connection"), Delivery::NotYetDelivered},
      {Error(ErrorKind::Connection, "broken pipe"), Delivery::NotYetDelivered},
      {http::error(http::Fault::HeaderTimeout, "header timeout"), Delivery::NotYetDelivered},
      {http::error(http::Fault::BodyTimeout, "body timeout"), Delivery::NotYetDelivered},
      {http::error(http::Fault::Tls, "tls"), Delivery::NotYetDelivered},
      {http::error(http::Fault::TlsUntrustedIssuer, "untrusted issuer"), Delivery::NotYetDelivered},
      {http::error(http::Fault::MalformedAnswer, "malformed answer"), Delivery::NotYetDelivered},
      {http::error(http::Fault::RedirectLimit, "redirect limit"), Delivery::NotYetDelivered},
      {http::error(http::Fault::RefusedHeader, "refused header"), Delivery::NotYetDelivered},  // a token script's output
      {http::error(http::Fault::UnexpectedStatus, "unexpected status"), Delivery::NotYetDelivered},  // given up on status 0
      // No descriptor left: this machine's fault, for the socket, a pipe or a file alike.
      {systemError("socket", EMFILE), Delivery::LocalFault},
      {systemError("pipe", ENFILE), Delivery::LocalFault},
      {systemError("open", ENOSPC), Delivery::NotYetDelivered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deliveryOf(c.failure), c.delivery) << c.failure.text;
    // The kind and detail of what a wrapping error reports decide, not its words.
    EXPECT_EQ(deliveryOf(wrapError("POST x giving up after 1 attempt(s)", c.failure)), c.delivery) << c.failure.text;
  }
}

// A login answer says who must act, never what became of the event: only 401 and 403 wait on
// the operator, any other status (a 2xx but 200, a 404) waits for the next run.
TEST(Delivery, LoginAnswers) {
  for (int status : {401, 403}) {
    const Error refused = answered(error(Fault::LoginRefused, "some text"), status);
    EXPECT_EQ(deliveryOf(refused), Delivery::WaitingOnOperator) << status;
    EXPECT_EQ(operatorFix(refused, Secret::Password),
              "the server refused the login (" + std::to_string(status) + "): check the user name and the password");
  }
  for (int status : {201, 204, 302, 400, 404, 407, 413, 500}) {
    EXPECT_EQ(deliveryOf(answered(error(Fault::LoginRefused, "some text"), status)), Delivery::NotYetDelivered) << status;
  }
  // A missing secret or script says itself what to mend.
  EXPECT_EQ(operatorFix(Error(ErrorKind::Configuration, "no password specified"), Secret::Password),
            "no password specified");
}

// A 401 or 403 to the event says the secret it went with was refused, whichever it is: the
// login's session or the shared token. The record names that secret.
TEST(Delivery, TheEventRefusedFor401And403WaitsOnTheOperator) {
  for (int status : {401, 403}) {
    const std::string code = std::to_string(status);
    const Error refused = answered(error(Fault::AnswerStatus, "failed to create event status code " + code), status);
    EXPECT_EQ(deliveryOf(refused), Delivery::WaitingOnOperator) << status;
    EXPECT_EQ(deliveryOf(wrapError("giving up", refused)), Delivery::WaitingOnOperator) << status;
    EXPECT_EQ(operatorFix(refused, Secret::Token), "the server refused the event (" + code + "): check the shared token");
    EXPECT_EQ(operatorFix(refused, Secret::Password),
              "the server refused the event (" + code + "): check the user name and the password");
  }
}

}  // namespace
}  // namespace quillo::client
