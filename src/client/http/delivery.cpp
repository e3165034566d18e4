#include "client/http/delivery.h"

namespace quillo::http {

Delivery deliveryOfAnswer(int status) {
  if (status >= 200 && status <= 299) return Delivery::Taken;
  // The secret that went with the event (the login's session, the token) was refused: the
  // event itself was not judged, and only someone who mends the secret can get it through.
  if (status == 401 || status == 403) return Delivery::WaitingOnOperator;
  // 408 and 429 speak of the request's timing, not of the event: another time may pass.
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return Delivery::RefusedForGood;
  return Delivery::NotYetDelivered;
}

}  // namespace quillo::http
