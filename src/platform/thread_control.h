// Thread affinity, priority and a cooperative suspend/resume. A Linux thread
// cannot be suspended or killed from outside, so the sampling thread suspends
// itself at a gate that others resume, and every wait it makes ends at once
// when a stop is asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lw {

// Number of logical processors configured in the machine.
uint32_t LogicalProcessorCount();

// Sets the calling thread's affinity; bit k of the mask is processor k.
bool SetCurrentThreadAffinity(uint64_t mask);
// The calling thread's affinity (0 when it cannot be read; processors
// beyond 63 are not represented).
uint64_t CurrentThreadAffinity();

enum class ThreadPriority { BelowNormal, Normal, Highest };
// Best effort: raising needs privileges the server may lack, so failure is
// only reported.
bool SetCurrentThreadPriority(ThreadPriority priority);

class ThreadGate {
 public:
  // Called by the owning thread: waits while the suspend count is above 0.
  // Suspend increments the count first. Returns at once when stop is asked.
  void SuspendSelf();
  // Like ResumeThread: decrements a positive count and returns the count it
  // had before (0 when the thread was not suspended).
  int Resume();
  int SuspendCount() const;

  // Ends every current and later wait of the owning thread promptly.
  void RequestStop();
  bool StopRequested() const;
  void Reset();  // back to running, no stop (for a new thread)

  // Sleeps up to the given time; false when a stop ended it early.
  bool SleepFor(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int suspendCount_ = 0;
  bool stop_ = false;
};

}  // namespace lw
