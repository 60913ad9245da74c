// The client side of the relay web service: requests of the login chain
// become window messages to the relay companion ("QORVRelayWS_AIRNOD"),
// whose answers are read from "RelayServerAgent.ini" in the data folder.
// Requests are queued by any number of threads and carried out one at a
// time, in order, on the client's worker; each request carries its own
// callback, called exactly once on the worker (or at Stop for requests that
// were never carried out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/tunnel.h"

namespace lw {

inline constexpr const char* kRelayWindowTitle = "QORVRelayWS_AIRNOD";
inline constexpr const char* kRelayAnswerFile = "RelayServerAgent.ini";
inline constexpr const char* kRelayAnswerSection = "Common";

enum class RelayRequestType : int32_t { Logout = 4, ServiceArea = 9, Login = 17, Registration = 19 };

// Copy-data codes and the plain message of the relay companion.
constexpr uint64_t kRelayCodeLogout = 5008;
constexpr uint64_t kRelayCodeServiceArea = 5011;
constexpr uint64_t kRelayCodeLogin = 5013;
constexpr uint64_t kRelayCodeRegistration = 5015;
constexpr uint32_t kRelayMessageDisconnect = 5007;

constexpr size_t kRelayTextUnits = 260;
constexpr size_t kRelayRequestPayloadSize = 1572;
constexpr size_t kRelayLogoutPayloadSize = 524;

// Texts travel as UTF-16 units, one per byte of our text (the companion takes
// the low byte back), at most 259 units plus the terminator.
std::vector<uint8_t> BuildRelayRequestPayload(const std::string& first, const std::string& second);
std::vector<uint8_t> BuildRelayLogoutPayload();
// The first or second text of a request payload (used by the companion).
std::string RelayPayloadText(const std::vector<uint8_t>& payload, size_t offset);

// The identity after a successful login, read from the answer file. Counts
// are clamped to 0..8. Returns 0, or kRelayResultBadAnswer when a value does
// not fit its 127-byte field (the login then fails rather than passing a cut
// address or ticket to the tunnel).
int32_t ReadRelayIdentity(const std::filesystem::path& answerFile, const std::string& relayDomain,
                          RelayIdentity* identity);

using RelayCallback = std::function<void(int32_t result)>;
using RelayLogoutCallback = std::function<void()>;

class RelayClient {
 public:
  // answerFile: where the companion writes its answers; messageLimit: the
  // time limit of each window message.
  RelayClient(std::filesystem::path answerFile, std::chrono::milliseconds messageLimit);
  ~RelayClient();  // stops and joins the worker
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  void Start();
  // Ends the worker after the request in progress; requests still queued
  // are answered with kRelayResultNoClient. Later requests are answered so
  // at once.
  void Stop();

  void RequestServiceArea(const std::string& account, const std::string& password, RelayCallback callback);
  void RequestRegistration(const std::string& account, const std::string& password, RelayCallback callback);
  void RequestLogin(const std::string& account, const std::string& password, RelayCallback callback);
  void RequestLogout(RelayLogoutCallback callback);

 private:
  struct Request {
    RelayRequestType type;
    std::string first;
    std::string second;
    RelayCallback callback;
    RelayLogoutCallback logoutCallback;
  };

  void Queue(Request request);
  void Worker();
  void CarryOut(const Request& request);
  int32_t SendRequest(uint64_t code, const Request& request);
  int32_t ReadResult() const;

  const std::filesystem::path answerFile_;
  const std::chrono::milliseconds messageLimit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  bool started_ = false;
  std::thread worker_;
};

// The process-wide client: StartRelayClient creates and starts it (and loads
// the tunnel); StopRelayClient stops it, unloads the tunnel and destroys it.
void StartRelayClient();
void StopRelayClient();
std::shared_ptr<RelayClient> CurrentRelayClient();

}  // namespace lw
