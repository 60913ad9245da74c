// The "hm_params" answer: the processor core voltage, fan speed and
// temperature from the hardware-monitor class, and the processor clock.
#pragma once

#include <functional>
#include <string>

namespace lw {

class CMyWinHttpServer;

// Reads (ratio, maxRatio, frequency in MHz); false when there is no reading.
using CpuClockReader = std::function<bool(float* ratio, float* maxRatio, float* frequency)>;

// The printed report for the server: the clock is read only when the
// server's acpiAvailable is set.
std::string BuildHardwareReport(CMyWinHttpServer& server);
// The same with the clock source given (tests, benchmarks).
std::string BuildHardwareReport(bool acpiAvailable, const CpuClockReader& clock);

}  // namespace lw
