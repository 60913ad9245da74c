/*
 * Holds the relay login texts, the status and the awaited request's ticket behind one mutex, with
 * a condition variable that WaitForResult sleeps on and Complete wakes. BeginRequest replaces the
 * awaited ticket, so Complete ignores any answer still due for an earlier ticket.
 */
#include "relay/relay_login_state.h"

namespace lw {
namespace {
// Keeps at most 259 characters so the terminator fits the capacity of 260: a 300-character text
// becomes its first 259.
std::string Cut(const std::string& text) {
  return text.size() < RelayLoginState::kTextCapacity ? text
                                                      : text.substr(0, RelayLoginState::kTextCapacity - 1);
}
}  // namespace

int32_t RelayLoginState::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void RelayLoginState::SetStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

RelayLogin RelayLoginState::CurrentLogin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return RelayLogin{relayId_, relayPassword_};
}

void RelayLoginState::CopyCredentials(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  relayId_ = Cut(user);
  relayPassword_ = Cut(password);
}

void RelayLoginState::ClearLogin() {
  std::lock_guard<std::mutex> lock(mutex_);
  relayId_.clear();
  relayPassword_.clear();
}

uint64_t RelayLoginState::BeginRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = kNoResult;
  resultArrived_ = false;
  awaitedTicket_ = nextTicket_++;
  return awaitedTicket_;
}

void RelayLoginState::Complete(uint64_t ticket, int32_t result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket != awaitedTicket_ || resultArrived_) return;  // an answer nobody waits for any more
    status_ = result;
    resultArrived_ = true;
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  changed_.notify_all();
}

bool RelayLoginState::WaitForResult(uint64_t ticket, std::chrono::milliseconds limit, int32_t* result) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Wakes when the result arrives or when a newer BeginRequest has replaced the ticket. In the
  // second case false is returned and the newer ticket stays the awaited one.
  bool arrived = changed_.wait_for(lock, limit, [&] { return ticket != awaitedTicket_ || resultArrived_; });
  if (arrived && ticket == awaitedTicket_) {
    *result = status_;
    return true;
  }
  if (ticket == awaitedTicket_) awaitedTicket_ = 0;  // abandon it: a late answer is ignored
  return false;
}

RelayLoginState& RelayLoginState::Instance() {
  static RelayLoginState state;
  return state;
}

void CopyCredentials(const std::string& user, const std::string& password, RelayLoginState& state) {
  state.CopyCredentials(user, password);
}

void ClearRelayLogin(RelayLoginState& state) { state.ClearLogin(); }

}  // namespace lw
