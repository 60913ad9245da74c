/*
 * Covers the byte layout of request and logout payloads, the reading of a profile answer file into
 * a RelayIdentity, and RelayClient's request queue against a FakeCompanion. The fixture installs
 * tunnel functions that count calls, so tests see whether a login started or a logout stopped the
 * tunnel; Call turns one queued request and its callback into a plain result.
 */
#include "relay/relay_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "fake_companion.h"
#include "platform/ini_file.h"
#include "relay/relay_login_state.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// memcpy avoids an unaligned read; the value comes out in host byte order.
uint32_t U32At(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(RelayPayloadTest, RequestAndLogoutLayouts) {
  auto p = BuildRelayRequestPayload("KRO_A@b", "pw");
  ASSERT_EQ(p.size(), 1572u);
  // Text is stored in two-byte units: 'K' then 0, so "KRO_A@b" puts 'b' at byte 12 and its
  // terminator at 14.
  EXPECT_EQ(p[0], 'K');
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[12], 'b');
  EXPECT_EQ(p[14], 0);  // terminator
  EXPECT_EQ(p[520], 'p');
  EXPECT_EQ(p[522], 'w');
  EXPECT_EQ(U32At(p, 1560), 7u);
  EXPECT_EQ(U32At(p, 1564), 2u);
  EXPECT_EQ(U32At(p, 1568), 0u);
  for (size_t i = 1040; i < 1560; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(RelayPayloadText(p, 0), "KRO_A@b");
  EXPECT_EQ(RelayPayloadText(p, 520), "pw");

  // Texts are held to 259 units so the terminator always fits.
  auto longer = BuildRelayRequestPayload(std::string(400, 'x'), "");
  // 259 units take 518 bytes, leaving two for the terminator in each 520-byte field; the stored
  // length is the cut length.
  EXPECT_EQ(U32At(longer, 1560), 259u);
  EXPECT_EQ(RelayPayloadText(longer, 0), std::string(259, 'x'));

  auto l = BuildRelayLogoutPayload();
  // The logout payload is the text "0" in one 520-byte field followed by its length, 1.
  ASSERT_EQ(l.size(), 524u);
  EXPECT_EQ(l[0], '0');
  EXPECT_EQ(l[2], 0);
  EXPECT_EQ(U32At(l, 520), 1u);
}

TEST(RelayIdentityTest, AnswersBecomeTheIdentity) {
  TempDir dir;
  auto file = dir.path() / "RelayServerAgent.ini";
  struct Case {
    const char* what;
    std::vector<ProfileEntry> entries;
    int32_t result;
    std::function<void(const RelayIdentity&)> check;
  };
  auto e = [](const char* k, std::string v) { return ProfileEntry{"Common", k, std::move(v)}; };
  // The address is DeviceID, '@' and the domain passed to ReadRelayIdentity, so an absent DeviceID
  // still gives "@relay.test".
  const Case cases[] = {
      {"relay count 2 with an empty second entry",
       {e("DeviceID", "dev1"), e("DeviceTicket", "tk"), e("RelayCount", "2"), e("Relayinfo_0", "r0")},
       0,
       [](const RelayIdentity& id) {
         EXPECT_STREQ(id.deviceAddress, "dev1@relay.test");
         EXPECT_STREQ(id.deviceTicket, "tk");
         EXPECT_EQ(id.relayCount, 2);
         EXPECT_STREQ(id.relays[0], "r0");
         EXPECT_STREQ(id.relays[1], "");
       }},
      {"stun count 5 with three entries; the list stops at the first gap",
       {e("StunCount", "5"), e("Stuninfo_0", "s0"), e("Stuninfo_1", "s1"), e("Stuninfo_2", "s2"),
        e("Stuninfo_4", "after gap"), e("TurnCount", "1"), e("Turninfo_0", "t0")},
       0,
       [](const RelayIdentity& id) {
         // Stuninfo_3 is missing, so reading stops there and Stuninfo_4 is never taken, while
         // stunCount keeps the given 5.
         EXPECT_EQ(id.stunCount, 5);
         EXPECT_STREQ(id.stuns[2], "s2");
         EXPECT_STREQ(id.stuns[3], "");
         EXPECT_STREQ(id.stuns[4], "");
         EXPECT_EQ(id.turnCount, 1);
         EXPECT_STREQ(id.turns[0], "t0");
         EXPECT_STREQ(id.deviceAddress, "@relay.test");
       }},
      {"counts clamped to 0..8",
       {e("RelayCount", "12"), e("StunCount", "-3"), e("TurnCount", "x")},
       0,
       [](const RelayIdentity& id) {
         // 12 clamps to 8, -3 to 0, and non-numeric "x" parses as 0.
         EXPECT_EQ(id.relayCount, 8);
         EXPECT_EQ(id.stunCount, 0);
         EXPECT_EQ(id.turnCount, 0);
       }},
      {"a ticket of 127 bytes fits",
       {e("DeviceTicket", std::string(127, 't'))},
       0,
       [](const RelayIdentity& id) { EXPECT_EQ(std::strlen(id.deviceTicket), 127u); }},
      {"a ticket of 128 bytes fails the login",
       {e("DeviceTicket", std::string(128, 't'))},
       kRelayResultBadAnswer,
       nullptr},
      {"an address that grows past 127 bytes with the domain fails",
       {e("DeviceID", std::string(120, 'd'))},
       kRelayResultBadAnswer,
       nullptr},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    ASSERT_TRUE(WritePrivateProfileStrings(c.entries, file)) << c.what;
    RelayIdentity id;
    // The address case fails because 120 'd' plus "@relay.test" is 131 bytes, past the 127 that
    // fit; a 127-byte DeviceTicket is the longest accepted.
    EXPECT_EQ(ReadRelayIdentity(file, "relay.test", &id), c.result) << c.what;
    if (c.check) c.check(id);
  }
}

// InstallForTesting takes plain function pointers, so calls are recorded in static members that
// the fixture resets before each test.
struct TunnelCalls {
  static inline std::atomic<int> inits{0};
  static inline std::atomic<int> deinits{0};
  static inline std::string lastAddress;
  static inline int32_t lastRelayCount = 0;
  static int Init(TunnelConfig* c) {
    lastAddress = c->deviceAddress;
    lastRelayCount = c->relayCount;
    ++inits;
    return 0;
  }
  static int Deinit() {
    ++deinits;
    return 0;
  }
  static int SetMax(int) { return 0; }
};

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TunnelCalls::inits = 0;
    TunnelCalls::deinits = 0;
    Tunnel::InstallForTesting({&TunnelCalls::SetMax, &TunnelCalls::Init, &TunnelCalls::Deinit}, "x.log");
    UseInProcessWindows(true);
  }
  void TearDown() override {
    client.reset();
    Tunnel::Unload();
  }

  // Runs one request and returns its result.
  int32_t Call(void (RelayClient::*request)(const std::string&, const std::string&, RelayCallback),
               const std::string& user, const std::string& password) {
    std::promise<int32_t> done;
    (client.get()->*request)(user, password, [&](int32_t r) { done.set_value(r); });
    auto f = done.get_future();
    // A callback that never comes within 10 s yields -999, which no expectation matches, instead
    // of hanging the test.
    if (f.wait_for(10s) != std::future_status::ready) return -999;
    return f.get();
  }

  TempDir dir;
  std::filesystem::path answers = dir.path() / "RelayServerAgent.ini";
  std::unique_ptr<RelayClient> client = std::make_unique<RelayClient>(answers, 300ms);
};

TEST_F(RelayClientTest, LoginStartsTheTunnelOnlyOnSuccess) {
  client->Start();
  // No companion window exists yet, so the request never reaches a companion, which is why the
  // final log starts with the second login.
  EXPECT_EQ(Call(&RelayClient::RequestLogin, "u", "p"), kRelayResultNoWindow);  // no companion yet
  EXPECT_EQ(TunnelCalls::inits, 0);

  test::FakeCompanion companion(answers);
  companion.AddAccount("u", "p");
  companion.SetLoginAnswer({{"Common", "DeviceID", "dev"}, {"Common", "RelayCount", "3"}});
  EXPECT_EQ(Call(&RelayClient::RequestLogin, "u", "p"), 0);
  EXPECT_EQ(TunnelCalls::inits, 1);
  EXPECT_EQ(TunnelCalls::lastRelayCount, 3);
  // The address is DeviceID plus '@' plus an empty domain.
  EXPECT_EQ(TunnelCalls::lastAddress, "dev@");  // no relayDomain set in this test

  companion.ForceResult("login", 3);
  // A forced non-zero Result is returned as is and the tunnel is not started again.
  EXPECT_EQ(Call(&RelayClient::RequestLogin, "u", "p"), 3);
  EXPECT_EQ(TunnelCalls::inits, 1);

  companion.ForceResult("area", 42);
  EXPECT_EQ(Call(&RelayClient::RequestServiceArea, "u", "p"), 42);
  // The last area request did not use a fallback account, so the companion refuses the
  // registration with 7.
  EXPECT_EQ(Call(&RelayClient::RequestRegistration, "v", "q"), 7);  // no fallback service area before

  // A companion that leaves no "Result" has not answered.
  companion.SetWriteAnswers(false);
  std::filesystem::remove(answers);
  // The request still reaches the companion, but with the file removed and nothing written there
  // is no Result to read.
  EXPECT_EQ(Call(&RelayClient::RequestLogin, "u", "p"), kRelayResultBadAnswer);
  EXPECT_EQ(TunnelCalls::inits, 1);
  companion.SetWriteAnswers(true);

  std::promise<void> loggedOut;
  client->RequestLogout([&] { loggedOut.set_value(); });
  ASSERT_EQ(loggedOut.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(TunnelCalls::deinits, 1);
  // Every request that reached the companion appears once, the answerless login included; logout
  // comes before the window message.
  EXPECT_EQ(companion.Log(), (std::vector<std::string>{"login u", "login u", "area u", "register v",
                                                       "login u", "logout", "message 5007"}));
}

TEST_F(RelayClientTest, AnswerlessCompanionTimesOutAndTheQueueGoesOn) {
  client->Start();
  test::FakeCompanion companion(answers);
  companion.AddAccount("u", "p");
  companion.HangOn("area");
  // The area request hangs until its time limit; after Release the next queued request is answered
  // normally.
  EXPECT_EQ(Call(&RelayClient::RequestServiceArea, "u", "p"), kRelayResultTimeout);
  companion.Release();
  EXPECT_EQ(Call(&RelayClient::RequestLogin, "u", "p"), 0);
}

TEST_F(RelayClientTest, ConcurrentProducersAreServedInOrderExactlyOnce) {
  test::FakeCompanion companion(answers);
  client->Start();
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  std::atomic<int> answered{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A non-zero result adds 1000, so any failure pushes the sum past the expected 120 instead
        // of matching it.
        client->RequestServiceArea("t" + std::to_string(t) + "-" + std::to_string(i), "p",
                                   [&](int32_t r) { answered += (r == 0) ? 1 : 1000; });
      }
    });
  }
  for (auto& p : producers) p.join();
  // Polls up to 500 × 10 ms for all 120 callbacks.
  for (int i = 0; i < 500 && answered < kThreads * kEach; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered, kThreads * kEach);
  // Each producer's requests reach the companion in the order queued.
  auto log = companion.Log();
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> nextOf(kThreads, 0);
  for (const std::string& line : log) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "area t%d-%d", &t, &i), 2) << line;
    // Threads interleave freely, but each thread's request numbers must appear as 0, 1, 2 and so
    // on.
    EXPECT_EQ(i, nextOf[t]++) << line;
  }
}

TEST_F(RelayClientTest, StopAnswersWhatIsLeftAndEverythingLater) {
  test::FakeCompanion companion(answers);
  companion.HangOn("area");
  client->Start();
  std::vector<int32_t> results;
  std::mutex m;
  auto record = [&](int32_t r) {
    std::lock_guard<std::mutex> lock(m);
    results.push_back(r);
  };
  client->RequestServiceArea("a", "p", record);  // in progress, hangs until its time limit
  client->RequestServiceArea("b", "p", record);  // still queued at Stop
  // The pause lets "a" leave the queue and be sent before Stop, so it is in progress while "b"
  // still waits.
  std::this_thread::sleep_for(50ms);
  client->Stop();
  client->RequestLogin("c", "p", record);  // after Stop: answered at once
  companion.Release();
  std::lock_guard<std::mutex> lock(m);
  // Results are read right after Stop and the later request without waiting, so Stop returns only
  // after "a" reached its time limit and "b" was answered, and "c" is answered inside its own
  // call.
  EXPECT_EQ(results, (std::vector<int32_t>{kRelayResultTimeout, kRelayResultNoClient, kRelayResultNoClient}));
}

}  // namespace
}  // namespace lw
