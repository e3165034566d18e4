#include "client/http/delivery.h"

namespace quillo::http {

Delivery deliveryOfAnswer(int status) {
  if (status >= 200 && status <= 299) return Delivery::Taken;
  // 408 and 429 speak of the request's timing, not of the event: another time may pass.
  if (status >= 400 && status <= 499 && status != 408 && status != 429) return Delivery::RefusedForGood;
  return Delivery::NotYetDelivered;
}

}  // namespace quillo::http
