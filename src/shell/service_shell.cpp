#include "shell/service_shell.h"

#include <cstdio>
#include <new>

#include "alerts/alert_monitor.h"
#include "alerts/push_client.h"
#include "commands/my_win_http_server.h"
#include "discovery/discovery_service.h"
#include "hardware/hardware_monitor.h"
#include "platform/debug_output.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "shell/firewall_rules.h"

namespace lw {

namespace {
void Step(const char* what) { OutputDebugFormat("shell: %s\n", what); }
}  // namespace

ServiceShell::ServiceShell(EventLoop& loop, ShellOptions options) : loop_(loop), options_(options) {}

ServiceShell::~ServiceShell() { StopServices(); }

int ServiceShell::Run() {
  loop_.SetDefaultTimerHandler([this](unsigned id) { OnTimer(id); });
  StartServices();
  loop_.Run();
  Step("close requested");
  StopServices();
  return 0;
}

// Each step below runs in this order; a failing step reports itself and the
// start goes on with the next.
void ServiceShell::StartServices() {
  // 1. The hide timer: the window is shown at creation and hidden once the
  // first tick arrives.
  visible_ = true;
  loop_.SetTimer(kHideTimerId, kHideTimerInterval);

  // 2-3. The firewall rules for the phone's traffic.
  Step("start: firewall rules");
  const std::filesystem::path programPath = Paths::Current().programFolder / kProgramFileName;
  AddStartupFirewallRules(programPath, options_.httpPort, options_.discoveryPort);

  // 4. Discovery: create the DiscoveryService if it does not exist, then
  // StartDiscovery().
  Step("start: discovery");
  if (!discovery_) discovery_ = std::make_unique<DiscoveryService>();
  discovery_->StartDiscovery();

  // 5. The relay companion program.
  Step("start: relay companion");
  char commandLine[256];
  std::snprintf(commandLine, sizeof commandLine, "\"%s\"", kRelayCompanionFileName);
  LaunchRelayCompanion(commandLine, &relayCompanion_);

  // 6. LoadHardwareMonitor().
  Step("start: hardware monitor");
  LoadHardwareMonitor();

  // 7. The alert timer.
  Step("start: alert timer");
  loop_.SetTimer(kAlertTimerId, kAlertTimerInterval, [this](unsigned) { OnAlertTick(); });

  // 8. The push client (pushClient_ = new CWinHttpClient; it creates the
  // "WinHttpClient.log" writer). A failed allocation leaves it absent.
  Step("start: push client");
  if (!pushClient_) pushClient_ = new (std::nothrow) CWinHttpClient();

  // 9. The server object; its constructor starts the backend.
  Step("start: server object");
  try {
    server_ = std::make_unique<CMyWinHttpServer>(pushClient_);
  } catch (const std::bad_alloc&) {
    server_.reset();
  }

  // 10. The HTTP listener; a failed start leaves everything else running.
  Step("start: HTTP server");
  if (server_) StartHttpServer(*server_);
  Step("started");
}

void ServiceShell::StopServices() {
  // 1. The alert timer.
  if (loop_.KillTimer(kAlertTimerId)) Step("stop: alert timer");
  loop_.KillTimer(kHideTimerId);

  // 2. ReleaseHardwareMonitor().
  ReleaseHardwareMonitor();

  // 3. The HTTP listener, then the server object (its destructor stops the
  // backend) — no command runs while the backend goes away.
  if (server_) {
    Step("stop: HTTP server and server object");
    ShutdownHttpServer(*server_);
    server_.reset();
  }

  // 4. The push client: close its request, connection and session handles
  // (each when present), delete its log writer and the client.
  // Each push closes its own handles, so deleting the client is all.
  delete pushClient_;
  pushClient_ = nullptr;

  // 5. The relay companion.
  if (relayCompanion_.pidFd >= 0) {
    Step("stop: relay companion");
    TerminateProcess(&relayCompanion_, options_.companionGrace);
    CloseProcessHandles(&relayCompanion_);
  }

  // 6. StopDiscovery() and delete the DiscoveryService. Only a service that
  // exists is stopped, so a second StopServices finds nothing to do.
  if (discovery_) {
    Step("stop: discovery");
    discovery_->StopDiscovery();
    discovery_.reset();
  }
}

void ServiceShell::OnTimer(unsigned timerId) {
  if (timerId == kHideTimerId) {
    loop_.KillTimer(kHideTimerId);
    visible_ = false;
    Step("window hidden");
  }
}

void ServiceShell::OnAlertTick() {
  // AlertTick() runs here, on the shell's thread, every 5000 ms.
  AlertTick(pushClient_);
}

void ServiceShell::LaunchRelayCompanion(const std::string& commandLine, ProcessInformation* info) {
  const int error = StartProcess(commandLine, Paths::Current().programFolder, info);
  if (error != 0) ShowNotice("Error", SystemErrorText(error));
  // A failed start has no process, so this returns at once.
  WaitForProcess(info, options_.companionWait);
}

}  // namespace lw
