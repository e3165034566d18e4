#pragma once
// The signals that ask a run to stop (SIGTERM, SIGINT, SIGHUP: a daemon's time limit, a
// terminal, a closed session) while it holds its event written ahead in the spool. They are
// blocked from the guard's making, in this thread and in every thread it starts later (the
// token script's children get an empty mask from base/subprocess), and taken on a thread of
// the guard's own: the run's waits (on the server, between retries, on Retry-After, on the
// token script) go on undisturbed, and the thread keeps the entry and ends the process at once.
//
// The run and the thread agree through one lock: once the run has settled what becomes of its
// entry (removed after a delivery, or kept), a signal is taken and dropped, and the run ends as
// it decided, a moment later; before, the signal's action is the run's last.

#include <csignal>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace quillo::app {

class StopSignals {
 public:
  // Blocks the signals; one that comes from now on waits for watch().
  StopSignals();
  // Stops the thread and unblocks the signals.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a signal calls `onStop` with its number, on the guard's thread, under the lock;
  // `onStop` ends the process (it keeps the entry and calls _exit).
  void watch(std::function<void(int)> onStop);

  // The run settles its entry: from the return on, a signal is dropped. Waits while onStop runs
  // (which never returns).
  void settle();

  // "SIGTERM", "SIGINT", "SIGHUP".
  static std::string_view nameOf(int signal);

 private:
  void waitForSignal();

  sigset_t stops_{};
  sigset_t previous_{};
  std::mutex mutex_;
  bool settled_ = false;
  bool ending_ = false;
  std::function<void(int)> onStop_;
  std::thread watcher_;
};

}  // namespace quillo::app
