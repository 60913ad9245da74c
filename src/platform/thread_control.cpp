/*
 * Wraps the pthread and setpriority calls that place and rank the calling thread, and provides
 * ThreadGate: a mutex, a condition variable, a suspend count and a stop flag. The owning thread
 * blocks itself with SuspendSelf or SleepFor, while other threads call Resume or RequestStop. A
 * stop wakes every wait and stays set until Reset, so each later wait of the owner returns at
 * once.
 */
#include "platform/thread_control.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lw {

uint32_t LogicalProcessorCount() {
  // Counts configured processors, not only online ones. A failed query gives 1.
  long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

// An empty mask would name no processor, so it is refused. For example, mask 0x5 selects
// processors 0 and 2.
bool SetCurrentThreadAffinity(uint64_t mask) {
  if (mask == 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int k = 0; k < 64; ++k) {
    if (mask & (uint64_t{1} << k)) CPU_SET(k, &set);
  }
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

uint64_t CurrentThreadAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return 0;
  uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) {
    if (CPU_ISSET(k, &set)) mask |= uint64_t{1} << k;
  }
  return mask;
}

// A lower nice value means more processor time. Going below 0 usually needs privilege, so Highest
// may fail and return false.
bool SetCurrentThreadPriority(ThreadPriority priority) {
  int nice = 0;
  switch (priority) {
    case ThreadPriority::BelowNormal:
      nice = 5;
      break;
    case ThreadPriority::Normal:
      nice = 0;
      break;
    case ThreadPriority::Highest:
      nice = -5;
      break;
  }
  // On Linux the nice value of a thread id is per thread.
  auto tid = static_cast<id_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, tid, nice) == 0;
}

// The owner raises the count itself, so a single Resume releases it. The predicate keeps a
// spurious wakeup from ending the wait early.
void ThreadGate::SuspendSelf() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_) return;
  ++suspendCount_;
  changed_.wait(lock, [this] { return suspendCount_ == 0 || stop_; });
}

// With count 0, nothing changes and 0 is returned. Waiters are woken only when the count reaches
// 0.
int ThreadGate::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  int before = suspendCount_;
  if (suspendCount_ > 0) {
    --suspendCount_;
    if (suspendCount_ == 0) changed_.notify_all();
  }
  return before;
}

int ThreadGate::SuspendCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspendCount_;
}

// The suspend count is not cleared, so SuspendCount may stay positive after a stop.
void ThreadGate::RequestStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

bool ThreadGate::StopRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void ThreadGate::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
  suspendCount_ = 0;
}

// Only a stop wakes this wait. wait_for returns the predicate, so true (stopped) becomes false
// here, including when stop was already set.
bool ThreadGate::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, duration, [this] { return stop_; });
}

}  // namespace lw
