/*
 * Opens inbound ports for the server through the platform firewall. Where IsOsVersionAtLeast61
 * holds, each rule is created and added through the firewall policy; otherwise the program is
 * entered into the authorized-applications list. AddStartupFirewallRules drives both paths for
 * four fixed rules. Every public call ends with a short wait done by Sleep, which tests can
 * replace through SetFirewallSleepForTesting.
 */
#include "shell/firewall_rules.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/firewall.h"
#include "platform/os_version.h"

namespace lw {
namespace {

std::mutex sleepMutex;
std::function<void(std::chrono::milliseconds)>& SleepOverride() {
  static std::function<void(std::chrono::milliseconds)> f;
  return f;
}

void Sleep(std::chrono::milliseconds ms) {
  // The override is copied under the lock and called outside it, so a test installing a new one
  // never waits for a sleep in progress.
  std::function<void(std::chrono::milliseconds)> f;
  {
    std::lock_guard<std::mutex> lock(sleepMutex);
    f = SleepOverride();
  }
  if (f) {
    f(ms);
  } else {
    std::this_thread::sleep_for(ms);
  }
}

constexpr std::chrono::milliseconds kFinalWait{100};
constexpr size_t kFormatCapacity = 500;

// Formats text into a buffer of kFormatCapacity characters; false when it
// does not fit.
bool FormatInto(std::string* out, const std::string& text) {
  char buffer[kFormatCapacity];
  const int n = std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  // A negative n is a formatting error, and n of 500 or more means the text was cut, so a
  // 499-character name fits and a 500-character one fails.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
  *out = buffer;
  return true;
}

int FillAndAddRule(FirewallPolicy& policy, const std::string& name, const std::string& application,
                   int32_t protocol, const std::string& localPorts) {
  std::string ruleName, grouping, description, applicationPath;
  // All texts are prepared before any firewall object is touched, so an allocation failure returns
  // kFwRuleNoString with nothing changed.
  try {
    ruleName = name;
    if (!FormatInto(&grouping, "")) return kFwRuleFormatFailed;
    if (!FormatInto(&description, name)) return kFwRuleFormatFailed;
    applicationPath = application;
  } catch (const std::bad_alloc&) {
    return kFwRuleNoString;
  }

  std::shared_ptr<FirewallRules> rules;
  if (Failed(policy.GetRules(&rules)) || !rules) return kFwRuleNoRules;

  if (Succeeded(rules->Item(ruleName, nullptr))) {
    // Nothing is added when the old rule stays: two rules of one name would
    // be impossible to tell apart later.
    if (Failed(rules->Remove(ruleName))) return kFwRuleDone;
  }

  std::unique_ptr<FirewallRule> rule;
  if (Failed(policy.CreateRule(&rule)) || !rule) return kFwRuleNoRuleObject;
  // Each setter failure returns its own code and leaves the half-filled rule unadded; the
  // unique_ptr destroys it on return.
  if (Failed(rule->SetName(ruleName))) return kFwRuleSetName;
  if (Failed(rule->SetGrouping(grouping))) return kFwRuleSetGrouping;
  if (Failed(rule->SetDescription(description))) return kFwRuleSetDescription;
  if (Failed(rule->SetDirection(FwRuleDirection::In))) return kFwRuleSetDirection;
  if (Failed(rule->SetAction(FwAction::Allow))) return kFwRuleSetAction;
  // With an empty application, no program name is set on the rule.
  if (!applicationPath.empty() && Failed(rule->SetApplicationName(applicationPath)))
    return kFwRuleSetApplication;
  if (Failed(rule->SetProtocol(protocol))) return kFwRuleSetProtocol;
  // Only the system's own ports are opened, never the whole protocol.
  if (!localPorts.empty() && Failed(rule->SetLocalPorts(localPorts))) return kFwRuleSetLocalPorts;
  if (Failed(rule->SetProfiles(kFwProfile2All))) return kFwRuleSetProfiles;
  if (Failed(rule->SetEnabled(true))) return kFwRuleSetEnabled;
  if (Failed(rule->SetEdgeTraversal(true))) return kFwRuleSetEdgeTraversal;

  if (Failed(rules->Add(*rule))) return kFwRuleAddFailed;
  std::fputs("Successfully added firewall rule !\n", stdout);
  std::fflush(stdout);
  return kFwRuleDone;
}

int OfferApplication(const std::string& name, const std::string& imagePath) {
  std::unique_ptr<FirewallManager> manager;
  if (Failed(CreateFirewallManager(&manager)) || !manager) return kFwAppNoManager;
  if (Failed(manager->OpenLocalPolicy())) return kFwAppNoLocalPolicy;
  if (Failed(manager->OpenCurrentProfile())) return kFwAppNoProfile;
  std::shared_ptr<FirewallAuthorizedApplications> apps;
  if (Failed(manager->GetAuthorizedApplications(&apps)) || !apps) return kFwAppNoList;

  // An empty image path names no program; there is nothing to offer.
  if (imagePath.empty()) return kFwAppDone;

  AuthorizedApplication existing;
  if (Succeeded(apps->Item(imagePath, &existing))) {
    // An existing but disabled entry is re-enabled; the result of SetEnabled is not checked, and
    // kFwAppDone is returned either way.
    if (!existing.enabled) apps->SetEnabled(imagePath, true);
    return kFwAppDone;
  }
  std::unique_ptr<AuthorizedApplication> app;
  // From here on every outcome, including failure to create or add the entry, returns kFwAppDone.
  if (Failed(manager->CreateAuthorizedApplication(&app)) || !app) return kFwAppDone;
  app->name = name;
  app->imageFileName = imagePath;
  app->enabled = true;
  if (Failed(apps->Add(*app))) return kFwAppDone;
  // The list may take a moment to show a new entry; the wait is bounded so a
  // firewall that never lists it cannot hold up the start.
  for (int look = 0; look < kAuthorizedApplicationLooks; ++look) {
    if (Succeeded(apps->Item(imagePath, nullptr))) break;
    Sleep(std::chrono::milliseconds(100));
  }
  return kFwAppDone;
}

}  // namespace

int AddFirewallRule(const std::string& name, const std::string& application, int32_t protocol,
                    const std::string& localPorts) {
  int result = kFwRuleNoPolicy;
  {
    // The policy lives in this block so it is released before the final wait.
    std::unique_ptr<FirewallPolicy> policy;
    if (Succeeded(CreateFirewallPolicy(&policy)) && policy) {
      result = FillAndAddRule(*policy, name, application, protocol, localPorts);
    }
  }
  Sleep(kFinalWait);
  return result;
}

int AddAuthorizedApplication(const std::string& name, const std::string& imagePath) {
  const int result = OfferApplication(name, imagePath);
  Sleep(kFinalWait);
  return result;
}

void AddStartupFirewallRules(const std::filesystem::path& programPath, int httpPort, int discoveryPort) {
  struct StartupRule {
    const char* suffix;
    bool namesProgram;
    int32_t protocol;
  };
  static constexpr StartupRule kRules[] = {
      {"TCP_01", false, kFwIpProtocolTcp},
      {"TCP_02", true, kFwIpProtocolTcp},
      {"UDP_01", false, kFwIpProtocolUdp},
      {"UDP_02", true, kFwIpProtocolUdp},
  };
  for (const StartupRule& r : kRules) {
    // The longest name, prefix plus a six-character suffix, is 25 characters, well inside the
    // 51-byte buffer.
    char name[51];
    std::snprintf(name, sizeof name, "KROLookwatchServer_%s", r.suffix);
    // The _02 rules tie the port to this program's path, while the _01 rules name no program. On
    // the older path, AddAuthorizedApplication then returns kFwAppDone without adding anything.
    const std::string application = r.namesProgram ? programPath.string() : std::string();
    // Example: httpPort 8080 and discoveryPort 5353 give "8080" for both TCP rules and "5353" for
    // both UDP rules.
    const std::string ports = std::to_string(r.protocol == kFwIpProtocolTcp ? httpPort : discoveryPort);
    // Results are not checked; each of the four calls ends with its own 100 ms wait.
    if (IsOsVersionAtLeast61()) {
      AddFirewallRule(name, application, r.protocol, ports);
    } else {
      AddAuthorizedApplication(name, application);
    }
  }
}

void SetFirewallSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard<std::mutex> lock(sleepMutex);
  SleepOverride() = std::move(sleep);
}

}  // namespace lw
