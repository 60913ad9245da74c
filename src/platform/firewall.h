// The firewall policy layer (the counterpart of the Windows Firewall policy
// objects). The Linux implementation speaks to firewalld over the system
// bus: a rule becomes a firewalld service of the same name, scoped to its
// ports and enabled in the default zone. When firewalld does not run, the
// policy object cannot be created. Tests install fakes through the factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win_types.h"

namespace lw {

enum class FwRuleDirection : int32_t { In = 1, Out = 2 };
enum class FwAction : int32_t { Block = 0, Allow = 1 };
constexpr int32_t kFwProfile2All = 0x7FFFFFFF;
constexpr int32_t kFwIpProtocolTcp = 6;
constexpr int32_t kFwIpProtocolUdp = 17;
constexpr int32_t kFwIpProtocolAny = 256;

// A failure that means "no such entry".
constexpr HRESULT kFwNotFound = static_cast<HRESULT>(0x80070002u);

struct FirewallRuleData {
  std::string name;
  std::string grouping;
  std::string description;
  FwRuleDirection direction = FwRuleDirection::In;
  FwAction action = FwAction::Block;
  std::string applicationName;  // empty: no application condition
  int32_t protocol = kFwIpProtocolAny;
  std::string localPorts;  // empty: every port
  int32_t profiles = kFwProfile2All;
  bool enabled = false;
  bool edgeTraversal = false;
};

// A rule object being filled in before it is added. Every property put may
// fail, as the platform's may.
class FirewallRule {
 public:
  virtual ~FirewallRule() = default;
  virtual HRESULT SetName(const std::string& v);
  virtual HRESULT SetGrouping(const std::string& v);
  virtual HRESULT SetDescription(const std::string& v);
  virtual HRESULT SetDirection(FwRuleDirection v);
  virtual HRESULT SetAction(FwAction v);
  virtual HRESULT SetApplicationName(const std::string& v);
  virtual HRESULT SetProtocol(int32_t v);
  virtual HRESULT SetLocalPorts(const std::string& v);
  virtual HRESULT SetProfiles(int32_t v);
  virtual HRESULT SetEnabled(bool v);
  virtual HRESULT SetEdgeTraversal(bool v);
  const FirewallRuleData& Data() const { return data_; }

 protected:
  FirewallRuleData data_;
};

// The rules collection: lookup, removal and addition by name.
class FirewallRules {
 public:
  virtual ~FirewallRules() = default;
  // S_OK and the rule when one of that name exists, kFwNotFound otherwise.
  virtual HRESULT Item(const std::string& name, FirewallRuleData* rule) = 0;
  virtual HRESULT Remove(const std::string& name) = 0;
  virtual HRESULT Add(const FirewallRule& rule) = 0;
};

class FirewallPolicy {
 public:
  virtual ~FirewallPolicy() = default;
  virtual HRESULT GetRules(std::shared_ptr<FirewallRules>* rules) = 0;
  virtual HRESULT CreateRule(std::unique_ptr<FirewallRule>* rule) = 0;
};

// The authorized-applications list of older firewalls.
struct AuthorizedApplication {
  std::string name;
  std::string imageFileName;
  bool enabled = true;
};

class FirewallAuthorizedApplications {
 public:
  virtual ~FirewallAuthorizedApplications() = default;
  // S_OK and the entry when the image path is listed, kFwNotFound otherwise.
  virtual HRESULT Item(const std::string& imagePath, AuthorizedApplication* app) = 0;
  virtual HRESULT SetEnabled(const std::string& imagePath, bool enabled) = 0;
  virtual HRESULT Add(const AuthorizedApplication& app) = 0;
};

// The firewall manager of older firewalls: local policy, its current
// profile and that profile's authorized applications, reached in order.
class FirewallManager {
 public:
  virtual ~FirewallManager() = default;
  virtual HRESULT OpenLocalPolicy() = 0;
  virtual HRESULT OpenCurrentProfile() = 0;
  virtual HRESULT GetAuthorizedApplications(std::shared_ptr<FirewallAuthorizedApplications>* apps) = 0;
  virtual HRESULT CreateAuthorizedApplication(std::unique_ptr<AuthorizedApplication>* app) = 0;
};

using FirewallPolicyFactory = std::function<HRESULT(std::unique_ptr<FirewallPolicy>*)>;
using FirewallManagerFactory = std::function<HRESULT(std::unique_ptr<FirewallManager>*)>;

// firewalld when it runs on the system bus; REGDB_E_CLASSNOTREG otherwise.
HRESULT CreateFirewallPolicy(std::unique_ptr<FirewallPolicy>* policy);
// Linux firewalls have no authorized-applications list: REGDB_E_CLASSNOTREG
// unless a test installed a factory.
HRESULT CreateFirewallManager(std::unique_ptr<FirewallManager>* manager);

// Replace how the objects are created (tests); empty factories restore the
// platform's.
void SetFirewallFactories(FirewallPolicyFactory policy, FirewallManagerFactory manager);

}  // namespace lw
