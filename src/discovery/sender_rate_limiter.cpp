/*
 * Keeps one token bucket per IPv4 sender, refilled at perSecond up to burst. Check spends a token
 * to allow an answer; otherwise it reports the first held request once, then silent holds until a
 * token is spent again.
 */
#include "discovery/sender_rate_limiter.h"

#include <algorithm>

namespace lw {

// With burst at least 1, a new sender's first request is always allowed.
SenderRateLimiter::SenderRateLimiter(double perSecond, double burst, size_t maxSenders)
    : perSecond_(perSecond), burst_(std::max(burst, 1.0)), maxSenders_(std::max<size_t>(maxSenders, 1)) {}

void SenderRateLimiter::Refill(Bucket& bucket, Clock::time_point now) const {
  if (now > bucket.last) {
    double elapsed = std::chrono::duration<double>(now - bucket.last).count();
    // E.g. 3 tokens and 0.5 s elapsed at 5 per second: 3 + 2.5 = 5.5, capped at burst.
    bucket.tokens = std::min(burst_, bucket.tokens + elapsed * perSecond_);
    bucket.last = now;
  }
}

void SenderRateLimiter::MakeRoom(Clock::time_point now) {
  // Senders whose bucket has filled up again are indistinguishable from new
  // ones, so forgetting them changes nothing.
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    if (it->second.tokens >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  if (buckets_.size() < maxSenders_) return;
  // Reached only when no bucket had refilled: the sender refilled least recently is dropped.
  auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  buckets_.erase(oldest);
}

RateDecision SenderRateLimiter::Check(uint32_t sender, Clock::time_point now) {
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxSenders_) MakeRoom(now);
    it = buckets_.emplace(sender, Bucket{burst_, now, false}).first;
  }
  Bucket& bucket = it->second;
  Refill(bucket, now);
  // With defaults, ten requests at one instant are allowed, the eleventh gives HoldStart, and one
  // 0.2 s later is allowed again.
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    bucket.holding = false;
    return RateDecision::Allow;
  }
  if (bucket.holding) return RateDecision::Hold;
  bucket.holding = true;
  return RateDecision::HoldStart;
}

}  // namespace lw
