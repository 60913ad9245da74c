/*
 * Logs this PC's account in to the relay service through a chain of steps, each of which queues
 * one request on the relay client and blocks on RelayLoginState until its ticket's result arrives
 * or a time limit passes. RunChainSteps first tries service area then login for the PC's own
 * account. If that fails and the fallback account is usable, it tries fallback service area,
 * registration, own service area and login. RunLoginChain lets only one chain run at a time: a
 * caller arriving during a run waits for that run's generation to change and takes its result.
 * StopRelayLogin logs out when logged in, clears the state and stops the client. Step limits come
 * from RelayStepTimeout.
 */
#include "relay/login_chain.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/settings.h"
#include "relay/relay_client.h"
#include "relay/relay_credentials.h"
#include "relay/relay_settings.h"

namespace lw {
namespace {

constexpr std::chrono::seconds kDefaultRelayTimeout{30};
// A limit in milliseconds set by SetRelayStepTimeout; 0 or less means none is set.
std::atomic<int64_t> relayTimeoutOverrideMs{0};

// One chain at a time; callers that find one running take its result.
struct ChainGate {
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
  // Increased once per finished run, so a waiter can tell the end of the run it saw start from a
  // spurious wakeup.
  uint64_t generation = 0;
  bool lastResult = false;
  // Set only for testing. When it is empty, RunChainSteps runs.
  LoginChainRunner runner;
};
ChainGate& Gate() {
  static ChainGate gate;
  return gate;
}

// A step waits for its answer at most twice the message limit: long enough
// for the request ahead of it in the queue to time out first.
std::chrono::milliseconds StepWait() { return 2 * RelayStepTimeout(); }

bool RunChainSteps(const std::string& fallbackUser, const std::string& fallbackPassword) {
  RelayLoginState& state = RelayLoginState::Instance();
  std::string user;
  std::string password;
  if (!MakeRelayCredentials(&user, &password)) {
    OutputDebugText("Relay: the PC's account cannot be derived; no login\n");
    state.SetStatus(RelayLoginState::kNoResult);
    ClearRelayLogin(state);
    return false;
  }

  // a and b are both service-area steps, one for the PC's own account and one for the fallback
  // account.
  GetServiceAreaOperation a(user, password, state, OnRelayResult);
  GetServiceAreaOperation b(fallbackUser, fallbackPassword, state, OnRelayResult);
  RegistrationOperation c(user, password, state, OnRelayResult);
  LoginOperation d(user, password, state, OnRelayResult);

  // First attempt: an account the relay service already knows.
  state.SetStatus(RelayLoginState::kNoResult);
  ClearRelayLogin(state);
  // The first chain is a then d. If a's request gives anything but 0, d never runs and result is
  // false.
  a.next = &d;
  d.next = nullptr;
  bool result = a.DoOperation();

  // Second attempt: register the account with the help of the fallback
  // account, which cannot be used when it has neither user nor password.
  if (!result && b.Usable()) {
    state.SetStatus(RelayLoginState::kNoResult);
    ClearRelayLogin(state);
    // The second chain is b, c, a, d. a is reused with its next set again, and any failing
    // service-area or registration step ends the chain with false.
    b.next = &c;
    c.next = &a;
    a.next = &d;
    d.next = nullptr;
    result = b.DoOperation();
  }
  if (result) {
    state.SetStatus(0);
    // Each step's Request copies its own account into the state, so the state may still hold the
    // fallback account here. It is overwritten with the PC's own account.
    CopyCredentials(user, password, state);  // the own account, never the fallback
    OutputDebugFormat("Relay: logged in as %s\n", user.c_str());
  } else {
    OutputDebugFormat("Relay: no login for %s\n", user.c_str());
    state.SetStatus(RelayLoginState::kNoResult);
    ClearRelayLogin(state);
  }
  return result;
}

}  // namespace

void OnRelayResult(RelayLoginState& state, uint64_t ticket, int32_t result) {
  state.Complete(ticket, result);
}

void OnRelayLogout(RelayLoginState& state, uint64_t ticket) {
  state.Complete(ticket, RelayLoginState::kNoResult);
}

LoginProcess::LoginProcess(std::string user, std::string password, RelayLoginState& state,
                           RelayCompletion onComplete)
    : user(std::move(user)), password(std::move(password)), state(state), onComplete(onComplete) {}

// The callback captures a state pointer, the ticket and a copy of the completion function, not
// this step. The step objects are locals of RunChainSteps and may be gone when a late answer
// arrives.
int32_t LoginProcess::Request(Kind kind) {
  const uint64_t ticket = state.BeginRequest();
  CopyCredentials(user, password, state);
  const RelayLogin login = state.CurrentLogin();
  RelayLoginState* target = &state;
  RelayCompletion complete = onComplete;
  RelayCallback callback = [target, ticket, complete](int32_t result) { complete(*target, ticket, result); };

  auto client = CurrentRelayClient();
  if (!client) {
    // Without a client the request is answered at once through the same completion path, with
    // kRelayResultNoClient.
    callback(kRelayResultNoClient);
  } else if (kind == Kind::ServiceArea) {
    client->RequestServiceArea(login.relayId, login.relayPassword, std::move(callback));
  } else if (kind == Kind::Registration) {
    client->RequestRegistration(login.relayId, login.relayPassword, std::move(callback));
  } else {
    client->RequestLogin(login.relayId, login.relayPassword, std::move(callback));
  }
  int32_t result = kRelayResultTimeout;
  // On a missed wait the step reports kRelayResultTimeout and also records it as the state's
  // status.
  if (!state.WaitForResult(ticket, StepWait(), &result)) {
    OutputDebugText("Relay: no answer within the time limit\n");
    result = kRelayResultTimeout;
    state.SetStatus(result);
  }
  return result;
}

bool GetServiceAreaOperation::DoOperation() {
  if (Request(Kind::ServiceArea) == 0 && next) return next->DoOperation();
  return false;
}

bool RegistrationOperation::DoOperation() {
  if (Request(Kind::Registration) == 0 && next) return next->DoOperation();
  return false;
}

bool LoginOperation::DoOperation() {
  // Unlike the other steps, a failed login moves on to next when one is set. In both chains here,
  // next is nullptr, so the result is false.
  if (Request(Kind::Login) == 0) return true;
  return next ? next->DoOperation() : false;
}

void SetRelayStepTimeout(std::chrono::milliseconds limit) { relayTimeoutOverrideMs = limit.count(); }

std::chrono::milliseconds RelayStepTimeout() {
  if (int64_t ms = relayTimeoutOverrideMs.load(); ms > 0) return std::chrono::milliseconds(ms);
  int64_t seconds = Settings::Instance().GetInt(kRelayTimeoutSecondsKey, kDefaultRelayTimeout.count());
  // A setting of 0, a negative value or 7200 all fall back to 30 seconds; 3600 is still accepted.
  if (seconds <= 0 || seconds > 3600) seconds = kDefaultRelayTimeout.count();
  return std::chrono::seconds(seconds);
}

void SetLoginChainRunnerForTesting(LoginChainRunner runner) {
  std::lock_guard<std::mutex> lock(Gate().mutex);
  Gate().runner = std::move(runner);
}

bool RunLoginChain(const std::string& fallbackUser, const std::string& fallbackPassword) {
  ChainGate& gate = Gate();
  // The runner is copied and running is set under the lock, but the chain itself runs unlocked so
  // that waiters can block on finished.
  std::unique_lock<std::mutex> lock(gate.mutex);
  if (gate.running) {
    // Wait for the running chain and share its outcome. The chain's own
    // waits are bounded; this limit only guards against a runaway.
    const uint64_t seen = gate.generation;
    // With the default 30-second step limit, a waiter gives up after 8 × 60 s = 480 s and returns
    // false without the run's result.
    if (!gate.finished.wait_for(lock, 8 * StepWait(), [&] { return gate.generation != seen; })) return false;
    return gate.lastResult;
  }
  gate.running = true;
  LoginChainRunner runner = gate.runner;
  lock.unlock();
  const bool result =
      runner ? runner(fallbackUser, fallbackPassword) : RunChainSteps(fallbackUser, fallbackPassword);
  lock.lock();
  gate.running = false;
  ++gate.generation;
  gate.lastResult = result;
  gate.finished.notify_all();
  return result;
}

bool RunLoginChainWithFallbackSettings() {
  return RunLoginChain(RelaySetting(kFallbackRelayUserKey), RelaySetting(kFallbackRelayPasswordKey));
}

void StartRelayLogin() {
  StartRelayClient();
  RunLoginChainWithFallbackSettings();
}

void StopRelayLogin() {
  RelayLoginState& state = RelayLoginState::Instance();
  // Only a state with status 0 and a login sends a logout. Otherwise it is just cleared.
  if (state.Status() == 0 && state.HasLogin()) {
    if (auto client = CurrentRelayClient()) {
      const uint64_t ticket = state.BeginRequest();
      RelayLoginState* target = &state;
      client->RequestLogout([target, ticket] { OnRelayLogout(*target, ticket); });
      int32_t ignored = 0;
      // The result is ignored because OnRelayLogout always records kNoResult; only a missed
      // confirmation is logged.
      if (!state.WaitForResult(ticket, StepWait(), &ignored)) {
        OutputDebugText("Relay: logout not confirmed within the time limit\n");
      }
    }
  }
  state.SetStatus(RelayLoginState::kNoResult);
  ClearRelayLogin(state);
  // The client is stopped last. Its Stop answers any requests still queued with
  // kRelayResultNoClient.
  StopRelayClient();
}

}  // namespace lw
