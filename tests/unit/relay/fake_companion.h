// An in-process relay companion for the relay tests: it owns the window
// title, keeps accounts, and writes its answers to the answer file before
// each message returns, as the real companion does.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "platform/window_messages.h"
#include "relay/relay_client.h"

namespace lw::test {

// Requests arrive as copied data on a window titled kRelayWindowTitle, and the reply is a profile
// file with Result first. All state is guarded by mutex_, which OnCopyData holds from logging the
// request through writing the answer, except while it waits in a HangOn block; tests steer replies
// through the setters and read the request log afterwards.
class FakeCompanion {
 public:
  explicit FakeCompanion(std::filesystem::path answerFile) : answerFile_(std::move(answerFile)) {
    UseInProcessWindows(true);
    WindowProcedure procedure;
    procedure.onCopyData = [this](uint64_t code, const std::vector<uint8_t>& bytes) {
      return OnCopyData(code, bytes);
    };
    // Any other window message is only logged as "message <number>" and answered with 0.
    procedure.onMessage = [this](uint32_t msg, uint64_t, int64_t) {
      Record("message " + std::to_string(msg));
      return int64_t{0};
    };
    window_ = MessageWindow::Create(kRelayWindowTitle, std::move(procedure));
  }
  ~FakeCompanion() {
    // Release comes first so a request blocked by HangOn can leave its wait before the window is
    // destroyed.
    Release();
    window_.reset();
  }

  void AddAccount(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[user] = password;
  }
  void SetFallback(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallbackUser_ = user;
    fallbackPassword_ = password;
  }
  // Forces the "Result" of one kind of request ("area", "register", "login").
  void ForceResult(const std::string& kind, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    forced_[kind] = result;
  }
  // Extra answer keys written after a successful login.
  void SetLoginAnswer(std::vector<ProfileEntry> entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    loginAnswer_ = std::move(entries);
  }
  // Whether answers reach the answer file at all.
  void SetWriteAnswers(bool write) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeAnswers_ = write;
  }
  // Requests of this kind block until Release().
  void HangOn(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    hangOn_ = kind;
  }
  // Clearing hangOn_ makes every waiting predicate true, and notify_all wakes them all.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hangOn_.clear();
    released_.notify_all();
  }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
  }
  bool HasAccount(const std::string& user) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accounts_.count(user) != 0;
  }

 private:
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(line);
  }

  int64_t OnCopyData(uint64_t code, const std::vector<uint8_t>& bytes) {
    // The user starts at byte 0 of the payload and the password at byte 520, the layout
    // BuildRelayRequestPayload produces.
    const std::string user = RelayPayloadText(bytes, 0);
    const std::string password = RelayPayloadText(bytes, 520);
    std::unique_lock<std::mutex> lock(mutex_);
    std::string kind = code == kRelayCodeServiceArea    ? "area"
                       : code == kRelayCodeRegistration ? "register"
                       : code == kRelayCodeLogin        ? "login"
                       : code == kRelayCodeLogout       ? "logout"
                                                        : "code " + std::to_string(code);
    // Logout carries no user, so only the kind is logged; an unknown code logs as "code <n>" plus
    // the user.
    log_.push_back(kind == "logout" ? kind : kind + " " + user);
    // Waits with mutex_ released while this kind is the one HangOn named, so Record, Release and
    // the setters keep working meanwhile.
    released_.wait(lock, [&] { return hangOn_ != kind; });
    int result = 0;
    std::vector<ProfileEntry> answer;
    if (kind == "area") {
      // Every area request sets or clears fallbackArea_; it is true only when a fallback user is
      // set and both user and password match it.
      fallbackArea_ = !fallbackUser_.empty() && user == fallbackUser_ && password == fallbackPassword_;
    } else if (kind == "register") {
      // Registration gives 0 only right after an area request made with the fallback account,
      // otherwise 7; on success the account is stored with its password.
      result = fallbackArea_ ? 0 : 7;
      if (result == 0) accounts_[user] = password;
    } else if (kind == "login") {
      auto it = accounts_.find(user);
      // 6 when the user is unknown or the password differs; the extra login keys are sent only
      // with a 0.
      result = (it != accounts_.end() && it->second == password) ? 0 : 6;
      if (result == 0) answer = loginAnswer_;
    }
    // A forced result overrides the computed one but does not undo an account a registration
    // already added.
    if (auto f = forced_.find(kind); f != forced_.end()) result = f->second;
    // Result goes first, so one batch write leaves Result followed by any login keys.
    answer.insert(answer.begin(), {"Common", "Result", std::to_string(result)});
    if (writeAnswers_) WritePrivateProfileStrings(answer, answerFile_);
    return 0;
  }

  const std::filesystem::path answerFile_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::string> accounts_;
  std::map<std::string, int> forced_;
  std::vector<ProfileEntry> loginAnswer_;
  std::string fallbackUser_;
  std::string fallbackPassword_;
  bool fallbackArea_ = false;
  bool writeAnswers_ = true;
  std::string hangOn_;
  std::vector<std::string> log_;
  std::unique_ptr<MessageWindow> window_;
};

}  // namespace lw::test
