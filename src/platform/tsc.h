// The time-stamp counter and the millisecond clock that measure it.
#pragma once

#include <cstdint>

namespace lw {

// The processor's time-stamp counter (0 where the processor has none).
uint64_t ReadTimeStampCounter();

// Milliseconds of a monotonic clock, wrapping at 2^32 like timeGetTime.
uint32_t MillisecondClock();

}  // namespace lw
