#include "deadline_clock.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace quillo::stub {
namespace {

using Rep = DeadlineClock::rep;

constexpr Rep kRunning = std::numeric_limits<Rep>::min();
// While the clock runs, how far it is ahead of the steady clock: all that a held clock was
// moved, so that letting it go never turns it back.
std::atomic<Rep> ahead{0};
// The time of the held clock, or kRunning.
std::atomic<Rep> heldAt{kRunning};

// How long Asio sleeps at most before it looks at a held clock again.
constexpr auto kHeldPoll = std::chrono::milliseconds(5);

}  // namespace

DeadlineClock::time_point DeadlineClock::now() noexcept {
  const Rep held = heldAt.load();
  if (held != kRunning) return time_point(duration(held));
  return time_point(std::chrono::steady_clock::now().time_since_epoch() + duration(ahead.load()));
}

DeadlineClock::duration DeadlineWaitTraits::to_wait_duration(const DeadlineClock::duration& d) {
  if (heldAt.load() == kRunning) return d;
  return std::min<DeadlineClock::duration>(d, kHeldPoll);
}

DeadlineClock::duration DeadlineWaitTraits::to_wait_duration(const DeadlineClock::time_point& t) {
  return to_wait_duration(t - DeadlineClock::now());
}

namespace testing {

HeldClock::HeldClock() { heldAt.store(DeadlineClock::now().time_since_epoch().count()); }

HeldClock::~HeldClock() { heldAt.store(kRunning); }

void HeldClock::advance(DeadlineClock::duration by) {
  ahead.fetch_add(by.count());
  heldAt.fetch_add(by.count());
}

}  // namespace testing
}  // namespace quillo::stub
