// The steps of the relay login chain. Each step hands one request to the
// relay client, waits (with a time limit) for its result in the shared
// RelayLoginState, and passes control to the next step.
#pragma once

#include <cstdint>
#include <string>

#include "relay/relay_login_state.h"

namespace lw {

// The completion the steps give the relay client: records the result of the
// request with the given ticket.
void OnRelayResult(RelayLoginState& state, uint64_t ticket, int32_t result);
// The logout's completion: "not logged in" whatever the outcome.
void OnRelayLogout(RelayLoginState& state, uint64_t ticket);

using RelayCompletion = void (*)(RelayLoginState& state, uint64_t ticket, int32_t result);

class IOperationInterface {
 public:
  virtual ~IOperationInterface() = default;
  virtual bool DoOperation() = 0;

  IOperationInterface* next = nullptr;  // the following step, not owned
};

class LoginProcess {
 public:
  // A user and a password that are both empty make an unusable step
  // (Usable() false); the chain never builds one.
  LoginProcess(std::string user, std::string password, RelayLoginState& state, RelayCompletion onComplete);
  virtual ~LoginProcess() = default;
  bool Usable() const { return !user.empty() || !password.empty(); }

 protected:
  enum class Kind { ServiceArea, Registration, Login };
  // Steps 1 to 4 of every operation: reset the status, copy the step's
  // account into the state, queue the request, wait for its result.
  int32_t Request(Kind kind);

  std::string user;
  std::string password;
  RelayLoginState& state;
  RelayCompletion onComplete;
};

class GetServiceAreaOperation : public IOperationInterface, public LoginProcess {
 public:
  using LoginProcess::LoginProcess;
  bool DoOperation() override;
};

class RegistrationOperation : public IOperationInterface, public LoginProcess {
 public:
  using LoginProcess::LoginProcess;
  bool DoOperation() override;
};

class LoginOperation : public IOperationInterface, public LoginProcess {
 public:
  using LoginProcess::LoginProcess;
  bool DoOperation() override;
};

}  // namespace lw
