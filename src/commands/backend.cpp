#include "commands/backend.h"

#include "commands/device_store.h"
#include "commands/my_win_http_server.h"
#include "fan/fan_manager.h"
#include "hardware/acpi_access.h"
#include "hardware/cpu_data.h"
#include "relay/relay_login_state.h"

namespace lw {

void StartBackend(CMyWinHttpServer& server) {
  // 1. Firmware access decides whether the processor clock can be read.
  server.acpiAvailable = static_cast<uint32_t>(hw::EnsureAcpiInit());
  // 2. Processor sampling; returns after the first sample.
  if (server.acpiAvailable != 0) {
    hw::CpuMonitor& monitor = hw::CpuMonitor::Create();
    monitor.SetSampler(hw::CreateCpuData());
    hw::StartSampling(monitor.Sampler());
  }
  // 3. The fan manager (a new one is prepared and refreshed by Instance,
  // then refreshed once more).
  FanManager::Instance().Refresh();
  // 4. Relay client and login chain; returns when the chain has finished
  // (every relay wait is bounded).
  StartRelayLogin();
}

void StopBackend(CMyWinHttpServer& /*server*/) {
  // 1. Relay logout (only when logged in) and the relay client.
  StopRelayLogin();
  // 2. The fan manager and the calibration library.
  FanManager::Shutdown();
  // 3. The device store: the next use loads it again from its file.
  DeviceStore::Release();
  // 4. Processor sampling: stop the thread, free the sampler and the monitor.
  if (hw::CpuMonitor::Instance()) hw::CpuMonitor::Destroy();
}

}  // namespace lw
