// The shell's message loop on the main thread: numbered timers like a
// window's, tasks posted from other threads, and SIGINT/SIGTERM turned into
// a close request. Timers are set, killed and fired on the loop's thread
// only; Post and RequestClose may be called from anywhere.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace lw {

class EventLoop {
 public:
  using TimerProc = std::function<void(unsigned timerId)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts or restarts timer id with the given period. A timer without a
  // procedure is delivered to the default handler (the window's OnTimer).
  void SetTimer(unsigned id, std::chrono::milliseconds interval, TimerProc proc = {});
  // False when no such timer was set.
  bool KillTimer(unsigned id);
  bool HasTimer(unsigned id) const;
  void SetDefaultTimerHandler(TimerProc handler);

  void Post(std::function<void()> task);
  // Ends Run after the current callback; safe from other threads and from
  // signal handlers.
  void RequestClose();
  bool CloseRequested() const { return closeRequested_.load(); }

  // Blocks SIGINT and SIGTERM in the calling thread and turns them into a
  // close request. Call on the main thread before other threads start, so
  // that they inherit the mask and never take the signals themselves.
  bool WatchTerminationSignals();
  // The signal that closed the loop, 0 when none did.
  int ClosingSignal() const { return closingSignal_.load(); }

  // Runs timers and posted tasks until a close request; returns at once if
  // one is already pending.
  void Run();

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
    TimerProc proc;
  };
  bool FireDueTimer();
  int MillisecondsToNextTimer() const;
  void RunPostedTasks();
  void DrainWakeFd();
  void ReadSignals();

  int wakeFd_ = -1;
  int signalFd_ = -1;
  bool maskSaved_ = false;
  sigset_t savedMask_{};
  std::map<unsigned, Timer> timers_;
  TimerProc defaultHandler_;
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<bool> closeRequested_{false};
  std::atomic<int> closingSignal_{0};
};

}  // namespace lw
