// LAN discovery: the announcer sends the ServerInfo message to the
// multicast group every 15 seconds, and the listener answers every request
// datagram on port 7126 with the same message, sent back to the requester.
// One service per process, started once and stopped once.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "discovery/sender_rate_limiter.h"
#include "discovery/server_info.h"

namespace lw {

constexpr const char* kDiscoveryGroup = "239.254.1.2";
constexpr uint16_t kDiscoveryAnnouncePort = 7125;
constexpr uint16_t kDiscoveryRequestPort = 7126;
constexpr int kDiscoveryTtl = 2;
constexpr int kDiscoveryLoopback = 0;
constexpr int kDiscoveryIntervalSeconds = 15;
constexpr int kDiscoveryListenWaitSeconds = 4;
constexpr size_t kDiscoveryReceiveBufferSize = 1024;

// A manual-reset event that both threads can wait on together with a
// socket: once signalled it stays signalled.
class DiscoveryStopEvent {
 public:
  DiscoveryStopEvent() = default;
  ~DiscoveryStopEvent();
  DiscoveryStopEvent(const DiscoveryStopEvent&) = delete;
  DiscoveryStopEvent& operator=(const DiscoveryStopEvent&) = delete;

  bool Create();  // false with errno set when the event cannot be made
  void Signal();
  bool IsSignalled() const { return signalled_.load(); }
  // Waits until signalled or the timeout passes; true when signalled.
  bool Wait(std::chrono::milliseconds timeout) const;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> signalled_{false};
};

class DiscoveryService {
 public:
  DiscoveryService();
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Opens both sockets, builds the message and starts both threads. 0, or
  // -1 when the stop event cannot be created (nothing else is done then).
  int StartDiscovery();
  // Ends both threads at once (neither waits out its pause), then closes
  // the sockets.
  void StopDiscovery();

  bool SetupAnnounceSocket();
  bool SetupListenSocket();

  void RunMulticastingThread(const char* message);
  void RunListeningThread(const char* message);

  // The listener's handling of one datagram: `stored` holds the bytes kept
  // (at most kDiscoveryReceiveBufferSize - 1), `length` the datagram's real
  // length. Logs what it does; true when the message is to be sent back to
  // the sender. Bad datagrams are logged and ignored so that no single
  // packet can end the listener.
  bool OnDatagram(std::span<const uint8_t> stored, size_t length, const sockaddr_in& sender,
                  SenderRateLimiter::Clock::time_point now);

  const char* Message() const { return messageBuffer.data(); }
  int AnnounceSocketFd() const { return announceSocket; }
  int ListenSocketFd() const { return listenSocket; }

 private:
  std::thread announcerThread;
  std::thread listenerThread;
  std::array<char, kDiscoveryMessageBufferSize> messageBuffer{};
  int announceSocket = -1;
  int listenSocket = -1;
  sockaddr_in announceTarget{};
  DiscoveryStopEvent discoveryStopEvent;
  SenderRateLimiter answerLimiter;
  bool started = false;
  bool stopped = false;
};

}  // namespace lw
