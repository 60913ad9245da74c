#include "shell/firewall_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fake_firewall.h"
#include "platform/os_version.h"

namespace lw {
namespace {

using std::chrono::milliseconds;
using test::FwStep;

const std::vector<std::string> kNames = {"KROLookwatchServer_TCP_01", "KROLookwatchServer_TCP_02",
                                         "KROLookwatchServer_UDP_01", "KROLookwatchServer_UDP_02"};

class FirewallRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOsVersionForTesting(std::nullopt);
    SetFirewallSleepForTesting([this](milliseconds ms) { sleeps.push_back(ms); });
  }
  void TearDown() override {
    SetFirewallSleepForTesting({});
    SetOsVersionForTesting(std::nullopt);
  }
  test::FakeFirewall firewall;
  std::vector<milliseconds> sleeps;
};

TEST_F(FirewallRulesTest, TwoStartupsLeaveOnePortScopedRuleOfEachName) {
  AddStartupFirewallRules("/opt/lw/KROLookwatchServer", 8080, 7126);
  AddStartupFirewallRules("/opt/lw/KROLookwatchServer", 8080, 7126);

  ASSERT_EQ(firewall.state().rules.size(), 4u);
  for (const std::string& name : kNames) {
    const auto rules = firewall.RulesNamed(name);
    ASSERT_EQ(rules.size(), 1u) << name;
    const FirewallRuleData& r = rules[0];
    const bool tcp = name.find("_TCP_") != std::string::npos;
    const bool namesProgram = name.back() == '2';
    EXPECT_EQ(r.protocol, tcp ? kFwIpProtocolTcp : kFwIpProtocolUdp) << name;
    EXPECT_EQ(r.localPorts, tcp ? "8080" : "7126") << name;
    EXPECT_EQ(r.applicationName, namesProgram ? "/opt/lw/KROLookwatchServer" : "") << name;
    EXPECT_EQ(r.description, name);
    EXPECT_EQ(r.grouping, "");
    EXPECT_EQ(r.direction, FwRuleDirection::In);
    EXPECT_EQ(r.action, FwAction::Allow);
    EXPECT_EQ(r.profiles, kFwProfile2All);
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.edgeTraversal);
  }
  // Every call ends with the 100 ms wait.
  EXPECT_EQ(sleeps, std::vector<milliseconds>(8, milliseconds(100)));
}

TEST_F(FirewallRulesTest, EachFailingStepReturnsItsCodeAndAddsNothing) {
  const struct {
    FwStep step;
    int code;
  } cases[] = {
      {FwStep::CreatePolicy, kFwRuleNoPolicy},
      {FwStep::GetRules, kFwRuleNoRules},
      {FwStep::CreateRule, kFwRuleNoRuleObject},
      {FwStep::SetName, kFwRuleSetName},
      {FwStep::SetGrouping, kFwRuleSetGrouping},
      {FwStep::SetDescription, kFwRuleSetDescription},
      {FwStep::SetDirection, kFwRuleSetDirection},
      {FwStep::SetAction, kFwRuleSetAction},
      {FwStep::SetApplication, kFwRuleSetApplication},
      {FwStep::SetProtocol, kFwRuleSetProtocol},
      {FwStep::SetLocalPorts, kFwRuleSetLocalPorts},
      {FwStep::SetProfiles, kFwRuleSetProfiles},
      {FwStep::SetEnabled, kFwRuleSetEnabled},
      {FwStep::SetEdgeTraversal, kFwRuleSetEdgeTraversal},
      {FwStep::Add, kFwRuleAddFailed},
  };
  for (const auto& c : cases) {
    firewall.state().failAt = c.step;
    sleeps.clear();
    EXPECT_EQ(AddFirewallRule("Rule", "/opt/lw/KROLookwatchServer", kFwIpProtocolTcp, "8080"), c.code)
        << static_cast<int>(c.step);
    EXPECT_TRUE(firewall.state().rules.empty()) << static_cast<int>(c.step);
    EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(100)}) << static_cast<int>(c.step);
  }
}

TEST_F(FirewallRulesTest, NameTooLongForTheDescriptionBufferIsAFormatFailure) {
  EXPECT_EQ(AddFirewallRule(std::string(600, 'x'), "", kFwIpProtocolUdp, "7126"), kFwRuleFormatFailed);
  EXPECT_TRUE(firewall.state().rules.empty());
}

TEST_F(FirewallRulesTest, OldRuleThatCannotBeRemovedIsKeptAndNothingIsAdded) {
  ASSERT_EQ(AddFirewallRule("Rule", "", kFwIpProtocolTcp, "8080"), kFwRuleDone);
  firewall.state().failAt = FwStep::Remove;
  EXPECT_EQ(AddFirewallRule("Rule", "", kFwIpProtocolTcp, "9090"), kFwRuleDone);
  const auto rules = firewall.RulesNamed("Rule");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].localPorts, "8080");
}

TEST_F(FirewallRulesTest, OlderSystemsOfferTheProgramToTheAuthorizedList) {
  SetOsVersionForTesting(OsVersion{6, 0, 2});
  AddStartupFirewallRules("/opt/lw/KROLookwatchServer", 8080, 7126);

  EXPECT_TRUE(firewall.state().rules.empty());
  // The program once (the UDP call finds the TCP call's entry); the
  // "any program" calls have no image to offer.
  ASSERT_EQ(firewall.state().apps.size(), 1u);
  EXPECT_EQ(firewall.state().apps[0].imageFileName, "/opt/lw/KROLookwatchServer");
  EXPECT_EQ(firewall.state().apps[0].name, "KROLookwatchServer_TCP_02");
  EXPECT_TRUE(firewall.state().apps[0].enabled);
}

TEST_F(FirewallRulesTest, AuthorizedApplicationEntryThatIsOffIsEnabled) {
  firewall.state().apps.push_back({"Old", "/opt/lw/KROLookwatchServer", false});
  EXPECT_EQ(AddAuthorizedApplication("New", "/opt/lw/KROLookwatchServer"), kFwAppDone);
  ASSERT_EQ(firewall.state().apps.size(), 1u);
  EXPECT_TRUE(firewall.state().apps[0].enabled);
}

TEST_F(FirewallRulesTest, AuthorizedApplicationWaitsForTheNewEntryButNotForever) {
  firewall.state().lookupsBeforeListed = 3;
  EXPECT_EQ(AddAuthorizedApplication("A", "/opt/a"), kFwAppDone);
  // Looked up until listed: three misses with a 100 ms pause, then found.
  EXPECT_EQ(sleeps, std::vector<milliseconds>(4, milliseconds(100)));

  sleeps.clear();
  firewall.state().lookupsBeforeListed = -1;
  EXPECT_EQ(AddAuthorizedApplication("B", "/opt/b"), kFwAppDone);
  EXPECT_EQ(sleeps.size(), static_cast<size_t>(kAuthorizedApplicationLooks) + 1);
}

TEST_F(FirewallRulesTest, AuthorizedApplicationFailuresReturnTheirCodes) {
  const struct {
    FwStep step;
    int code;
  } cases[] = {{FwStep::CreateManager, kFwAppNoManager},
               {FwStep::LocalPolicy, kFwAppNoLocalPolicy},
               {FwStep::CurrentProfile, kFwAppNoProfile},
               {FwStep::AuthorizedApplications, kFwAppNoList}};
  for (const auto& c : cases) {
    firewall.state().failAt = c.step;
    EXPECT_EQ(AddAuthorizedApplication("A", "/opt/a"), c.code) << static_cast<int>(c.step);
    EXPECT_TRUE(firewall.state().apps.empty());
  }
}

TEST(FirewallPlatformTest, WithoutFirewalldThePolicyCannotBeCreated) {
  SetFirewallFactories({}, {});
  SetFirewallSleepForTesting([](milliseconds) {});
  // No firewalld on the test machine's system bus (or no system bus at all).
  std::unique_ptr<FirewallPolicy> policy;
  if (Succeeded(CreateFirewallPolicy(&policy))) GTEST_SKIP() << "firewalld runs here; not touching it";
  EXPECT_EQ(AddFirewallRule("Rule", "", kFwIpProtocolTcp, "8080"), kFwRuleNoPolicy);
  EXPECT_EQ(AddAuthorizedApplication("A", "/opt/a"), kFwAppNoManager);
  SetFirewallSleepForTesting({});
}

TEST(OsVersionTest, GateComparesMajorThenMinorThenServicePack) {
  const struct {
    OsVersion v;
    bool atLeast61;
  } cases[] = {{{6, 1, 0}, true},  {{6, 0, 5}, false}, {{10, 0, 0}, true},
               {{5, 2, 3}, false}, {{6, 2, 0}, true},  {{6, 1, 1}, true}};
  for (const auto& c : cases) {
    SetOsVersionForTesting(c.v);
    EXPECT_EQ(IsOsVersionAtLeast61(), c.atLeast61)
        << c.v.major << "." << c.v.minor << " sp" << c.v.servicePackMajor;
  }
  SetOsVersionForTesting(std::nullopt);
  EXPECT_TRUE(IsOsVersionAtLeast61());
}

}  // namespace
}  // namespace lw
