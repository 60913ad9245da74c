// Fan calibration: the calibration library loaded at run time, the one
// worker thread that runs it, and the calibration data file it leaves, from
// which the fan manager learns which fans are calibrated and their limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "fan/calibration_abi.h"
#include "platform/library_loader.h"

namespace lw {

inline constexpr char kCalibrationDataFileName[] = "FanCalibrationData.xml";

// The loaded library and its entry points. The module is freed when the
// last holder lets go, so a running calibration keeps its code loaded.
class CalibrationLibrary {
 public:
  CalibrationLibrary() = default;
  ~CalibrationLibrary();
  CalibrationLibrary(const CalibrationLibrary&) = delete;
  CalibrationLibrary& operator=(const CalibrationLibrary&) = delete;

  LibraryHandle module = nullptr;
  CalibrationStartFn Start = nullptr;
  CalibrationCancelFn Cancel = nullptr;
  CalibrationOptimizeFanFn OptimizeFan = nullptr;
  CalibrationOptimizeDualModeFn OptimizeFanForSwitchDualMode = nullptr;
  bool Loaded() const { return loaded; }
  bool loaded = false;  // module (or a test's entry points) present
};

// The library object, created on first use (which loads the library and
// shows a notice when it is missing or incomplete). Creating it resets the
// progress to 0.
std::shared_ptr<CalibrationLibrary> calibrationLibrary();

// Stores progress for CalibrationProgress; returns 1.
int32_t CalibrationProgressCallback(int32_t progress, int32_t detail);

// Starts a calibration on the worker thread unless one is running.
bool StartCalibration();
// Cancels, waits (bounded) until the library has reported 0 or 100 and left
// its Start, then applies the standard profile.
bool StopCalibration();
int32_t CalibrationProgress();
// Ends a running calibration (cancel and join), frees the library and
// destroys the object; the next use creates a new one.
void UnloadCalibrationLibrary();

// <common application data>/QORV/Qtx/Brisvane, created when missing.
std::filesystem::path CalibrationDataFolder();
std::filesystem::path CalibrationDataPath();

bool IsFanCalibrated(int32_t fan);
// min = the first positive value of rpm_0..rpm_10 (rpm_10 when none is
// positive), max = rpm_10; missing rpm elements read 0. False when the file
// or the fan's table is missing (min and max untouched).
bool ReadRpmLimits(int32_t fan, int32_t* minRpm, int32_t* maxRpm);

// Tests: entry points to use instead of loading the library (nullopt
// restores loading), and the bound on StopCalibration's wait.
struct CalibrationEntryPoints {
  CalibrationStartFn start = nullptr;
  CalibrationCancelFn cancel = nullptr;
  CalibrationOptimizeFanFn optimizeFan = nullptr;
  CalibrationOptimizeDualModeFn optimizeDualMode = nullptr;
};
void SetCalibrationEntryPointsForTest(std::optional<CalibrationEntryPoints> entryPoints);
void SetCalibrationStopTimeout(std::chrono::milliseconds timeout);
// Tests: number of worker threads started since the process began.
int CalibrationWorkersStarted();

}  // namespace lw
