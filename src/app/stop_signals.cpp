#include "app/stop_signals.h"

#include <pthread.h>

#include <utility>

namespace quillo::app {

StopSignals::StopSignals() {
  sigemptyset(&stops_);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops_, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops_, &previous_);
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    // Directed at the watcher alone, which takes it from sigwait and, ending, returns.
    ::pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StopSignals::watch(std::function<void(int)> onStop) {
  onStop_ = std::move(onStop);
  watcher_ = std::thread([this] { waitForSignal(); });
}

void StopSignals::settle() {
  const std::lock_guard lock(mutex_);
  settled_ = true;
}

void StopSignals::waitForSignal() {
  for (;;) {
    int signal = 0;
    if (::sigwait(&stops_, &signal) != 0) continue;
    const std::lock_guard lock(mutex_);
    if (ending_) return;
    // Settled: the run ends as it decided, a moment from now; the signal is taken and dropped.
    if (settled_) continue;
    onStop_(signal);
  }
}

std::string_view StopSignals::nameOf(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

}  // namespace quillo::app
