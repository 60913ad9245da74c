// The service shell: the process's one "window". It owns everything that
// lives for the whole run, starts it in a fixed order, runs the message
// loop with the hide and alert timers until a close request (SIGINT or
// SIGTERM), and stops everything again in a fixed order.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/process.h"

class CWinHttpClient;

namespace lw {

class CMyWinHttpServer;
class DiscoveryService;

struct ShellOptions {
  int httpPort = 8080;
  int discoveryPort = 7126;
  // How long the start waits on a freshly started relay companion.
  std::chrono::milliseconds companionWait{3000};
  // How long the companion may take to leave after SIGTERM before SIGKILL.
  std::chrono::milliseconds companionGrace{2000};
};

class ServiceShell {
 public:
  static constexpr unsigned kHideTimerId = 1;
  static constexpr std::chrono::milliseconds kHideTimerInterval{55};
  static constexpr unsigned kAlertTimerId = 2;
  static constexpr std::chrono::milliseconds kAlertTimerInterval{5000};
  static constexpr const char* kProgramFileName = "KROLookwatchServer";
  static constexpr const char* kRelayCompanionFileName = "QORVRelayWS";

  explicit ServiceShell(EventLoop& loop, ShellOptions options = {});
  ~ServiceShell();
  ServiceShell(const ServiceShell&) = delete;
  ServiceShell& operator=(const ServiceShell&) = delete;

  // The whole life of the process: start, serve until a close request,
  // stop. Returns the exit code.
  int Run();

  void StartServices();
  // Stops what exists; a second call finds nothing left to stop.
  void StopServices();
  // Delivered timers without a procedure of their own (the hide timer).
  void OnTimer(unsigned timerId);

  // Starts the companion from commandLine; a failure shows the "Error"
  // notice with the system's text and start-up goes on. Waits up to
  // companionWait on a started process.
  void LaunchRelayCompanion(const std::string& commandLine, ProcessInformation* info);

  bool Visible() const { return visible_; }
  CMyWinHttpServer* Server() const { return server_.get(); }
  const ProcessInformation& RelayCompanion() const { return relayCompanion_; }

 private:
  void OnAlertTick();

  EventLoop& loop_;
  ShellOptions options_;
  bool visible_ = false;
  ProcessInformation relayCompanion_;
  CWinHttpClient* pushClient_ = nullptr;
  std::unique_ptr<CMyWinHttpServer> server_;
  std::unique_ptr<DiscoveryService> discovery_;
};

}  // namespace lw
