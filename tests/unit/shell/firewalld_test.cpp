// The firewalld side of the firewall layer, against a stand-in firewalld on
// a private bus. Its methods are registered with firewalld's documented
// signatures, so a call of the wrong shape is refused as it would be by the
// real daemon.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "shell/firewall_rules.h"
#include "support/private_bus.h"

namespace lw {
namespace {

using Ports = std::vector<sdbus::Struct<std::string, std::string>>;
using ServiceSettings = sdbus::Struct<std::string, std::string, std::string, Ports, std::vector<std::string>,
                                      std::map<std::string, std::string>, std::vector<std::string>, Ports>;

// Number of service objects registered up front, one per slot path 0 to 7; addService hands out
// the lowest free slot number, and only these eight paths answer remove.
constexpr int kSlots = 8;

// Serves firewalld's main, config, zone and per-service objects on its own connection and records
// what clients do to them, so a test can read back services, zone membership and the reload count,
// all under one mutex.
class FakeFirewalld {
 public:
  // What addService keeps of a service's settings: its name and the description, ports and
  // protocols fields.
  struct Service {
    std::string name;
    std::string description;
    Ports ports;
    std::vector<std::string> protocols;
  };

  // Every object is registered before the event loop starts, so calls that arrive once the loop
  // runs find all of them in place.
  explicit FakeFirewalld(const std::string& address) {
    bus_ = sdbus::createSessionBusConnectionWithAddress(address);
    // Owning this name is what makes firewalld look present; a test that builds no FakeFirewalld
    // leaves the name unowned.
    bus_->requestName("org.fedoraproject.FirewallD1");
    const std::string cfg = "org.fedoraproject.FirewallD1.config";

    main_ = sdbus::createObject(*bus_, "/org/fedoraproject/FirewallD1");
    // Always "public", the only zone getZoneByName accepts.
    main_->registerMethod("org.fedoraproject.FirewallD1", "getDefaultZone", "", "s",
                          [this](sdbus::MethodCall call) {
                            auto reply = call.createReply();
                            reply << std::string("public");
                            reply.send();
                          });
    main_->registerMethod("org.fedoraproject.FirewallD1", "reload", "", "", [this](sdbus::MethodCall call) {
      // Counted so a test can check that the layer asks the running firewall to reload after its
      // changes.
      std::lock_guard<std::mutex> lock(mutex_);
      ++reloads;
      call.createReply().send();
    });
    main_->finishRegistration();

    config_ = sdbus::createObject(*bus_, "/org/fedoraproject/FirewallD1/config");
    config_->registerMethod(cfg, "getServiceNames", "", "as", [this](sdbus::MethodCall call) {
      // ssh and http are always listed but have no slot, so getServiceByName refuses them; only
      // services added here can be looked up.
      std::vector<std::string> names = {"ssh", "http"};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [slot, s] : services) names.push_back(s.name);
      }
      auto reply = call.createReply();
      reply << names;
      reply.send();
    });
    config_->registerMethod(cfg, "getServiceByName", "s", "o", [this](sdbus::MethodCall call) {
      std::string name;
      call >> name;
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [slot, s] : services) {
        if (s.name == name) {
          auto reply = call.createReply();
          reply << sdbus::ObjectPath(SlotPath(slot));
          reply.send();
          return;
        }
      }
      // Any name not in the slot map, ssh and http included, fails with INVALID_SERVICE.
      throw sdbus::Error("org.fedoraproject.FirewallD1.Exception", "INVALID_SERVICE: " + name);
    });
    config_->registerMethod(
        cfg, "addService", "s(sssa(ss)asa{ss}asa(ss))", "o", [this](sdbus::MethodCall call) {
          std::string name;
          ServiceSettings settings;
          call >> name >> settings;
          std::lock_guard<std::mutex> lock(mutex_);
          // A duplicate name fails with NAME_CONFLICT, so replacing a service by name needs the
          // old one removed first; the test's count of 4 after two runs depends on this.
          for (const auto& [slot, s] : services) {
            if (s.name == name)
              throw sdbus::Error("org.fedoraproject.FirewallD1.Exception", "NAME_CONFLICT: " + name);
          }
          // Lowest unused slot: with slots 0 and 2 taken, the loop stops at 1.
          int slot = 0;
          while (services.count(slot)) ++slot;
          // Only the tuple fields the tests inspect are kept: index 2 as the description, 3 as the
          // ports and 6 as the protocols.
          services[slot] = Service{name, std::get<2>(settings), std::get<3>(settings), std::get<6>(settings)};
          auto reply = call.createReply();
          reply << sdbus::ObjectPath(SlotPath(slot));
          reply.send();
        });
    config_->registerMethod(cfg, "getZoneByName", "s", "o", [](sdbus::MethodCall call) {
      std::string zone;
      call >> zone;
      // Any other zone fails; "public" always maps to the fixed zone/0 path.
      if (zone != "public") throw sdbus::Error("org.fedoraproject.FirewallD1.Exception", "INVALID_ZONE");
      auto reply = call.createReply();
      reply << sdbus::ObjectPath("/org/fedoraproject/FirewallD1/config/zone/0");
      reply.send();
    });
    config_->finishRegistration();

    const std::string zoneIf = "org.fedoraproject.FirewallD1.config.zone";
    zone_ = sdbus::createObject(*bus_, "/org/fedoraproject/FirewallD1/config/zone/0");
    zone_->registerMethod(zoneIf, "addService", "s", "", [this](sdbus::MethodCall call) {
      std::string name;
      call >> name;
      std::lock_guard<std::mutex> lock(mutex_);
      // insert(...).second is false when the name is already present, so enabling a service twice
      // fails with ALREADY_ENABLED.
      if (!zoneServices.insert(name).second) {
        throw sdbus::Error("org.fedoraproject.FirewallD1.Exception", "ALREADY_ENABLED: " + name);
      }
      call.createReply().send();
    });
    zone_->registerMethod(zoneIf, "removeService", "s", "", [this](sdbus::MethodCall call) {
      std::string name;
      call >> name;
      std::lock_guard<std::mutex> lock(mutex_);
      // erase returns 0 for a name not in the zone, which becomes NOT_ENABLED.
      if (zoneServices.erase(name) == 0)
        throw sdbus::Error("org.fedoraproject.FirewallD1.Exception", "NOT_ENABLED");
      call.createReply().send();
    });
    zone_->registerMethod(zoneIf, "queryService", "s", "b", [this](sdbus::MethodCall call) {
      std::string name;
      call >> name;
      auto reply = call.createReply();
      std::lock_guard<std::mutex> lock(mutex_);
      reply << (zoneServices.count(name) != 0);
      reply.send();
    });
    zone_->finishRegistration();

    // Each object captures its slot number and its remove erases that slot; removing an empty slot
    // still replies without error.
    for (int slot = 0; slot < kSlots; ++slot) {
      auto object = sdbus::createObject(*bus_, SlotPath(slot));
      object->registerMethod("org.fedoraproject.FirewallD1.config.service", "remove", "", "",
                             [this, slot](sdbus::MethodCall call) {
                               std::lock_guard<std::mutex> lock(mutex_);
                               services.erase(slot);
                               call.createReply().send();
                             });
      object->finishRegistration();
      slots_.push_back(std::move(object));
    }
    // Calls are handled on a background thread from here on, which is why every handler and
    // accessor takes mutex_.
    bus_->enterEventLoopAsync();
  }
  // Stops the loop thread before the objects and the connection it uses are destroyed.
  ~FakeFirewalld() { bus_->leaveEventLoop(); }

  // Returns copies, so the caller can inspect them after the lock is released.
  std::vector<Service> ServicesNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Service> out;
    for (const auto& [slot, s] : services) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  std::set<std::string> ZoneServices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return zoneServices;
  }
  int Reloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reloads;
  }
  size_t ServiceCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return services.size();
  }

 private:
  // Slot 3 gives ".../config/service/3"; addService, getServiceByName and the per-slot objects all
  // build paths here, so they agree.
  static std::string SlotPath(int slot) {
    return "/org/fedoraproject/FirewallD1/config/service/" + std::to_string(slot);
  }

  // Guards services, zoneServices and reloads between the bus thread and the test thread.
  std::mutex mutex_;
  std::map<int, Service> services;
  std::set<std::string> zoneServices;
  int reloads = 0;
  std::unique_ptr<sdbus::IConnection> bus_;
  std::unique_ptr<sdbus::IObject> main_, config_, zone_;
  std::vector<std::unique_ptr<sdbus::IObject>> slots_;
};

class FirewalldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    // Kept so TearDown can put the caller's value back.
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) savedAddress = old;
    // The layer always uses the system bus; this points it at the private one.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    // A no-op sleep, so waits in the firewall layer cost no time.
    SetFirewallSleepForTesting([](std::chrono::milliseconds) {});
  }
  void TearDown() override {
    SetFirewallSleepForTesting({});
    // An empty saved value counts as unset, so a variable that was set to "" comes back unset.
    if (savedAddress.empty()) {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress.c_str(), 1);
    }
  }
  test::PrivateBus bus;
  std::string savedAddress;
};

// Two runs, on 8080 then 8081, leave four services with one port each, the second run having
// replaced the first by name, so TCP ends on 8081 and UDP on 7126.
TEST_F(FirewalldTest, RulesBecomePortScopedServicesInTheDefaultZoneReplacedByName) {
  FakeFirewalld firewalld(bus.address());
  AddStartupFirewallRules("/opt/lw/KROLookwatchServer", 8080, 7126);
  AddStartupFirewallRules("/opt/lw/KROLookwatchServer", 8081, 7126);

  const struct {
    const char* name;
    const char* port;
    const char* protocol;
    bool namesProgram;
  } expected[] = {{"KROLookwatchServer_TCP_01", "8081", "tcp", false},
                  {"KROLookwatchServer_TCP_02", "8081", "tcp", true},
                  {"KROLookwatchServer_UDP_01", "7126", "udp", false},
                  {"KROLookwatchServer_UDP_02", "7126", "udp", true}};
  EXPECT_EQ(firewalld.ServiceCount(), 4u);
  std::set<std::string> names;
  for (const auto& e : expected) {
    names.insert(e.name);
    const auto services = firewalld.ServicesNamed(e.name);
    ASSERT_EQ(services.size(), 1u) << e.name;
    ASSERT_EQ(services[0].ports.size(), 1u) << e.name;
    EXPECT_EQ(std::get<0>(services[0].ports[0]), e.port) << e.name;
    EXPECT_EQ(std::get<1>(services[0].ports[0]), e.protocol) << e.name;
    // Never the whole protocol.
    EXPECT_TRUE(services[0].protocols.empty()) << e.name;
    // Only the _02 services carry the program path in their description.
    EXPECT_EQ(services[0].description.find("/opt/lw/KROLookwatchServer") != std::string::npos, e.namesProgram)
        << services[0].description;
  }
  // Exactly the four names are enabled in the zone; with four services per run, two runs account
  // for the 8 reloads checked below.
  EXPECT_EQ(firewalld.ZoneServices(), names);
  // The running firewall is told after every change.
  EXPECT_GE(firewalld.Reloads(), 8);
}

// No FakeFirewalld is built here, so the bus is up but firewalld's name has no owner.
TEST_F(FirewalldTest, NotRunningMeansNoPolicyObject) {
  // The bus is there, but nobody owns firewalld's name.
  EXPECT_EQ(AddFirewallRule("KROLookwatchServer_TCP_01", "", 6, "8080"), kFwRuleNoPolicy);
}

}  // namespace
}  // namespace lw
