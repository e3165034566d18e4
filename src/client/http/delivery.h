#pragma once
// What became of an event by the answer to it: the part of the delivery rule that reads the
// status alone, which the retry rule reads too (an answer that settles the event is never tried
// again). The whole rule, for failures of any kind, is the client's (client/delivery.h).

namespace quillo::http {

enum class Delivery {
  Taken,              // the server has the event: never kept, never sent again
  RefusedForGood,     // the server will never take it as it is
  NotYetDelivered,    // the server may take it later: kept, in order
  WaitingOnOperator,  // a setting or secret must be mended first: kept, in order
  LocalFault,         // this machine lacks what sending needs (descriptors): not the server's doing
};

// The verdict of an answer with this status to the event post: any 2xx taken, 401 and 403
// waiting on the operator, a 4xx but 401, 403, 408 and 429 refused for good, any other status
// not yet delivered.
Delivery deliveryOfAnswer(int status);

}  // namespace quillo::http
