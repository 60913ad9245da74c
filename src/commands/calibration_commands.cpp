/*
 * Implements the fan calibration commands: start and stop both make sure the fan manager exists
 * and the fan service is prepared before acting, and the progress report wraps the current
 * progress in an HM > FanCalibration document.
 */
#include "commands/calibration_commands.h"

#include <tinyxml2.h>

#include "fan/fan_calibration.h"
#include "fan/fan_manager.h"
#include "fan/fan_service_access.h"

namespace lw {

void CalibrateFans() {
  FanManager::Instance();
  PrepareFanService();
  StartCalibration();
}

void StopCalibrateFans() {
  FanManager::Instance();
  PrepareFanService();
  StopCalibration();
}

std::string BuildCalibrationProgress() {
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration());
  tinyxml2::XMLElement* hm = document.NewElement("HM");
  tinyxml2::XMLElement* calibration = document.NewElement("FanCalibration");
  FanManager::Instance();
  calibration->SetAttribute("progress", CalibrationProgress());
  hm->InsertEndChild(calibration);
  document.InsertEndChild(hm);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // The printer's size counts the closing null byte, so one byte is dropped; a size of 0 gives an
  // empty string.
  return std::string(printer.CStr(),
                     static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

}  // namespace lw
