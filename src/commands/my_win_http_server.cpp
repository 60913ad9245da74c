/*
 * Serves each HTTP request as one command. The URL path becomes command text, and FindCommand
 * picks the first kCommandTable row that text begins with. The row's needsPostData flag is
 * checked, then RunCommand switches on the row index to call the matching entry of handlers_. Any
 * failure along the way answers 501; success answers the handler's text. The constructor records
 * the program folder in the object and in a mutex-guarded static read by the free ProgramFolder(),
 * then starts the backend.
 */
#include "commands/my_win_http_server.h"

#include "platform/paths.h"

namespace lw {

// Row order is the index order RunCommand switches on, so a row can only be moved together with
// its Command value; e.g. text "set_fan_rpm/5" matches row 2 and runs kSetFanRpm.
const CommandEntry kCommandTable[11] = {
    {"hm_params", false},
    {"query_fan_info", false},
    {"set_fan_rpm", true},
    {"set_fan_profile", true},
    {"calibrate_fans", false},
    {"stop_calibrate_fans", false},
    {"register_device", false},
    {"query_fan_calibration_progress", false},
    {"set_fan_stop_delay_time", true},
    {"set_fan_sensitivity_time", true},
    {"set_fan_step_unit", true},
};

namespace {

// Values 0 to 10 are the kCommandTable row indices.
enum Command {
  kHmParams,
  kQueryFanInfo,
  kSetFanRpm,
  kSetFanProfile,
  kCalibrateFans,
  kStopCalibrateFans,
  kRegisterDevice,
  kQueryFanCalibrationProgress,
  kSetFanStopDelayTime,
  kSetFanSensitivityTime,
  kSetFanStepUnit,
};

constexpr uint16_t kNotImplementedStatus = 501;
constexpr const char* kNotImplementedReason = "Not Implemented";

// Each constructor overwrites this copy and each destructor empties it; it is only touched under
// programFolderMutex.
std::mutex programFolderMutex;
std::string& LiveProgramFolder() {
  static std::string folder;
  return folder;
}

// An empty handler gives false and leaves answer as it was; otherwise answer is replaced by the
// handler's return value.
template <typename Handler, typename... Args>
bool Call(const Handler& handler, std::string& answer, Args&&... args) {
  if (!handler) return false;
  answer = handler(std::forward<Args>(args)...);
  return true;
}

}  // namespace

// Linear scan in table order; text that begins with no name, including empty text, gives
// kNoCommand.
int FindCommand(const std::string& commandText) {
  for (int i = 0; i < static_cast<int>(std::size(kCommandTable)); ++i) {
    if (StartsWith(commandText, kCommandTable[i].name)) return i;
  }
  return kNoCommand;
}

// Returns a copy taken under the lock, so the caller keeps a stable string even if a server is
// destroyed meanwhile.
std::string ProgramFolder() {
  std::lock_guard<std::mutex> lock(programFolderMutex);
  return LiveProgramFolder();
}

CMyWinHttpServer::CMyWinHttpServer(CWinHttpClient* pushClient_, CommandHandlers handlers, HttpApi* api,
                                   BackendHooks backend)
    : CWinHttpServer(api), pushClient(pushClient_), handlers_(std::move(handlers)), backend_(backend) {
  // Recorded before the start hook runs, so the backend can already read the folder through either
  // accessor.
  programFolder_ = Paths::Current().programFolder.string();
  {
    std::lock_guard<std::mutex> lock(programFolderMutex);
    LiveProgramFolder() = programFolder_;
  }
  if (backend_.start) backend_.start(*this);
}

CMyWinHttpServer::~CMyWinHttpServer() {
  // The backend is stopped while the folder is still set; only then are both copies emptied.
  if (backend_.stop) backend_.stop(*this);
  {
    std::lock_guard<std::mutex> lock(programFolderMutex);
    LiveProgramFolder().clear();
  }
  programFolder_.clear();
}

// rootFolder is ignored; the result depends only on urlPath and capacity.
bool CMyWinHttpServer::MapUrlPath(const std::string& /*rootFolder*/, const std::string& urlPath,
                                  std::string& buffer, size_t capacity) {
  return MapUrlPathWithoutSlash(urlPath, buffer, capacity);
}

HttpIoResponse* CMyWinHttpServer::HandleCommandRequest(HttpIoRequest* record, FormFields formFields,
                                                       UploadedFiles /*uploadedFiles*/) {
  const HttpRequest* request = record->request;
  // A request without a path is treated as an empty one and goes through the same checks.
  const std::string urlPath =
      request->absPath ? std::string(request->absPath, request->absPathLength) : std::string();
  std::string commandText;
  if (!MapUrlPath(context_.rootFolder, urlPath, commandText, kUrlPathCapacity)) {
    return MakeStatusResponse(kNotImplementedStatus, kNotImplementedReason);
  }
  const int index = FindCommand(commandText);
  if (index == kNoCommand) return MakeStatusResponse(kNotImplementedStatus, kNotImplementedReason);
  // Only the field's presence is checked; an empty postData value still passes.
  if (kCommandTable[index].needsPostData && formFields.count("postData") == 0) {
    return MakeStatusResponse(kNotImplementedStatus, kNotImplementedReason);
  }
  std::string answer;
  // RunCommand fails only for an absent handler or an index outside the switch.
  if (!RunCommand(index, formFields, answer))
    return MakeStatusResponse(kNotImplementedStatus, kNotImplementedReason);
  return MakeTextResponse(answer);
}

bool CMyWinHttpServer::RunCommand(int index, const FormFields& formFields, std::string& answer) {
  const auto postData = formFields.find("postData");
  const std::string noData;
  // Missing postData yields an empty string here, reachable only by commands whose row does not
  // require the field.
  const std::string& data = postData != formFields.end() ? postData->second : noData;
  // Setter handlers write their own answer text.
  auto runSet = [&](const SetCommandHandler& handler) {
    if (!handler) return false;
    handler(data, answer);
    return true;
  };
  // Action handlers return nothing, so the response body is empty.
  auto runAction = [&](const ActionHandler& handler) {
    if (!handler) return false;
    handler();
    answer.clear();
    return true;
  };

  switch (index) {
    case kHmParams:
      // The hm_params handler is handed the server itself.
      return Call(handlers_.hmParams, answer, *this);
    case kQueryFanInfo:
      return Call(handlers_.queryFanInfo, answer);
    case kSetFanRpm:
      return runSet(handlers_.setFanRpm);
    case kSetFanProfile: {
      if (!handlers_.setFanProfile) return false;
      // Held for the command's run only; released before the response is made.
      std::lock_guard<std::mutex> lock(commandLock);
      handlers_.setFanProfile(data, answer);
      return true;
    }
    case kCalibrateFans:
      return runAction(handlers_.calibrateFans);
    case kStopCalibrateFans:
      return runAction(handlers_.stopCalibrateFans);
    case kRegisterDevice:
      // register_device gets the server and every form field, not just postData.
      return Call(handlers_.registerDevice, answer, *this, formFields);
    case kQueryFanCalibrationProgress:
      return Call(handlers_.queryFanCalibrationProgress, answer);
    case kSetFanStopDelayTime:
      return runSet(handlers_.setFanStopDelayTime);
    case kSetFanSensitivityTime:
      return runSet(handlers_.setFanSensitivityTime);
    case kSetFanStepUnit:
      return runSet(handlers_.setFanStepUnit);
    // Reached only by an index FindCommand never returns.
    default:
      return false;
  }
}

}  // namespace lw
