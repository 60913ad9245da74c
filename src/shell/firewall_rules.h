// Opening the firewall for the phone's traffic at every start: four named
// inbound allow rules, each replacing an older rule of the same name, or on
// older firewalls the program's entry in the authorized-applications list.
// The results are small codes that start-up does not act on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace lw {

// Result codes of AddFirewallRule.
enum FirewallRuleResult : int {
  kFwRuleDone = 0,  // added, or an old rule of that name could not be removed
  kFwRuleNoPolicy = 1,
  kFwRuleNoString = 5,
  kFwRuleFormatFailed = 6,
  kFwRuleNoRules = 7,
  kFwRuleNoRuleObject = 16,
  kFwRuleSetName = 17,
  kFwRuleSetGrouping = 18,
  kFwRuleSetDescription = 19,
  kFwRuleSetDirection = 20,
  kFwRuleSetAction = 21,
  kFwRuleSetApplication = 22,
  kFwRuleSetProtocol = 23,
  kFwRuleSetProfiles = 24,
  kFwRuleSetEnabled = 25,
  kFwRuleSetEdgeTraversal = 26,
  kFwRuleSetLocalPorts = 27,
  kFwRuleAddFailed = 32,
};

// Result codes of AddAuthorizedApplication.
enum AuthorizedApplicationResult : int {
  kFwAppDone = 0,
  kFwAppNoManager = 1,
  kFwAppNoLocalPolicy = 2,
  kFwAppNoProfile = 3,
  kFwAppNoList = 4,
};

// Replaces the inbound allow rule called name: application (empty for
// none), protocol (6 TCP, 17 UDP) and the local ports it is limited to.
// Always waits 100 ms before returning.
int AddFirewallRule(const std::string& name, const std::string& application, int32_t protocol,
                    const std::string& localPorts);

// Offers imagePath to the authorized-applications list (enabling an entry
// that is there but off). A new entry is looked for every 100 ms until it is
// listed, at most kAuthorizedApplicationLooks times. Always waits 100 ms
// before returning.
int AddAuthorizedApplication(const std::string& name, const std::string& imagePath);
constexpr int kAuthorizedApplicationLooks = 30;

// The start-up's four rules, in order: "<program>_TCP_01" (any program),
// "_TCP_02" (the program file), "_UDP_01", "_UDP_02". TCP rules are limited
// to the HTTP port, UDP rules to the discovery port. Older firewalls get the
// program file on their authorized list instead.
void AddStartupFirewallRules(const std::filesystem::path& programPath, int httpPort, int discoveryPort);

// The fixed wait between and after firewall calls; tests replace it to
// record the waits instead of sleeping.
void SetFirewallSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace lw
