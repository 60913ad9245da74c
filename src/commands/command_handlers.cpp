#include "commands/command_handlers.h"

#include "alerts/push_client.h"
#include "commands/calibration_commands.h"
#include "commands/device_registration.h"
#include "commands/fan_commands.h"
#include "commands/hardware_report.h"
#include "commands/my_win_http_server.h"
#include "fan/fan_manager.h"

namespace lw {

CommandHandlers MakeCommandHandlers() {
  CommandHandlers handlers;
  // Each subsystem assigns its slot here when its handler lands (see
  // command_handlers.h); an empty slot answers 501 "Not Implemented".

  // Hardware report.
  handlers.hmParams = [](CMyWinHttpServer& server) { return BuildHardwareReport(server); };

  // Fan report, set-commands and calibration.
  handlers.queryFanInfo = [] {
    FanManager::Instance().Refresh();
    return BuildFanReport();
  };
  handlers.setFanRpm = [](const std::string& postData, std::string& answer) {
    SetFanRpmCommand().Run(postData, answer);
  };
  handlers.setFanProfile = [](const std::string& postData, std::string& answer) {
    SetFanProfileCommand().Run(postData, answer);
  };
  handlers.setFanStopDelayTime = [](const std::string& postData, std::string& answer) {
    SetFanStopDelayTimeCommand().Run(postData, answer);
  };
  handlers.setFanSensitivityTime = [](const std::string& postData, std::string& answer) {
    SetFanSensitivityTimeCommand().Run(postData, answer);
  };
  handlers.setFanStepUnit = [](const std::string& postData, std::string& answer) {
    SetFanStepUnitCommand().Run(postData, answer);
  };
  handlers.calibrateFans = [] { CalibrateFans(); };
  handlers.stopCalibrateFans = [] { StopCalibrateFans(); };
  handlers.queryFanCalibrationProgress = [] { return BuildCalibrationProgress(); };

  // Device registration: confirmed through the server's push client.
  handlers.registerDevice = [](CMyWinHttpServer& server, const FormFields& formFields) {
    return RegisterDevice(formFields, server.PushClient());
  };
  return handlers;
}

}  // namespace lw
