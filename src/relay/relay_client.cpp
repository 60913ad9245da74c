/*
 * Carries out relay requests on a worker thread, one at a time, each as a copy-data message to the
 * companion window titled kRelayWindowTitle, with the outcome read back from an INI answer file
 * that the companion writes. Request payloads have a fixed size, holding 16-bit little-endian text
 * fields and a table of their lengths. A successful login also reads the relay identity from the
 * answer file and starts the Tunnel singleton. Logout stops the tunnel and tells the window. A
 * request is answered by the worker, by Queue once the client is stopping, or by Stop for requests
 * still queued. One client per process sits in a mutex-guarded slot filled by StartRelayClient and
 * emptied by StopRelayClient.
 */
#include "relay/relay_client.h"

#include <algorithm>
#include <cstring>

#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/window_messages.h"
#include "relay/relay_login_state.h"
#include "relay/relay_settings.h"

namespace lw {
namespace {

// Each text field takes 2 × kRelayTextUnits bytes. The static_assert below ties the fields to the
// length table: 1560 − 1040 = 520 bytes per field.
constexpr size_t kSecondTextOffset = 520;
constexpr size_t kThirdTextOffset = 1040;
constexpr size_t kLengthsOffset = 1560;

// At most kRelayTextUnits − 1 units are written, so the last unit of the zeroed field stays a
// terminator. Each byte becomes the low byte of a unit, so "ab" is written as 61 00 62 00.
void PutUnits(std::vector<uint8_t>& out, size_t offset, const std::string& text) {
  size_t n = std::min(text.size(), kRelayTextUnits - 1);
  for (size_t i = 0; i < n; ++i) {
    out[offset + 2 * i] = static_cast<uint8_t>(text[i]);
    out[offset + 2 * i + 1] = 0;
  }
}

void PutU32(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
  // The value is written little-endian, low byte first.
  for (int i = 0; i < 4; ++i) out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t UnitCount(const std::string& text) {
  return static_cast<uint32_t>(std::min(text.size(), kRelayTextUnits - 1));
}

std::mutex clientMutex;
std::shared_ptr<RelayClient>& ClientSlot() {
  static std::shared_ptr<RelayClient> client;
  return client;
}

}  // namespace

// The third text field is left all zero, and its length slot is written as 0.
std::vector<uint8_t> BuildRelayRequestPayload(const std::string& first, const std::string& second) {
  std::vector<uint8_t> out(kRelayRequestPayloadSize, 0);
  PutUnits(out, 0, first);
  PutUnits(out, kSecondTextOffset, second);
  static_assert(kThirdTextOffset + 2 * kRelayTextUnits == kLengthsOffset);
  PutU32(out, kLengthsOffset, UnitCount(first));
  PutU32(out, kLengthsOffset + 4, UnitCount(second));
  PutU32(out, kLengthsOffset + 8, 0);
  return out;
}

std::vector<uint8_t> BuildRelayLogoutPayload() {
  std::vector<uint8_t> out(kRelayLogoutPayloadSize, 0);
  // The logout payload holds "0" in its first field and the count 1 straight after that field.
  PutUnits(out, 0, "0");
  PutU32(out, 2 * kRelayTextUnits, 1);
  return out;
}

// Reading stops at a zero unit, after kRelayTextUnits units, or at the end of the payload. Only
// the low byte of each unit is kept.
std::string RelayPayloadText(const std::vector<uint8_t>& payload, size_t offset) {
  std::string text;
  for (size_t i = 0; i < kRelayTextUnits && offset + 2 * i + 1 < payload.size(); ++i) {
    uint16_t unit = static_cast<uint16_t>(payload[offset + 2 * i] | (payload[offset + 2 * i + 1] << 8));
    if (unit == 0) break;
    text += static_cast<char>(unit & 0xFF);
  }
  return text;
}

int32_t ReadRelayIdentity(const std::filesystem::path& answerFile, const std::string& relayDomain,
                          RelayIdentity* identity) {
  IniDocument doc;
  doc.Load(answerFile);
  auto value = [&](const std::string& key) {
    std::string v = doc.Get(kRelayAnswerSection, key).value_or("");
    if (v.size() >= kRelayTextUnits) v.resize(kRelayTextUnits - 1);
    return v;
  };
  bool fits = true;
  // Text that would not fit with its terminator leaves the field zeroed, from the reset below, and
  // turns the result into kRelayResultBadAnswer. Reading continues with the other fields.
  auto put = [&](char(&field)[kTunnelTextSize], const std::string& text) {
    if (text.size() >= kTunnelTextSize) {
      fits = false;
      return;
    }
    std::memset(field, 0, kTunnelTextSize);
    std::memcpy(field, text.data(), text.size());
  };
  auto count = [&](const char* key) {
    // Counts are clamped to 0 through kTunnelMaxServers, so "-3" gives 0 and a large value gives
    // kTunnelMaxServers, which keeps the relays loop inside its array.
    return std::clamp<int32_t>(TextToIntLikeWtoi(value(key)), 0, static_cast<int32_t>(kTunnelMaxServers));
  };

  *identity = RelayIdentity{};
  // The device address is DeviceID + "@" + the relay domain, checked against kTunnelTextSize as a
  // whole.
  put(identity->deviceAddress, value("DeviceID") + "@" + relayDomain);
  put(identity->deviceTicket, value("DeviceTicket"));
  identity->relayCount = count("RelayCount");
  for (int32_t i = 0; i < identity->relayCount; ++i) {
    put(identity->relays[i], value("Relayinfo_" + std::to_string(i)));
  }
  // STUN and TURN lists end at their first empty entry; the counts are
  // handed on as written.
  identity->stunCount = count("StunCount");
  for (size_t i = 0; i < kTunnelMaxServers; ++i) {
    std::string v = value("Stuninfo_" + std::to_string(i));
    if (v.empty()) break;
    put(identity->stuns[i], v);
  }
  identity->turnCount = count("TurnCount");
  for (size_t i = 0; i < kTunnelMaxServers; ++i) {
    std::string v = value("Turninfo_" + std::to_string(i));
    if (v.empty()) break;
    put(identity->turns[i], v);
  }
  return fits ? kRelayResultSuccess : kRelayResultBadAnswer;
}

RelayClient::RelayClient(std::filesystem::path answerFile, std::chrono::milliseconds messageLimit)
    : answerFile_(std::move(answerFile)), messageLimit_(messageLimit) {}

RelayClient::~RelayClient() { Stop(); }

// Calls after Stop do nothing, so a stopped client cannot be restarted.
void RelayClient::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  worker_ = std::thread([this] { Worker(); });
}

void RelayClient::Stop() {
  std::deque<Request> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is drained only after the worker has joined, so no request is both carried out by
    // the worker and answered here. The leftovers' callbacks run with no lock held.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
  }
  for (Request& r : left) {
    if (r.callback) r.callback(kRelayResultNoClient);
    if (r.logoutCallback) r.logoutCallback();
  }
}

void RelayClient::Queue(Request request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(request));
      // A queued request is replaced by an empty one so that the calls below do nothing. When
      // stopping, the request keeps its callbacks and is answered on the caller's thread.
      request = Request{};
    }
  }
  // A stopped client answers at once instead of leaving the caller waiting.
  if (request.callback) request.callback(kRelayResultNoClient);
  if (request.logoutCallback) request.logoutCallback();
  wake_.notify_one();
}

void RelayClient::RequestServiceArea(const std::string& account, const std::string& password,
                                     RelayCallback callback) {
  Queue({RelayRequestType::ServiceArea, account, password, std::move(callback), {}});
}

void RelayClient::RequestRegistration(const std::string& account, const std::string& password,
                                      RelayCallback callback) {
  Queue({RelayRequestType::Registration, account, password, std::move(callback), {}});
}

void RelayClient::RequestLogin(const std::string& account, const std::string& password,
                               RelayCallback callback) {
  Queue({RelayRequestType::Login, account, password, std::move(callback), {}});
}

void RelayClient::RequestLogout(RelayLogoutCallback callback) {
  Queue({RelayRequestType::Logout, {}, {}, {}, std::move(callback)});
}

void RelayClient::Worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // The predicate is checked under the lock that producers queue under, so
    // a request queued at any moment is seen before the worker sleeps.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // stopping_ is tested before the queue, so requests still waiting are left for Stop to answer.
    if (stopping_) return;
    Request request = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while a message is in flight, up to messageLimit_, so Queue never waits for the
    // window.
    lock.unlock();
    CarryOut(request);
    lock.lock();
  }
}

int32_t RelayClient::ReadResult() const {
  // A companion that handled the message but left no "Result" did not
  // answer it: that is no success.
  const std::string result =
      GetPrivateProfileString(kRelayAnswerSection, "Result", "", answerFile_, kRelayTextUnits);
  // TextToIntLikeWtoi is applied only to a non-empty Result.
  if (result.empty()) return kRelayResultBadAnswer;
  return TextToIntLikeWtoi(result);
}

int32_t RelayClient::SendRequest(uint64_t code, const Request& request) {
  // The window is looked up again for every request, so a companion that has restarted under a new
  // bus owner is still found.
  auto window = FindWindowW(kRelayWindowTitle);
  if (!window) return kRelayResultNoWindow;
  auto payload = BuildRelayRequestPayload(request.first, request.second);
  // Ok takes the answer file's result, Timeout maps to kRelayResultTimeout, and NoWindow and
  // Failed both map to kRelayResultNoWindow.
  switch (SendCopyData(*window, code, payload, messageLimit_)) {
    case SendStatus::Ok:
      return ReadResult();
    case SendStatus::Timeout:
      return kRelayResultTimeout;
    case SendStatus::NoWindow:
    case SendStatus::Failed:
      break;
  }
  return kRelayResultNoWindow;
}

void RelayClient::CarryOut(const Request& request) {
  switch (request.type) {
    case RelayRequestType::ServiceArea:
      request.callback(SendRequest(kRelayCodeServiceArea, request));
      return;
    case RelayRequestType::Registration:
      request.callback(SendRequest(kRelayCodeRegistration, request));
      return;
    case RelayRequestType::Login: {
      int32_t result = SendRequest(kRelayCodeLogin, request);
      // A login the window accepted still fails as kRelayResultBadAnswer when the identity does
      // not fit, and the tunnel is then not started.
      if (result == kRelayResultSuccess) {
        RelayIdentity identity;
        result = ReadRelayIdentity(answerFile_, RelaySetting(kRelayDomainKey), &identity);
        if (result == kRelayResultSuccess) Tunnel::Instance().Start(identity);
        // The ticket is zeroed in this stack copy before identity goes out of scope, whatever
        // ReadRelayIdentity returned.
        std::memset(identity.deviceTicket, 0, sizeof identity.deviceTicket);
      }
      request.callback(result);
      return;
    }
    case RelayRequestType::Logout: {
      // The tunnel stops first. The disconnect message is sent only when the logout copy-data got
      // an answer, and logoutCallback runs in every case.
      Tunnel::Instance().Stop();
      if (auto window = FindWindowW(kRelayWindowTitle)) {
        auto payload = BuildRelayLogoutPayload();
        if (SendCopyData(*window, kRelayCodeLogout, payload, messageLimit_) == SendStatus::Ok) {
          SendMessageW(*window, kRelayMessageDisconnect, 0, 0, messageLimit_);
        }
      }
      request.logoutCallback();
      return;
    }
  }
}

void StartRelayClient() {
  std::lock_guard<std::mutex> lock(clientMutex);
  if (ClientSlot()) return;
  // Touches the Tunnel singleton before the worker exists. The message limit is read once, so
  // later step-timeout changes do not affect this client.
  Tunnel::Instance();
  auto client =
      std::make_shared<RelayClient>(Paths::Current().dataFolder / kRelayAnswerFile, RelayStepTimeout());
  client->Start();
  ClientSlot() = std::move(client);
}

void StopRelayClient() {
  std::shared_ptr<RelayClient> client;
  {
    std::lock_guard<std::mutex> lock(clientMutex);
    // The slot is emptied under the lock, but Stop runs outside it, so callbacks fired by Stop can
    // call CurrentRelayClient without deadlock; they get nullptr.
    client = std::move(ClientSlot());
  }
  if (!client) return;
  client->Stop();  // the worker has ended before the tunnel goes
  // Unloaded only after Stop, once the worker can no longer start or stop the tunnel.
  Tunnel::Unload();
}

std::shared_ptr<RelayClient> CurrentRelayClient() {
  std::lock_guard<std::mutex> lock(clientMutex);
  // The caller's copy keeps the client alive even if StopRelayClient runs meanwhile. Requests on a
  // stopped client are answered with kRelayResultNoClient.
  return ClientSlot();
}

}  // namespace lw
