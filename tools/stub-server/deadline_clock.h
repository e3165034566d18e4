#pragma once
// The clock of the stand-in's connection deadlines: a TLS handshake and a head, a body, an idle
// kept-alive connection, the drain after a last answer. It is the steady clock, except while a
// test holds it (testing::HeldClock): then it stands still and moves only when the test moves
// it, so that the deadlines are tested at their edges without waiting for them.

#include <chrono>

namespace quillo::stub {

struct DeadlineClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<DeadlineClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// How Asio's timers on the deadline clock wait: as long as it takes on the steady clock; while the
// clock is held, a few milliseconds at a time, so that a deadline the test moves the clock past
// is seen at once.
struct DeadlineWaitTraits {
  static DeadlineClock::duration to_wait_duration(const DeadlineClock::duration& d);
  static DeadlineClock::duration to_wait_duration(const DeadlineClock::time_point& t);
};

namespace testing {

// Holds the deadline clock for as long as it lives (one at a time): the clock stops where it is
// and moves only by advance(). Released, it runs on with the steady clock, never backwards.
class HeldClock {
 public:
  HeldClock();
  ~HeldClock();
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;

  void advance(DeadlineClock::duration by);
};

}  // namespace testing
}  // namespace quillo::stub
