// The binary interface of the fan calibration library QTX4FanCalibration:
// what the server passes to it and what it exports. Shared by the server
// and our own build of the library.
#pragma once

#include <cstdint>

extern "C" {

// Six 32-bit words passed by value; their meaning is the library's. The
// server always passes { 6, 1, 1, 1, 1, 0 }.
struct CALIBRATION_PARAMETER {
  uint32_t words[6];
};

// Called with the progress (0..100) and a second value the server ignores;
// returns 1.
typedef int32_t (*CalibrationProgressCallbackFn)(int32_t progress, int32_t detail);

// Runs a whole calibration and returns when it has ended (finished,
// cancelled or failed).
typedef int32_t (*CalibrationStartFn)(CalibrationProgressCallbackFn callback,
                                      CALIBRATION_PARAMETER parameter);
// Asks a running calibration to end; returns at once.
typedef int32_t (*CalibrationCancelFn)();
// Resolved and required by the server, never called by it.
typedef int32_t (*CalibrationOptimizeFanFn)();
typedef int32_t (*CalibrationOptimizeDualModeFn)();

// Optional: lets the server hand its folder layout and bus choice to the
// library, which runs inside the server's process but keeps its own copy
// of those settings. commonAppDataFolder and bus may be empty.
typedef void (*CalibrationConfigureFn)(const char* commonAppDataFolder, const char* bus);

}  // extern "C"

namespace lw {
inline constexpr char kCalibrationLibraryName[] = "QTX4FanCalibration.dll";
inline constexpr char kCalibrationConfigureExport[] = "LookwatchConfigure";
}  // namespace lw
