// The PC's login on the relay service: one process-wide record, written by
// the login chain and read by registrations on request threads. The login
// texts are kept under a lock so a reader always sees a consistent pair; the
// result of the request in flight is matched to that request by a ticket,
// so an answer that arrives after its step gave up cannot be taken for the
// answer to a later step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace lw {

// Results of relay requests besides the relay service's own "Result" codes.
constexpr int32_t kRelayResultSuccess = 0;
constexpr int32_t kRelayResultNoWindow = 1;    // the relay companion is not running
constexpr int32_t kRelayResultTimeout = 1460;  // no answer within the time limit
constexpr int32_t kRelayResultNoClient = 2;    // the relay client is not started
constexpr int32_t kRelayResultBadAnswer = 13;  // an answer that does not fit the tunnel record

// The PC's relay login as handed to phones.
struct RelayLogin {
  std::string relayId;        // account name; empty when not logged in
  std::string relayPassword;  // the account's password; empty when not logged in
  bool Available() const { return !relayId.empty() && !relayPassword.empty(); }
};

class RelayLoginState {
 public:
  // Texts are kept to this many characters with the terminator, as phones
  // and the relay requests expect.
  static constexpr size_t kTextCapacity = 260;
  static constexpr int32_t kNoResult = -1;

  // -1: no result yet or not logged in; 0: logged in (after a finished
  // chain) or the last request succeeded; other: a relay failure code.
  int32_t Status() const;
  void SetStatus(int32_t status);

  // A consistent copy of the login texts.
  RelayLogin CurrentLogin() const;
  bool HasLogin() const { return CurrentLogin().Available(); }

  // Copies both texts (cut to 259 characters) when neither is empty;
  // otherwise leaves the login unchanged.
  void CopyCredentials(const std::string& user, const std::string& password);
  void ClearLogin();

  // A request's result reaches the state through its ticket: BeginRequest
  // sets the status to -1 and returns a fresh ticket; Complete(ticket, r)
  // records r only while that ticket is the one awaited.
  uint64_t BeginRequest();
  void Complete(uint64_t ticket, int32_t result);
  // Waits for the awaited request's result; false when the limit passes
  // first (the ticket is then abandoned and a late answer is ignored).
  bool WaitForResult(uint64_t ticket, std::chrono::milliseconds limit, int32_t* result);

  static RelayLoginState& Instance();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t status_ = 0;
  uint64_t awaitedTicket_ = 0;
  uint64_t nextTicket_ = 1;
  bool resultArrived_ = false;
  std::string relayId_;
  std::string relayPassword_;
};

// Free helpers with the names the rest of the system uses.
void CopyCredentials(const std::string& user, const std::string& password, RelayLoginState& state);
void ClearRelayLogin(RelayLoginState& state);

// Runs the login chain (own account; on failure register it with the help of
// the fallback account) and returns true when the PC is logged in. One chain
// runs at a time: a caller that finds a chain running waits for it and takes
// its result instead of starting another. Every wait has a time limit, so
// the call always returns. Fallback user and password both empty: the
// registration attempt is skipped and a failed first attempt fails the chain.
bool RunLoginChain(const std::string& fallbackUser, const std::string& fallbackPassword);

// RunLoginChain with the settings "FallbackRelayUser" and
// "FallbackRelayPassword" (what registrations and the start-up use).
bool RunLoginChainWithFallbackSettings();

// Backend start-up: starts the relay client and runs the chain once.
void StartRelayLogin();
// Backend teardown: logs a logged-in PC out (bounded wait), clears the login
// and stops the relay client.
void StopRelayLogin();

// Time limit of one relay step's wait and of the logout at shutdown.
void SetRelayStepTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds RelayStepTimeout();

// Tests of other subsystems: replaces what RunLoginChain does (an empty
// function restores the real chain). The replacement runs under the same
// one-at-a-time rule.
using LoginChainRunner =
    std::function<bool(const std::string& fallbackUser, const std::string& fallbackPassword)>;
void SetLoginChainRunnerForTesting(LoginChainRunner runner);

}  // namespace lw
