/*
 * Implements the firewall policy objects on firewalld's D-Bus configuration interface through
 * sdbus-c++. FirewallRule only records the values it is given. FirewalldRules::Add turns an
 * inbound allow rule into a permanent firewalld service, enables it in the default zone and
 * reloads; Remove undoes both, and Item checks whether a service of that name exists. Every call
 * opens a fresh proxy on the shared system-bus connection, and any sdbus::Error becomes E_FAIL.
 * The Create functions use test factories when installed, read under one mutex. Otherwise the
 * policy falls back to firewalld and the manager is unavailable.
 */
#include "platform/firewall.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace lw {

// Each setter stores the value as given and returns S_OK; the values are only checked when Add
// reads them.
HRESULT FirewallRule::SetName(const std::string& v) {
  data_.name = v;
  return S_OK;
}
HRESULT FirewallRule::SetGrouping(const std::string& v) {
  data_.grouping = v;
  return S_OK;
}
HRESULT FirewallRule::SetDescription(const std::string& v) {
  data_.description = v;
  return S_OK;
}
HRESULT FirewallRule::SetDirection(FwRuleDirection v) {
  data_.direction = v;
  return S_OK;
}
HRESULT FirewallRule::SetAction(FwAction v) {
  data_.action = v;
  return S_OK;
}
HRESULT FirewallRule::SetApplicationName(const std::string& v) {
  data_.applicationName = v;
  return S_OK;
}
HRESULT FirewallRule::SetProtocol(int32_t v) {
  data_.protocol = v;
  return S_OK;
}
HRESULT FirewallRule::SetLocalPorts(const std::string& v) {
  data_.localPorts = v;
  return S_OK;
}
HRESULT FirewallRule::SetProfiles(int32_t v) {
  data_.profiles = v;
  return S_OK;
}
HRESULT FirewallRule::SetEnabled(bool v) {
  data_.enabled = v;
  return S_OK;
}
HRESULT FirewallRule::SetEdgeTraversal(bool v) {
  data_.edgeTraversal = v;
  return S_OK;
}

namespace {

constexpr const char* kFirewalldName = "org.fedoraproject.FirewallD1";
constexpr const char* kFirewalldPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
constexpr const char* kConfigInterface = "org.fedoraproject.FirewallD1.config";
constexpr const char* kServiceInterface = "org.fedoraproject.FirewallD1.config.service";
constexpr const char* kZoneInterface = "org.fedoraproject.FirewallD1.config.zone";

// Port and protocol pairs of a firewalld service ("8080", "tcp").
using PortList = std::vector<sdbus::Struct<std::string, std::string>>;
// The service settings tuple every firewalld version accepts: version,
// short name, description, ports, helper modules, destinations, protocols,
// source ports.
using ServiceSettings =
    sdbus::Struct<std::string, std::string, std::string, PortList, std::vector<std::string>,
                  std::map<std::string, std::string>, std::vector<std::string>, PortList>;

// Only TCP and UDP map to firewalld protocol names. Any other number, kFwIpProtocolAny included,
// gives an empty string, which Add refuses with E_INVALIDARG.
std::string ProtocolName(int32_t protocol) {
  switch (protocol) {
    case kFwIpProtocolTcp:
      return "tcp";
    case kFwIpProtocolUdp:
      return "udp";
    default:
      return {};
  }
}

// A permanent firewalld service per rule, enabled in the default zone; the
// running firewall takes the permanent configuration over by a reload.
class FirewalldRules : public FirewallRules {
 public:
  explicit FirewalldRules(std::shared_ptr<sdbus::IConnection> bus) : bus_(std::move(bus)) {}

  HRESULT Item(const std::string& name, FirewallRuleData* rule) override {
    try {
      std::vector<std::string> names;
      // Fetches the permanent service names and searches them linearly. A match fills in only the
      // rule's name; every other field keeps its default.
      Config()->callMethod("getServiceNames").onInterface(kConfigInterface).storeResultsTo(names);
      if (std::find(names.begin(), names.end(), name) == names.end()) return kFwNotFound;
      if (rule) *rule = FirewallRuleData{};
      if (rule) rule->name = name;
      return S_OK;
    } catch (const sdbus::Error&) {
      return E_FAIL;
    }
  }

  HRESULT Remove(const std::string& name) override {
    try {
      auto zone = DefaultZoneConfig();
      bool listed = false;
      // The zone is asked first, so a service it does not list is not removed from it.
      zone->callMethod("queryService").onInterface(kZoneInterface).withArguments(name).storeResultsTo(listed);
      if (listed) zone->callMethod("removeService").onInterface(kZoneInterface).withArguments(name);
      sdbus::ObjectPath service;
      // Resolves the service's object path by name, and that object is asked to delete itself from
      // the permanent configuration.
      Config()
          ->callMethod("getServiceByName")
          .onInterface(kConfigInterface)
          .withArguments(name)
          .storeResultsTo(service);
      sdbus::createProxy(*bus_, kFirewalldName, service)->callMethod("remove").onInterface(kServiceInterface);
      // The running firewall only takes the changed permanent configuration through this reload.
      Reload();
      return S_OK;
    } catch (const sdbus::Error&) {
      return E_FAIL;
    }
  }

  HRESULT Add(const FirewallRule& rule) override {
    const FirewallRuleData& r = rule.Data();
    // firewalld services only ever allow inbound traffic.
    if (r.direction != FwRuleDirection::In || r.action != FwAction::Allow) return E_INVALIDARG;
    const std::string protocol = ProtocolName(r.protocol);
    if (protocol.empty()) return E_INVALIDARG;
    PortList ports;
    std::vector<std::string> protocols;
    // With no local ports the whole protocol is allowed. Otherwise the ports text becomes one port
    // entry: localPorts "8080" with TCP gives the pair ("8080", "tcp").
    if (r.localPorts.empty()) {
      protocols.push_back(protocol);
    } else {
      ports.emplace_back(r.localPorts, protocol);
    }
    // firewalld cannot tell programs apart; the program is kept in the text.
    std::string description = r.description;
    if (!r.applicationName.empty()) description += " (program " + r.applicationName + ")";
    if (!r.enabled) return S_OK;
    try {
      // The version field is left empty. The remaining fields follow the ServiceSettings order:
      // short name, description, ports, no helper modules, no destinations, the protocols and no
      // source ports.
      ServiceSettings settings{std::string(),
                               r.name,
                               description,
                               ports,
                               std::vector<std::string>{},
                               std::map<std::string, std::string>{},
                               protocols,
                               PortList{}};
      sdbus::ObjectPath created;
      Config()
          ->callMethod("addService")
          .onInterface(kConfigInterface)
          .withArguments(r.name, settings)
          .storeResultsTo(created);
      // The service is enabled in the permanent configuration of whichever zone is the default at
      // this moment.
      DefaultZoneConfig()->callMethod("addService").onInterface(kZoneInterface).withArguments(r.name);
      Reload();
      return S_OK;
    } catch (const sdbus::Error&) {
      return E_FAIL;
    }
  }

 private:
  // Creates a new proxy on each call, and the proxy lives only for the call it serves.
  std::unique_ptr<sdbus::IProxy> Config() { return sdbus::createProxy(*bus_, kFirewalldName, kConfigPath); }

  // Asks the runtime object for the default zone's name, then the configuration for that zone's
  // object. Either call may throw sdbus::Error, which the calling method catches.
  std::unique_ptr<sdbus::IProxy> DefaultZoneConfig() {
    std::string zoneName;
    sdbus::createProxy(*bus_, kFirewalldName, kFirewalldPath)
        ->callMethod("getDefaultZone")
        .onInterface(kFirewalldName)
        .storeResultsTo(zoneName);
    sdbus::ObjectPath zone;
    Config()
        ->callMethod("getZoneByName")
        .onInterface(kConfigInterface)
        .withArguments(zoneName)
        .storeResultsTo(zone);
    return sdbus::createProxy(*bus_, kFirewalldName, zone);
  }

  // Any failure here throws, so the caller reports E_FAIL even though the permanent change was
  // already made.
  void Reload() {
    sdbus::createProxy(*bus_, kFirewalldName, kFirewalldPath)
        ->callMethod("reload")
        .onInterface(kFirewalldName);
  }

  std::shared_ptr<sdbus::IConnection> bus_;
};

class FirewalldPolicy : public FirewallPolicy {
 public:
  explicit FirewalldPolicy(std::shared_ptr<sdbus::IConnection> bus) : bus_(std::move(bus)) {}
  HRESULT GetRules(std::shared_ptr<FirewallRules>* rules) override {
    *rules = std::make_shared<FirewalldRules>(bus_);
    return S_OK;
  }
  // A plain FirewallRule is enough, because the rule only collects values until Add reads them
  // through Data().
  HRESULT CreateRule(std::unique_ptr<FirewallRule>* rule) override {
    *rule = std::make_unique<FirewallRule>();
    return S_OK;
  }

 private:
  std::shared_ptr<sdbus::IConnection> bus_;
};

// A failed bus connection and an absent firewalld both give REGDB_E_CLASSNOTREG, the same answer
// as a missing firewall.
HRESULT CreateFirewalldPolicy(std::unique_ptr<FirewallPolicy>* policy) {
  try {
    std::shared_ptr<sdbus::IConnection> bus = sdbus::createSystemBusConnection();
    // Asked without starting it: a firewall that is not running is left alone.
    bool running = false;
    sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kFirewalldName))
        .storeResultsTo(running);
    if (!running) return REGDB_E_CLASSNOTREG;
    *policy = std::make_unique<FirewalldPolicy>(std::move(bus));
    return S_OK;
  } catch (const sdbus::Error&) {
    return REGDB_E_CLASSNOTREG;
  }
}

// One mutex guards both factory slots; the function-local statics are built on first use.
std::mutex factoryMutex;
FirewallPolicyFactory& PolicyFactory() {
  static FirewallPolicyFactory f;
  return f;
}
FirewallManagerFactory& ManagerFactory() {
  static FirewallManagerFactory f;
  return f;
}

}  // namespace

HRESULT CreateFirewallPolicy(std::unique_ptr<FirewallPolicy>* policy) {
  // The factory is copied under the lock and called outside it. A factory may therefore call
  // SetFirewallFactories, and a concurrent replacement cannot destroy the function while it runs.
  FirewallPolicyFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    factory = PolicyFactory();
  }
  if (factory) return factory(policy);
  return CreateFirewalldPolicy(policy);
}

HRESULT CreateFirewallManager(std::unique_ptr<FirewallManager>* manager) {
  FirewallManagerFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    factory = ManagerFactory();
  }
  if (factory) return factory(manager);
  return REGDB_E_CLASSNOTREG;
}

// Both slots are replaced together, so installing only a policy factory clears any manager
// factory.
void SetFirewallFactories(FirewallPolicyFactory policy, FirewallManagerFactory manager) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  PolicyFactory() = std::move(policy);
  ManagerFactory() = std::move(manager);
}

}  // namespace lw
