/*
 * Owns the process-wide tunnel object in a slot guarded by one mutex. Instance creates it on first
 * use, loads the library and fills the configuration's constants. InstallForTesting swaps in given
 * entry points instead. Unload takes the object out of the slot, stops the library and destroys
 * it. Start copies each login's identity into the same record and hands it to the library's init.
 */
#include "relay/tunnel.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/notices.h"
#include "platform/paths.h"

namespace lw {
namespace {

std::mutex instanceMutex;
std::unique_ptr<Tunnel>& InstanceSlot() {
  static std::unique_ptr<Tunnel> tunnel;
  return tunnel;
}

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  // strnlen bounds the copy to N - 1 bytes, so the field always ends in a terminator; a
  // 200-character text in a 128-byte field keeps its first 127.
  size_t n = strnlen(text, N - 1);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

template <size_t N>
void CopyTextPadded(char (&field)[N], const char* text) {
  // Zeroing first leaves no bytes of a longer earlier text after the new terminator.
  std::memset(field, 0, N);
  CopyText(field, text);
}

int32_t ClampCount(int32_t count) {
  // Example: -3 becomes 0 and 12 becomes 8, so the copy loops in Start never index past the eight
  // entries.
  return std::clamp<int32_t>(count, 0, static_cast<int32_t>(kTunnelMaxServers));
}

}  // namespace

void FillTunnelConstants(TunnelConfig& c, const std::string& logPath) {
  // The memset also zeroes every reserved and otherwise unset field, optionFB0 included.
  std::memset(&c, 0, sizeof c);
  c.option908 = 0;
  c.option90C = 2;
  c.optionD14 = 4;
  // The path needs room for its terminator in the 256-byte field: 255 characters fit, while 256
  // leave the field empty.
  if (logPath.size() < sizeof c.logPath) {
    CopyText(c.logPath, logPath.c_str());
  } else {
    OutputDebugFormat("Tunnel: log path too long for the record (%zu bytes); the library logs nowhere\n",
                      logPath.size());
  }
  c.optionE18 = 0;
  c.optionE20 = 1;
  c.optionE24 = 0;
  CopyText(c.portE28, "4000");
  CopyText(c.portE2E, "4000");
  CopyText(c.portE34, "4001");
  CopyText(c.portE3A, "4001");
  c.optionF90 = 1;
  c.optionF94 = 2;
  c.optionF98 = 0;
  c.optionF9C = 0;
  c.optionFA0 = 180;
  c.optionFA4 = 0;
  c.optionFA8 = 0;
  c.optionFAC = 1;
  c.option12BC = 0;
  CopyText(c.port12C0, "6666");
  CopyText(c.port12C6, "8888");
  CopyText(c.port12D0, "7777");
  CopyText(c.port12D6, "8088");
  c.option1340 = 2;
}

Tunnel::~Tunnel() {
  if (module_) FreeLibraryHandle(module_);
}

void Tunnel::Load(const std::filesystem::path& programFolder) {
  module_ = LoadLibraryFrom(programFolder, "qorvnatnl.dll");
  if (!module_) {
    ShowNotice("", "Failed to LoadLibraryW qorvnatnl.dll.");
    return;
  }
  TunnelEntryPoints ep;
  ep.setMaxInstances =
      reinterpret_cast<NatnlSetMaxInstancesFn>(GetLibrarySymbol(module_, "natnl_set_max_instances"));
  ep.libInit = reinterpret_cast<NatnlLibInitFn>(GetLibrarySymbol(module_, "natnl_lib_init"));
  ep.libDeinit = reinterpret_cast<NatnlLibDeinitFn>(GetLibrarySymbol(module_, "natnl_lib_deinit"));
  if (!ep.setMaxInstances || !ep.libInit || !ep.libDeinit) {
    // An incomplete library is never called.
    ShowNotice("", "Failed to GetProcAddress qorvnatnl.dll.");
    return;
  }
  // Entry points are stored only when all three resolved, so Loaded stays false for a library that
  // lacks one.
  entryPoints_ = ep;
}

Tunnel& Tunnel::Instance() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  auto& slot = InstanceSlot();
  if (!slot) {
    slot.reset(new Tunnel());
    const Paths& paths = Paths::Current();
    slot->Load(paths.programFolder);
    FillTunnelConstants(*slot->config_, (paths.dataFolder / "qorvnatnl.log").string());
  }
  return *slot;
}

Tunnel& Tunnel::InstallForTesting(const TunnelEntryPoints& entryPoints, const std::string& logPath) {
  std::lock_guard<std::mutex> lock(instanceMutex);
  auto& slot = InstanceSlot();
  slot.reset(new Tunnel());
  slot->entryPoints_ = entryPoints;
  FillTunnelConstants(*slot->config_, logPath);
  return *slot;
}

void Tunnel::Unload() {
  Instance();  // an absent tunnel is created (and so loaded) first, then unloaded
  std::unique_ptr<Tunnel> tunnel;
  {
    std::lock_guard<std::mutex> lock(instanceMutex);
    // The object leaves the slot under the lock, but the library is stopped outside it. The
    // unique_ptr then destroys the tunnel, and its destructor frees the module.
    tunnel = std::move(InstanceSlot());
  }
  if (tunnel) tunnel->Stop();
}

void Tunnel::Start(const RelayIdentity& identity) {
  if (!Loaded()) return;
  TunnelConfig& c = *config_;
  CopyTextPadded(c.deviceAddress, identity.deviceAddress);
  CopyTextPadded(c.deviceTicket, identity.deviceTicket);
  // Entries beyond the counts keep what earlier logins left in them.
  c.relayCount = ClampCount(identity.relayCount);
  for (int32_t i = 0; i < c.relayCount; ++i) CopyTextPadded(c.relays[i], identity.relays[i]);
  c.stunCount = ClampCount(identity.stunCount);
  for (int32_t i = 0; i < c.stunCount; ++i) CopyTextPadded(c.stuns[i], identity.stuns[i]);
  c.turnCount = ClampCount(identity.turnCount);
  for (int32_t i = 0; i < c.turnCount; ++i) CopyTextPadded(c.turns[i], identity.turns[i]);
  entryPoints_.libInit(&c);
}

void Tunnel::Stop() {
  if (Loaded()) entryPoints_.libDeinit();
}

}  // namespace lw
