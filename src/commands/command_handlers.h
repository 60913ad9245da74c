// The work behind each of the eleven commands, one slot per command. A slot
// left empty is an absent handler: its command is refused with 501 "Not
// Implemented" like an unknown one. Tests give the server object a set of
// doubles instead.
//
// Wiring a handler: in command_handlers.cpp, include your header and assign
// your function to its slot inside MakeCommandHandlers(), for example
//   handlers.hmParams = [](CMyWinHttpServer& server) { return BuildHardwareReport(server); };
//   handlers.setFanRpm = [](const std::string& postData, std::string& answer) {
//     SetFanRpmCommand command;
//     command.Run(postData, answer);
//   };
// The slot's type says what the dispatcher passes and expects back; the
// dispatcher itself does the table matching, the "postData" check, the lock
// around set_fan_profile and the response.
#pragma once

#include <functional>
#include <string>

#include "http/request_parsing.h"

namespace lw {

class CMyWinHttpServer;

// A set-command: runs the command object on the argument document and
// leaves the answer text (the fan report after the change) in answer.
using SetCommandHandler = std::function<void(const std::string& postData, std::string& answer)>;
// A report built for this server (the hardware report reads its state).
using ServerReportHandler = std::function<std::string(CMyWinHttpServer& server)>;
// A report that needs nothing from the request.
using ReportHandler = std::function<std::string()>;
// Work whose answer is empty (the calibration start and stop; the stop
// returns only when the calibration has ended).
using ActionHandler = std::function<void()>;
// The registration: its form fields, "postData" possibly missing.
using RegisterHandler = std::function<std::string(CMyWinHttpServer& server, const FormFields& formFields)>;

struct CommandHandlers {
  ServerReportHandler hmParams;               // BuildHardwareReport
  ReportHandler queryFanInfo;                 // FanManager::Instance, Refresh, BuildFanReport
  SetCommandHandler setFanRpm;                // SetFanRpmCommand
  SetCommandHandler setFanProfile;            // SetFanProfileCommand (run under commandLock)
  ActionHandler calibrateFans;                // PrepareFanService, calibration start
  ActionHandler stopCalibrateFans;            // PrepareFanService, calibration stop
  RegisterHandler registerDevice;             // RegisterDevice
  ReportHandler queryFanCalibrationProgress;  // BuildCalibrationProgress
  SetCommandHandler setFanStopDelayTime;      // SetFanStopDelayTimeCommand
  SetCommandHandler setFanSensitivityTime;    // SetFanSensitivityTimeCommand
  SetCommandHandler setFanStepUnit;           // SetFanStepUnitCommand
};

// The handlers of the running system: every slot whose owner has wired it.
CommandHandlers MakeCommandHandlers();

}  // namespace lw
