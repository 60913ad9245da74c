// The NAT-traversal tunnel: loads the tunnel library from the program
// folder, keeps its configuration record and starts the library after each
// successful relay login. Start and Stop run on the relay client's worker;
// Instance at start-up and Unload at shutdown, after the worker has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/library_loader.h"
#include "relay/tunnel_config.h"

namespace lw {

// What a successful relay login yields (narrow, NUL-terminated texts).
struct RelayIdentity {
  char deviceAddress[kTunnelTextSize] = {};
  char deviceTicket[kTunnelTextSize] = {};
  int32_t relayCount = 0;
  char relays[kTunnelMaxServers][kTunnelTextSize] = {};
  int32_t stunCount = 0;
  char stuns[kTunnelMaxServers][kTunnelTextSize] = {};
  int32_t turnCount = 0;
  char turns[kTunnelMaxServers][kTunnelTextSize] = {};
};

// Everything zero, then the constants and the log path. A log path that
// does not fit its field is left empty rather than cut to another file.
void FillTunnelConstants(TunnelConfig& config, const std::string& logPath);

struct TunnelEntryPoints {
  NatnlSetMaxInstancesFn setMaxInstances = nullptr;
  NatnlLibInitFn libInit = nullptr;
  NatnlLibDeinitFn libDeinit = nullptr;
};

class Tunnel {
 public:
  // The process-wide tunnel, created on first use: loads "qorvnatnl.dll"
  // from the program folder (a notice when it cannot be loaded or lacks an
  // entry point) and fills the record's constants; its log goes to the data
  // folder as "qorvnatnl.log".
  static Tunnel& Instance();
  // Stops and unloads the library and destroys the object.
  static void Unload();
  // Tests: a tunnel whose entry points are given (no library), replacing any
  // existing one.
  static Tunnel& InstallForTesting(const TunnelEntryPoints& entryPoints, const std::string& logPath);

  // Copies the identity (counts clamped to 0..8) and calls the library's
  // init with the record. Nothing happens without a loaded library.
  void Start(const RelayIdentity& identity);
  void Stop();

  bool Loaded() const { return entryPoints_.libInit != nullptr; }
  const TunnelConfig& Config() const { return *config_; }

  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

 private:
  Tunnel() = default;
  void Load(const std::filesystem::path& programFolder);

  LibraryHandle module_ = nullptr;
  TunnelEntryPoints entryPoints_;
  std::unique_ptr<TunnelConfig> config_ = std::make_unique<TunnelConfig>();
};

}  // namespace lw
