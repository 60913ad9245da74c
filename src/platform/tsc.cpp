/*
 * Supplies a tick counter: the processor's rdtsc, or ticks derived from steady_clock when a
 * simulated rate is stored in the atomic.
 */
#include "platform/tsc.h"

#include <atomic>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace lw {
namespace {
std::atomic<uint64_t> simulatedRate{0};
}

void SetSimulatedTimeStampRate(uint64_t ticksPerSecond) { simulatedRate.store(ticksPerSecond); }

uint64_t ReadTimeStampCounter() {
  // For ns = 2500000000 and rate 1000, the result is 2*1000 + 500000000*1000/1000000000 = 2500.
  if (const uint64_t rate = simulatedRate.load()) {
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    // Whole seconds and the rest apart, so the product stays in 64 bits.
    return ns / 1000000000u * rate + ns % 1000000000u * rate / 1000000000u;
  }
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return 0;
#endif
}

// Truncating to 32 bits wraps about every 49.7 days. Unsigned subtraction of two readings still
// gives the elapsed time across a wrap.
uint32_t MillisecondClock() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace lw
