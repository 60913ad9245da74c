/*
 * Runs RunLoginChain and StopRelayLogin against a FakeCompanion. The fixture writes a firmware
 * table with one baseboard, points paths and settings at temporary folders, installs tunnel
 * functions that do nothing and starts the relay client. Cases check which requests reach the
 * companion and in what order, and what RelayLoginState holds afterwards, including a silent
 * companion, no client, and chains on several threads.
 */
#include "relay/login_chain.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_companion.h"
#include "platform/firmware_tables.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "relay/relay_client.h"
#include "relay/relay_login_state.h"
#include "relay/relay_settings.h"
#include "smbios_fixture.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// The account every chain is expected to request and to store on success, under the
// "@relay.example" domain set in SetUp.
const std::string kOwn = "KRO_X99_PRO_AB_12@relay.example";
const std::string kOwnPassword = "e8eebe43d93810f63a0efbf54";

// Tunnel functions that report success without doing anything.
int NoTunnel(TunnelConfig*) { return 0; }
int NoDeinit() { return 0; }
int NoMax(int) { return 0; }

class LoginChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> t;
    test::AddBaseboard(t, 2, 4, {"Maker", "X99 PRO", "1.0", "AB 12"});
    test::AddEnd(t);
    test::WriteFirmwareTables(firmware.path(), t);
    SetFirmwareRoot(firmware.path());
    saved = Paths::Current();
    Paths::SetCurrent(Paths::WithStateDir(data.path(), data.path()));
    Settings::Instance().Set(kRelayAccountDomainKey, "@relay.example");
    Settings::Instance().Set(kFallbackRelayUserKey, "fallback");
    Settings::Instance().Set(kFallbackRelayPasswordKey, "fallback-secret");
    NewCompanion();
    // The short step limit is what lets the silent-companion test finish well under its 10 s
    // bound.
    SetRelayStepTimeout(500ms);
    Tunnel::InstallForTesting({&NoMax, &NoTunnel, &NoDeinit}, "x.log");
    StartRelayClient();
  }
  // A relay service that knows no account yet.
  void NewCompanion() {
    // The old companion is destroyed before the new one is made, so two never exist at once under
    // the same window title.
    companion.reset();
    companion = std::make_unique<test::FakeCompanion>(data.path() / "RelayServerAgent.ini");
    companion->SetFallback("fallback", "fallback-secret");
  }
  void TearDown() override {
    // Releasing first keeps a request held by HangOn from making StopRelayLogin wait.
    companion->Release();
    StopRelayLogin();
    SetRelayStepTimeout(0ms);
    Settings::Instance().Clear();
    Paths::SetCurrent(saved);
    SetFirmwareRoot("/sys/firmware");
  }

  RelayLoginState& state = RelayLoginState::Instance();
  TempDir firmware;
  TempDir data;
  Paths saved;
  std::unique_ptr<test::FakeCompanion> companion;
};

TEST_F(LoginChainTest, RequestSequences) {
  struct Case {
    const char* what;
    bool known;
    const char* fallbackUser;
    const char* forceRegistration;  // "Result" the registration gets, or null
    bool loggedIn;
    Log log;
  };
  // The second case traced: the own area and login fail since the account is unknown (login gives
  // 6), the fallback area arms registration, registering adds kOwn, and the own area and login
  // then succeed.
  const Case cases[] = {
      {"an account the relay service knows",
       true,
       "fallback",
       nullptr,
       true,
       {"area " + kOwn, "login " + kOwn}},
      {"a new board registers with the fallback account",
       false,
       "fallback",
       nullptr,
       true,
       {"area " + kOwn, "login " + kOwn, "area fallback", "register " + kOwn, "area " + kOwn,
        "login " + kOwn}},
      {"a failing registration ends the chain",
       false,
       "fallback",
       "5",
       false,
       {"area " + kOwn, "login " + kOwn, "area fallback", "register " + kOwn}},
      {"no fallback account: no second attempt",
       false,
       "",
       nullptr,
       false,
       {"area " + kOwn, "login " + kOwn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewCompanion();
    if (c.known) companion->AddAccount(kOwn, kOwnPassword);
    if (c.forceRegistration) companion->ForceResult("register", std::atoi(c.forceRegistration));
    // With no fallback user the fallback password is empty as well.
    const std::string fallbackPassword = *c.fallbackUser ? "fallback-secret" : "";
    EXPECT_EQ(RunLoginChain(c.fallbackUser, fallbackPassword), c.loggedIn);
    EXPECT_EQ(companion->Log(), c.log);
    RelayLogin login = state.CurrentLogin();
    if (c.loggedIn) {
      EXPECT_EQ(state.Status(), 0);
      EXPECT_EQ(login.relayId, kOwn);
      EXPECT_EQ(login.relayPassword, kOwnPassword);
    } else {
      EXPECT_EQ(state.Status(), -1);
      EXPECT_EQ(login.relayId, "");
      EXPECT_EQ(login.relayPassword, "");
    }
  }
}

TEST_F(LoginChainTest, StopLogsOutExactlyOnceAfterASuccessfulChain) {
  companion->AddAccount(kOwn, kOwnPassword);
  ASSERT_TRUE(RunLoginChainWithFallbackSettings());
  companion->ClearLog();
  StopRelayLogin();
  // The logout request is followed by a plain window message; stopping also ends the relay client,
  // which is why StartRelayClient is called again below.
  EXPECT_EQ(companion->Log(), (Log{"logout", "message 5007"}));
  EXPECT_EQ(state.Status(), -1);
  EXPECT_FALSE(state.HasLogin());
  EXPECT_EQ(CurrentRelayClient(), nullptr);

  // After a failed chain nothing is sent.
  StartRelayClient();
  // Login is forced to 6, so the chain fails and the later stop sends neither logout nor message.
  companion->ForceResult("login", 6);
  EXPECT_FALSE(RunLoginChainWithFallbackSettings());
  companion->ClearLog();
  StopRelayLogin();
  EXPECT_EQ(companion->Log(), Log{});
}

TEST_F(LoginChainTest, AnswerlessCompanionFailsTheChainInBoundedTimeAndLateAnswersAreIgnored) {
  companion->AddAccount(kOwn, kOwnPassword);
  companion->HangOn("area");
  auto started = std::chrono::steady_clock::now();
  // The area request hangs, so the chain can only fail through its step limit; the 10 s bound
  // shows it does not wait for an answer.
  EXPECT_FALSE(RunLoginChain("fallback", "fallback-secret"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(state.Status(), -1);
  companion->Release();  // the abandoned requests now get their answers
  // Gives the released, abandoned requests time to write answers; status and login must stay as
  // the failure left them.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state.Status(), -1);
  EXPECT_FALSE(state.HasLogin());
  // The companion answers again: the next chain logs in.
  EXPECT_TRUE(RunLoginChain("fallback", "fallback-secret"));
}

TEST_F(LoginChainTest, NoRelayClientFailsAtOnce) {
  StopRelayClient();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunLoginChain("fallback", "fallback-secret"));
  // 400 ms is less than one 500 ms step limit, so the chain must fail without waiting on any
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(companion->Log(), Log{});
}

TEST_F(LoginChainTest, ConcurrentChainsNeverInterleave) {
  companion->AddAccount(kOwn, kOwnPassword);
  std::vector<std::thread> threads;
  std::atomic<int> loggedIn{0};
  for (int i = 0; i < 8; ++i) {
    // The account is known, so each chain succeeds with one area and one login request.
    threads.emplace_back([&] { loggedIn += RunLoginChainWithFallbackSettings() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loggedIn, 8);
  // Every chain is a whole "area, login" pair; none ran inside another.
  Log log = companion->Log();
  ASSERT_FALSE(log.empty());
  ASSERT_EQ(log.size() % 2, 0u);
  for (size_t i = 0; i < log.size(); i += 2) {
    EXPECT_EQ(log[i], "area " + kOwn);
    EXPECT_EQ(log[i + 1], "login " + kOwn);
  }
  EXPECT_EQ(state.CurrentLogin().relayId, kOwn);
}

TEST(LoginStateTest, CredentialsAreCopiedOnlyInPairsAndCut) {
  RelayLoginState s;
  EXPECT_EQ(s.Status(), 0);
  // A user with an empty password is dropped, since credentials are kept only in pairs.
  s.CopyCredentials("user", "");
  EXPECT_FALSE(s.HasLogin());
  s.CopyCredentials(std::string(300, 'u'), "p");
  EXPECT_EQ(s.CurrentLogin().relayId.size(), 259u);
  ClearRelayLogin(s);
  EXPECT_FALSE(s.HasLogin());
}

}  // namespace
}  // namespace lw
