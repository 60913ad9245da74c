// Feeds arbitrary datagrams from arbitrary senders, at arbitrary times, to
// the discovery listener's receive path. Each input is a run of records:
// 4 bytes sender address, 2 bytes sender port, 2 bytes milliseconds since
// the previous datagram, 2 bytes datagram length, then the datagram (cut
// at the end of the input).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include "discovery/discovery_log.h"
#include "discovery/discovery_service.h"

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    lw::SetDiscoveryLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;

  lw::DiscoveryService service;
  auto now = lw::SenderRateLimiter::Clock::time_point{} + std::chrono::hours(1);
  const auto start = now;
  std::map<uint32_t, int> answers;
  size_t offset = 0;
  while (size - offset >= 10) {
    const uint8_t* record = data + offset;
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    std::memcpy(&sender.sin_addr.s_addr, record, 4);
    std::memcpy(&sender.sin_port, record + 4, 2);
    now += std::chrono::milliseconds(Read16(record + 6));
    size_t length = Read16(record + 8);
    offset += 10;
    size_t available = std::min(length, size - offset);
    // Like the socket, keep at most one byte less than the buffer.
    size_t stored = std::min(available, lw::kDiscoveryReceiveBufferSize - 1);
    bool answer = service.OnDatagram(std::span<const uint8_t>(data + offset, stored), available, sender, now);
    offset += available;

    // Only datagrams that fit are answered, and no sender beyond its limit.
    if (answer && (available < 1 || available > lw::kDiscoveryReceiveBufferSize - 1)) __builtin_trap();
    if (answer) {
      int& count = answers[sender.sin_addr.s_addr];
      ++count;
      double seconds = std::chrono::duration<double>(now - start).count();
      if (count >
          lw::SenderRateLimiter::kDefaultBurst + lw::SenderRateLimiter::kDefaultPerSecond * seconds + 1e-9) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
