// The push sender: one JSON message per phone, posted to the push web
// service over plain HTTP. Every push opens its own session, connection and
// request handles and closes them before it returns, so pushes from the
// alert tick and from registrations on other threads never share handles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/log_file.h"
#include "platform/win_http.h"

namespace lw {

// What the alert monitor and the registration handler send through; tests
// put a recording fake in its place.
class PushSender {
 public:
  virtual ~PushSender() = default;
  // Synchronous; failures are logged by the sender and not reported.
  virtual void SendPush(const std::string& deviceId, const std::string& title,
                        const std::string& content) = 0;
};

struct PushClientOptions {
  // Default: the settings PushServiceHost and PushServicePort (80), read at
  // every push.
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  // Default: "WinHttpClient.log" in the log folder.
  std::optional<std::filesystem::path> logPath;
  // Default: WinHTTP's own time-outs.
  std::optional<WinHttpTimeouts> timeouts;
};

}  // namespace lw

// The push client lives at global scope, where the shell and the server
// object declare it; lw::CWinHttpClient names the same class.
class CWinHttpClient : public lw::PushSender {
 public:
  static constexpr const char* kUserAgent = "WinHTTP Example/1.0";
  static constexpr const char* kPath = "/Gravelhorn/PagePushGravelhorn.aspx";
  static constexpr const char* kHeaders = "Content-Type: application/json\r\n\n";

  // No network activity.
  explicit CWinHttpClient(lw::PushClientOptions options = {});

  void SendPush(const std::string& deviceId, const std::string& title, const std::string& content) override;

  // Adds the JSON header and sends `body` (UTF-8) on `request`; false when
  // there is no request or either step failed (logged).
  bool GetJsonParams(lw::HINTERNET request, const std::string& body);
  // The answer's body (UTF-8), empty unless one was read; failures are logged.
  std::string GetResponse(lw::HINTERNET request);

  // The pretty-printed body: {"device_ids": [id], "data": {"title", "content"}}.
  static std::string BuildPushBody(const std::string& deviceId, const std::string& title,
                                   const std::string& content);

  lw::LogFile& Log() { return log_; }

 private:
  lw::PushClientOptions options_;
  lw::LogFile log_;
};

namespace lw {
using ::CWinHttpClient;
}  // namespace lw
