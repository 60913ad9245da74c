#include "discovery/discovery_service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "discovery/discovery_log.h"

namespace lw {
namespace {

std::string DottedAddress(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool JoinGroup(int socket) {
  ip_mreq membership{};
  inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    LogDiscovery("setsockopt() IP_ADD_MEMBERSHIP address %s failed, Err: %d\n", kDiscoveryGroup, errno);
    return false;
  }
  return true;
}

bool BindAny(int socket, uint16_t port, uint16_t portNamed) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    LogDiscovery("bind() port: %d failed, Err: %d\n", portNamed, errno);
    return false;
  }
  return true;
}

int OpenDatagramSocket() {
  // Close-on-exec: the relay companion the server starts must not inherit
  // the discovery ports.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) LogDiscovery("socket() failed, Err: %d\n", errno);
  return s;
}

void CloseSocket(int& socket) {
  if (socket >= 0) close(socket);
  socket = -1;
}

}  // namespace

DiscoveryStopEvent::~DiscoveryStopEvent() {
  if (fd_ >= 0) close(fd_);
}

bool DiscoveryStopEvent::Create() {
  if (fd_ >= 0) return true;
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0;
}

void DiscoveryStopEvent::Signal() {
  signalled_.store(true);
  if (fd_ >= 0) {
    // The counter is never read back, so the descriptor stays readable:
    // every later wait ends at once, as for a manual-reset event.
    uint64_t one = 1;
    ssize_t written = write(fd_, &one, sizeof one);
    (void)written;
  }
}

bool DiscoveryStopEvent::Wait(std::chrono::milliseconds timeout) const {
  if (IsSignalled()) return true;
  if (fd_ < 0) {
    std::this_thread::sleep_for(timeout);
    return IsSignalled();
  }
  pollfd wait{fd_, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return IsSignalled();
    int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready > 0 || IsSignalled()) return true;
    if (ready < 0 && errno != EINTR) return IsSignalled();
  }
}

DiscoveryService::DiscoveryService() = default;

DiscoveryService::~DiscoveryService() {
  if (started && !stopped) StopDiscovery();
  CloseSocket(announceSocket);
  CloseSocket(listenSocket);
}

int DiscoveryService::StartDiscovery() {
  if (started) return 0;  // started once per run; a second call changes nothing
  // The stop event stands where the socket library start-up stood: without
  // it the threads could never be stopped, so nothing is started.
  if (!discoveryStopEvent.Create()) {
    LogDiscovery("eventfd() failed, Err: %d\n", errno);
    return -1;
  }
  LogDiscovery("Sending IP address in UDP multicast approach : %s, Port:%d, IP TTL:%d, Interval:%d\n",
               kDiscoveryGroup, kDiscoveryAnnouncePort, kDiscoveryTtl, kDiscoveryIntervalSeconds);
  LogDiscovery(
      "Listening request(s) for the IP address of this host : %s, Port:%d, IP TTL:%d, Interval:%d\n\n",
      kDiscoveryGroup, kDiscoveryRequestPort, kDiscoveryTtl, kDiscoveryIntervalSeconds);

  announceSocket = OpenDatagramSocket();
  if (announceSocket >= 0) SetupAnnounceSocket();
  listenSocket = OpenDatagramSocket();
  if (listenSocket >= 0) SetupListenSocket();

  messageBuffer.fill('\0');
  BuildServerInfoMessage(messageBuffer);

  started = true;
  // A thread whose socket is missing ends at its first use with its own
  // message, so both are started regardless.
  const char* message = messageBuffer.data();
  announcerThread = std::thread([this, message] { RunMulticastingThread(message); });
  listenerThread = std::thread([this, message] { RunListeningThread(message); });
  return 0;
}

bool DiscoveryService::SetupAnnounceSocket() {
  if (!BindAny(announceSocket, 0, kDiscoveryAnnouncePort)) return false;
  if (!JoinGroup(announceSocket)) return false;
  int ttl = kDiscoveryTtl;
  if (setsockopt(announceSocket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    LogDiscovery("setsockopt() IP_MULTICAST_TTL failed, Err: %d\n", errno);
    return false;
  }
  int loop = kDiscoveryLoopback;
  if (setsockopt(announceSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    LogDiscovery("setsockopt() IP_MULTICAST_LOOP failed, Err: %d\n", errno);
    return false;
  }
  announceTarget = {};
  announceTarget.sin_family = AF_INET;
  inet_pton(AF_INET, kDiscoveryGroup, &announceTarget.sin_addr);
  announceTarget.sin_port = htons(kDiscoveryAnnouncePort);
  return true;
}

bool DiscoveryService::SetupListenSocket() {
  int reuse = 1;
  if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    LogDiscovery("setsockopt() SO_REUSEADDR failed, Err: %d\n", errno);
    return false;
  }
  if (!BindAny(listenSocket, kDiscoveryRequestPort, kDiscoveryRequestPort)) return false;
  return JoinGroup(listenSocket);
}

void DiscoveryService::RunMulticastingThread(const char* message) {
  while (!discoveryStopEvent.IsSignalled()) {
    ssize_t sent = sendto(announceSocket, message, std::strlen(message), 0,
                          reinterpret_cast<const sockaddr*>(&announceTarget), sizeof announceTarget);
    if (sent < 0) {
      LogDiscovery("[RunMulticastingThread] sendto() failed, Error: %d\n", errno);
      break;
    }
    LogDiscovery("[RunMulticastingThread] Sent XML Doc:\n==========\n%s==========\nto: %s:%d\n\n", message,
                 kDiscoveryGroup, kDiscoveryAnnouncePort);
    // Stopping ends the pause at once; otherwise it lasts the whole interval.
    discoveryStopEvent.Wait(std::chrono::seconds(kDiscoveryIntervalSeconds));
  }
  LogDiscovery("Leaving RunMulticastingThread()...\n");
}

void DiscoveryService::RunListeningThread(const char* message) {
  uint8_t buffer[kDiscoveryReceiveBufferSize];
  while (!discoveryStopEvent.IsSignalled()) {
    if (listenSocket < 0) {
      LogDiscovery("[RunListeningThread] select() = -1 !\n");
      break;
    }
    // The stop event is waited on with the socket, so stopping does not
    // wait for the 4-second timeout.
    pollfd waits[2] = {{listenSocket, POLLIN, 0}, {discoveryStopEvent.Fd(), POLLIN, 0}};
    int ready = poll(waits, 2, kDiscoveryListenWaitSeconds * 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogDiscovery("[RunListeningThread] select() = -1 !\n");
      break;
    }
    if (ready == 0 || (waits[0].revents & (POLLIN | POLLERR | POLLNVAL)) == 0) continue;
    if (waits[0].revents & POLLNVAL) {
      LogDiscovery("[RunListeningThread] select() = -1 !\n");
      break;
    }

    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC gives the datagram's real length, so an oversize one is
    // recognised rather than answered as if it were cut short.
    ssize_t received = recvfrom(listenSocket, buffer, sizeof buffer - 1, MSG_TRUNC | MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // One failed receive says nothing about the next datagram.
      LogDiscovery("[RunListeningThread] uh oh - something went wrong!\n");
      continue;
    }
    size_t length = static_cast<size_t>(received);
    size_t stored = std::min(length, sizeof buffer - 1);
    if (!OnDatagram(std::span<const uint8_t>(buffer, stored), length, sender,
                    SenderRateLimiter::Clock::now())) {
      continue;
    }
    ssize_t sent = sendto(listenSocket, message, std::strlen(message), 0,
                          reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
    if (sent < 0) {
      // The sender's address is whatever the datagram claimed (port 0, for
      // one, cannot be answered); that must not end answers to everyone else.
      LogDiscovery("[RunListeningThread] error occurred while sending response!\n");
    }
  }
  LogDiscovery("Leaving RunListeningThread()...\n");
}

bool DiscoveryService::OnDatagram(std::span<const uint8_t> stored, size_t length, const sockaddr_in& sender,
                                  SenderRateLimiter::Clock::time_point now) {
  // Every datagram counts toward its sender's limit, bad ones included, so a
  // flood cannot fill the log either.
  switch (answerLimiter.Check(sender.sin_addr.s_addr, now)) {
    case RateDecision::Allow:
      break;
    case RateDecision::HoldStart:
      LogDiscovery("[RunListeningThread] too many requests from: %s, answers held back\n",
                   DottedAddress(sender.sin_addr).c_str());
      return false;
    case RateDecision::Hold:
      return false;
  }
  if (length < 1 || length > kDiscoveryReceiveBufferSize - 1 || stored.size() != length) {
    LogDiscovery("[RunListeningThread] uh oh - something went wrong!\n");
    return false;
  }
  // The content is not examined: every datagram is a request.
  LogDiscovery("[RunListeningThread] received request from: %s\n", DottedAddress(sender.sin_addr).c_str());
  LogDiscovery("[RunListeningThread] sending response: \n%s\n", Message());
  return true;
}

void DiscoveryService::StopDiscovery() {
  discoveryStopEvent.Signal();
  if (announcerThread.joinable()) announcerThread.join();
  if (listenerThread.joinable()) listenerThread.join();
  LogDiscovery("[In CtrlHandler()] All child threads are finished executing.\n");
  CloseSocket(announceSocket);
  CloseSocket(listenSocket);
  stopped = true;
}

}  // namespace lw
