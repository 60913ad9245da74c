// Per-sender limit on discovery answers. A request is one small datagram
// whose sender address anyone can forge, and every answer is up to 1 KB, so
// without a limit the listener would amplify a spoofed stream toward a third
// party. Each sender address has a token bucket: a small burst, then a few
// answers per second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace lw {

enum class RateDecision {
  Allow,      // answer this request
  HoldStart,  // the first request held back since this sender was last answered
  Hold,       // held back, and already reported
};

class SenderRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kDefaultPerSecond = 5.0;
  static constexpr double kDefaultBurst = 10.0;
  // Bounds the table, so a flood of forged addresses cannot grow it forever.
  static constexpr size_t kDefaultMaxSenders = 1024;

  explicit SenderRateLimiter(double perSecond = kDefaultPerSecond, double burst = kDefaultBurst,
                             size_t maxSenders = kDefaultMaxSenders);

  // sender: the IPv4 address in network order (the port is not part of the
  // key, as a forger can vary it freely).
  RateDecision Check(uint32_t sender, Clock::time_point now);

  size_t TrackedSenders() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point last;
    bool holding = false;
  };

  void Refill(Bucket& bucket, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  double perSecond_;
  double burst_;
  size_t maxSenders_;
  std::unordered_map<uint32_t, Bucket> buckets_;
};

}  // namespace lw
