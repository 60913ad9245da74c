// The calibration commands: start, stop and the progress report.
#pragma once

#include <string>

namespace lw {

// "calibrate_fans": starts a calibration unless one runs; empty answer.
void CalibrateFans();
// "stop_calibrate_fans": returns once the calibration has ended and the
// standard profile is applied; empty answer.
void StopCalibrateFans();
// HM > FanCalibration progress="N".
std::string BuildCalibrationProgress();

}  // namespace lw
