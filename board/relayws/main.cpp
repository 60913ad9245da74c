// QORVRelayWS: the relay companion program. Owns the window
// "QORVRelayWS_AIRNOD" on the bus and answers the server's relay requests
// until SIGINT or SIGTERM.
//
// Where things are (options first, then the environment the server sets):
//   --data-dir DIR   / LOOKWATCH_DATA_DIR       answer file and account store
//   --log-dir DIR    / LOOKWATCH_LOG_DIR        "QORVRelayWS.log" (default: data folder)
//   --settings FILE  / LOOKWATCH_SETTINGS_FILE  settings (default: lookwatch.conf in the data folder)
//   --bus B          / LOOKWATCH_BUS            session (default), system or a bus address
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/bus.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/window_messages.h"
#include "relay/relay_client.h"
#include "relay/relay_settings.h"
#include "relay_service.h"

namespace {

constexpr const char* kUsage =
    "Usage: QORVRelayWS [--data-dir DIR] [--log-dir DIR] [--settings FILE] [--bus session|system|ADDRESS]\n";

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

std::string FromEnvironment(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir = FromEnvironment("LOOKWATCH_DATA_DIR");
  std::string logDir = FromEnvironment("LOOKWATCH_LOG_DIR");
  std::string settingsFile = FromEnvironment("LOOKWATCH_SETTINGS_FILE");
  std::string bus = FromEnvironment("LOOKWATCH_BUS");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* target = arg == "--data-dir"   ? &dataDir
                          : arg == "--log-dir"  ? &logDir
                          : arg == "--settings" ? &settingsFile
                          : arg == "--bus"      ? &bus
                                                : nullptr;
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!target || i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (dataDir.empty()) dataDir = lw::Paths::RunningProgramFolder().string();
  if (logDir.empty()) logDir = dataDir;
  if (settingsFile.empty()) settingsFile = (std::filesystem::path(dataDir) / "lookwatch.conf").string();
  if (!bus.empty()) lw::SetBusChoice(bus);

  lw::Settings& settings = lw::Settings::Instance();
  settings.LoadFile(settingsFile);

  relayws::ServiceConfig config;
  config.dataFolder = dataDir;
  config.logFile = std::filesystem::path(logDir) / "QORVRelayWS.log";
  config.fallbackUser = settings.GetString(lw::kFallbackRelayUserKey);
  config.fallbackPassword = settings.GetString(lw::kFallbackRelayPasswordKey);
  config.relays =
      SplitList(settings.GetString("RelayWSRelays", "relay-0.relay.invalid:8443,relay-1.relay.invalid:8443"));
  config.stuns = SplitList(settings.GetString("RelayWSStuns", "stun-0.relay.invalid:3478"));
  config.turns = SplitList(settings.GetString("RelayWSTurns", "turn-0.relay.invalid:3478"));
  // A companion that takes messages and never answers them (to try the
  // server's time limits).
  const bool noAnswer = settings.GetInt("RelayWSNoAnswer", 0) != 0;

  // SIGINT and SIGTERM are taken with sigwait below; block them before any
  // thread exists so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The server's child: it goes when the server goes, even when the server
  // is killed and cannot stop it.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;

  relayws::RelayService service(config);
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopping = false;
  auto hold = [&] {
    std::unique_lock<std::mutex> lock(stopMutex);
    stopped.wait(lock, [&] { return stopping; });
  };

  lw::WindowProcedure procedure;
  procedure.onCopyData = [&](uint64_t code, const std::vector<uint8_t>& bytes) -> int64_t {
    if (noAnswer) {
      hold();
      return 0;
    }
    return service.OnCopyData(code, bytes);
  };
  procedure.onMessage = [&](uint32_t msg, uint64_t wparam, int64_t lparam) -> int64_t {
    if (noAnswer) {
      hold();
      return 0;
    }
    return service.OnMessage(msg, wparam, lparam);
  };
  // Without its bus the companion can answer nobody: stop like on SIGTERM.
  std::atomic<bool> busLost{false};
  procedure.onConnectionLost = [&](const std::string& reason) {
    std::fprintf(stderr, "QORVRelayWS: bus connection lost (%s)\n", reason.c_str());
    busLost = true;
    kill(getpid(), SIGTERM);
  };
  std::string error;
  auto window = lw::MessageWindow::Create(lw::kRelayWindowTitle, std::move(procedure), &error);
  if (!window) {
    std::fprintf(stderr, "QORVRelayWS: cannot own the window \"%s\": %s\n", lw::kRelayWindowTitle,
                 error.c_str());
    return 1;
  }
  std::fprintf(stderr, "QORVRelayWS: ready (data folder %s)\n", dataDir.c_str());

  int signal = 0;
  sigwait(&signals, &signal);
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopped.notify_all();
  window.reset();
  return busLost ? 1 : 0;
}
