/*
 * Runs the shell's message loop with poll(2) on an eventfd and, once termination signals are
 * watched, a signalfd. Post and RequestClose write to the eventfd to wake Run. ReadSignals turns a
 * delivered SIGINT or SIGTERM into the close flag. Each turn drains the wake counter, runs the
 * posted tasks, then fires due timers, the most overdue first. The poll timeout comes from the
 * nearest due time. The close flag is checked between steps, so a close takes effect after the
 * callback that is running.
 */
#include "platform/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace lw {

// Non-blocking, so DrainWakeFd's read loop stops at EAGAIN once the counter is empty instead of
// blocking the loop.
EventLoop::EventLoop() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

EventLoop::~EventLoop() {
  if (signalFd_ >= 0) close(signalFd_);
  // Puts back the mask that WatchTerminationSignals saved, after the signalfd is closed.
  if (maskSaved_) pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void EventLoop::SetTimer(unsigned id, std::chrono::milliseconds interval, TimerProc proc) {
  // A zero or negative period becomes 1 ms. Without it, a fired timer's next due time would be now
  // again, and it would be due on every turn.
  if (interval.count() < 1) interval = std::chrono::milliseconds(1);
  // Replaces any timer with the same id, so the first tick is one full interval away: SetTimer(3,
  // 250ms) made at t first fires at t+250ms.
  timers_[id] = Timer{interval, std::chrono::steady_clock::now() + interval, std::move(proc)};
}

bool EventLoop::KillTimer(unsigned id) { return timers_.erase(id) != 0; }

bool EventLoop::HasTimer(unsigned id) const { return timers_.count(id) != 0; }

void EventLoop::SetDefaultTimerHandler(TimerProc handler) { defaultHandler_ = std::move(handler); }

void EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void EventLoop::RequestClose() {
  // Only an atomic store and write(2): both are async-signal-safe.
  closeRequested_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

bool EventLoop::WatchTerminationSignals() {
  if (signalFd_ >= 0) return true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals must be blocked before the signalfd takes them; otherwise they would still get
  // their default action. The old mask goes to savedMask_ for the destructor.
  if (pthread_sigmask(SIG_BLOCK, &set, &savedMask_) != 0) return false;
  maskSaved_ = true;
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return signalFd_ >= 0;
}

void EventLoop::DrainWakeFd() {
  uint64_t value;
  while (read(wakeFd_, &value, sizeof value) > 0) {
  }
}

void EventLoop::ReadSignals() {
  signalfd_siginfo info;
  while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int expected = 0;
    // Only the first signal is recorded, because the exchange succeeds only while the value is
    // still 0. SIGINT followed by SIGTERM reports SIGINT.
    closingSignal_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
    closeRequested_.store(true);
  }
}

void EventLoop::RunPostedTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(tasksMutex_);
    // The whole batch is taken under the lock and run without it, so a task may Post again; such
    // tasks wait for the next turn.
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    // Tasks still left in the batch after a close request are dropped with it.
    if (closeRequested_.load()) return;
    task();
  }
}

int EventLoop::MillisecondsToNextTimer() const {
  if (timers_.empty()) return -1;
  auto next = timers_.begin()->second.due;
  for (const auto& [id, timer] : timers_) next = std::min(next, timer.due);
  // Rounded up, so poll never wakes just short of the due time: 2.3 ms left gives 3. An overdue
  // timer gives 0, so poll returns at once, and -1 above makes poll wait with no timeout.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

bool EventLoop::FireDueTimer() {
  const auto now = std::chrono::steady_clock::now();
  auto due = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due)) due = it;
  }
  if (due == timers_.end()) return false;
  const unsigned id = due->first;
  Timer& timer = due->second;
  // A late tick does not cause a burst of catch-up ticks, as with window timers.
  timer.due = std::max(timer.due + timer.interval, now);
  // Copied: the procedure may kill or replace its own timer.
  TimerProc proc = timer.proc ? timer.proc : defaultHandler_;
  // The procedure may erase its own timer, so neither the timer nor the iterator is touched after
  // this call.
  if (proc) proc(id);
  return true;
}

void EventLoop::Run() {
  while (!closeRequested_.load()) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
    const nfds_t count = signalFd_ >= 0 ? 2 : 1;
    const int rc = poll(fds, count, MillisecondsToNextTimer());
    // EINTR just starts the next turn; any other poll failure ends Run.
    if (rc < 0 && errno != EINTR) break;
    if (count == 2 && (fds[1].revents & POLLIN)) ReadSignals();
    if (fds[0].revents & POLLIN) DrainWakeFd();
    if (closeRequested_.load()) break;
    RunPostedTasks();
    // Each timer fires at most once per turn, so a slow procedure on a
    // short timer cannot starve posted tasks and signals.
    for (size_t n = timers_.size(); n > 0 && !closeRequested_.load() && FireDueTimer(); --n) {
    }
  }
}

}  // namespace lw
