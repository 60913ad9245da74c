// The time-stamp counter and the millisecond clock that measure it.
#pragma once

#include <cstdint>

namespace lw {

// The processor's time-stamp counter (0 where the processor has none), or
// a counter running at the simulated rate when one is set.
uint64_t ReadTimeStampCounter();

// Makes ReadTimeStampCounter count ticksPerSecond from a monotonic clock, as
// a simulated board's processor would; 0 goes back to the real counter.
void SetSimulatedTimeStampRate(uint64_t ticksPerSecond);

// Milliseconds of a monotonic clock, wrapping at 2^32 like timeGetTime.
uint32_t MillisecondClock();

}  // namespace lw
