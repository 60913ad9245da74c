// The listener's receive path and its per-sender answer limit.
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/discovery_log.h"
#include "discovery/discovery_service.h"
#include "discovery/sender_rate_limiter.h"

namespace lw {
namespace {

using Clock = SenderRateLimiter::Clock;
using std::chrono::milliseconds;

sockaddr_in Sender(const char* address, uint16_t port = 40000) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, address, &s.sin_addr);
  return s;
}

uint32_t Key(const char* address) { return Sender(address).sin_addr.s_addr; }

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiscoveryLogSink([this](const std::string& text) { lines.push_back(text); });
  }
  void TearDown() override { SetDiscoveryLogSink({}); }

  bool Receive(size_t length, const sockaddr_in& sender, Clock::time_point now) {
    std::vector<uint8_t> bytes(std::min<size_t>(length, kDiscoveryReceiveBufferSize - 1), 'q');
    return service.OnDatagram(bytes, length, sender, now);
  }

  DiscoveryService service;
  std::vector<std::string> lines;
  Clock::time_point t0 = Clock::now();
};

TEST_F(ListenerTest, AnswersAnyNonEmptyDatagramThatFitsAndLogsBadOnes) {
  struct Case {
    size_t length;
    bool answered;
  } cases[] = {{1, true}, {1023, true}, {0, false}, {1024, false}, {65507, false}};
  const char* addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    lines.clear();
    EXPECT_EQ(Receive(cases[i].length, Sender(addresses[i]), t0), cases[i].answered) << cases[i].length;
    if (cases[i].answered) {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           std::string("[RunListeningThread] received request from: ") + addresses[i] + "\n",
                           "[RunListeningThread] sending response: \n\n"}));
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"[RunListeningThread] uh oh - something went wrong!\n"});
    }
  }
  // A datagram the buffer cut short is refused even when the caller passes
  // only what was kept.
  std::vector<uint8_t> kept(10, 'q');
  EXPECT_FALSE(service.OnDatagram(kept, 11, Sender("10.0.0.6"), t0));
}

TEST_F(ListenerTest, FloodFromOneSenderIsHeldBackWhileOthersAreAnswered) {
  const auto flooder = Sender("10.0.0.9");
  int answered = 0;
  for (int i = 0; i < 1000; ++i) answered += Receive(1, flooder, t0) ? 1 : 0;
  EXPECT_EQ(answered, static_cast<int>(SenderRateLimiter::kDefaultBurst));

  // Held-back requests are reported once, not once per datagram.
  int heldLines = 0;
  for (const auto& line : lines) heldLines += line.find("held back") != std::string::npos ? 1 : 0;
  EXPECT_EQ(heldLines, 1);
  EXPECT_EQ(lines.back(), "[RunListeningThread] too many requests from: 10.0.0.9, answers held back\n");

  // Another port on the same address is the same sender; another address is not.
  EXPECT_FALSE(Receive(1, Sender("10.0.0.9", 40001), t0));
  EXPECT_TRUE(Receive(1, Sender("10.0.0.10"), t0));

  // One second later the flooder earns a few answers again.
  answered = 0;
  for (int i = 0; i < 100; ++i) answered += Receive(1, flooder, t0 + milliseconds(1000)) ? 1 : 0;
  EXPECT_EQ(answered, static_cast<int>(SenderRateLimiter::kDefaultPerSecond));
}

TEST(SenderRateLimiter, RefillsAtTheRateUpToTheBurst) {
  SenderRateLimiter limiter(2.0, 3.0);
  auto t = Clock::now();
  std::vector<RateDecision> got;
  for (int i = 0; i < 5; ++i) got.push_back(limiter.Check(Key("10.0.0.1"), t));
  EXPECT_EQ(got, (std::vector<RateDecision>{RateDecision::Allow, RateDecision::Allow, RateDecision::Allow,
                                            RateDecision::HoldStart, RateDecision::Hold}));
  EXPECT_EQ(limiter.Check(Key("10.0.0.1"), t + milliseconds(499)), RateDecision::Hold);
  EXPECT_EQ(limiter.Check(Key("10.0.0.1"), t + milliseconds(500)), RateDecision::Allow);
  // A long pause refills to the burst, not beyond.
  int allowed = 0;
  for (int i = 0; i < 10; ++i)
    allowed += limiter.Check(Key("10.0.0.1"), t + std::chrono::hours(1)) == RateDecision::Allow;
  EXPECT_EQ(allowed, 3);
  // A clock that seems to go back gives nothing extra and breaks nothing.
  EXPECT_NE(limiter.Check(Key("10.0.0.1"), t), RateDecision::Allow);
}

TEST(SenderRateLimiter, ForgedAddressFloodKeepsTheTableBoundedAndTheVictimLimited) {
  SenderRateLimiter limiter(5.0, 10.0, 64);
  auto t = Clock::now();
  for (int i = 0; i < 20; ++i) limiter.Check(Key("10.0.0.1"), t);  // the victim, now held back
  for (uint32_t i = 0; i < 5000; ++i) {
    limiter.Check(htonl(0x0B000000u + i), t);
    ASSERT_LE(limiter.TrackedSenders(), 64u);
  }
  // Evicting the victim's bucket costs the forger far more datagrams than the
  // answers it frees.
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += limiter.Check(Key("10.0.0.1"), t) == RateDecision::Allow;
  EXPECT_LE(allowed, 10);
}

}  // namespace
}  // namespace lw
