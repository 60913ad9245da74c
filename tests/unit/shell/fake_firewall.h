// An in-process firewall for the shell's tests: the rules collection and the
// authorized-applications list, with a chosen step made to fail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/firewall.h"

namespace lw::test {

enum class FwStep {
  None,
  CreatePolicy,
  GetRules,
  Remove,
  CreateRule,
  SetName,
  SetGrouping,
  SetDescription,
  SetDirection,
  SetAction,
  SetApplication,
  SetProtocol,
  SetLocalPorts,
  SetProfiles,
  SetEnabled,
  SetEdgeTraversal,
  Add,
  CreateManager,
  LocalPolicy,
  CurrentProfile,
  AuthorizedApplications,
};

struct FakeFirewallState {
  FwStep failAt = FwStep::None;
  std::vector<FirewallRuleData> rules;  // duplicates stay visible
  std::vector<AuthorizedApplication> apps;
  // A new authorized application appears in the list only after this many
  // lookups (-1: never).
  int lookupsBeforeListed = 0;
  int lookups = 0;
  std::vector<std::string> pendingApps;
};

// Installs the fake as the platform's firewall until destroyed.
class FakeFirewall {
 public:
  FakeFirewall();
  ~FakeFirewall();
  FakeFirewallState& state() { return *state_; }
  // Rules of that name currently in the collection.
  std::vector<FirewallRuleData> RulesNamed(const std::string& name) const;

 private:
  std::shared_ptr<FakeFirewallState> state_;
};

}  // namespace lw::test
