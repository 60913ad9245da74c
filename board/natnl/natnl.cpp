// The tunnel library's three entry points. No tunnel is opened: the library
// checks the record, remembers its log path and writes down the device
// address, the ticket's length (never the ticket) and the server lists.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "relay/tunnel_config.h"

#define NATNL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards logPath and started across init and deinit.
std::mutex stateMutex;
std::string logPath;  // of the last record seen
bool started = false;

// True when a NUL lies within the first width bytes, so the field can be read as a C string
// without going past its end.
bool Terminated(const char* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

// Each call opens the file, appends one timestamped entry and closes it again. An empty path or a
// failed open drops the text.
void Log(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::fputs(stamp, f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Why the record is refused, or "" when it is well-formed.
std::string CheckRecord(const lw::TunnelConfig& c) {
  struct Expected {
    const char* name;
    int32_t value;
    int32_t actual;
  };
  // Each numeric option must equal its fixed value exactly; the first mismatch is reported
  // together with the value found.
  const Expected ints[] = {
      {"0x908", 0, c.option908}, {"0x90C", 2, c.option90C},   {"0xD14", 4, c.optionD14},
      {"0xE18", 0, c.optionE18}, {"0xE20", 1, c.optionE20},   {"0xE24", 0, c.optionE24},
      {"0xF90", 1, c.optionF90}, {"0xF94", 2, c.optionF94},   {"0xFA0", 180, c.optionFA0},
      {"0xFAC", 1, c.optionFAC}, {"0x12BC", 0, c.option12BC}, {"0x1340", 2, c.option1340},
  };
  for (const Expected& e : ints) {
    if (e.actual != e.value) return std::string("field ") + e.name + " is " + std::to_string(e.actual);
  }
  struct Port {
    const char* name;
    const char* value;
    const char* field;
  };
  const Port ports[] = {{"0xE28", "4000", c.portE28},   {"0xE2E", "4000", c.portE2E},
                        {"0xE34", "4001", c.portE34},   {"0xE3A", "4001", c.portE3A},
                        {"0x12C0", "6666", c.port12C0}, {"0x12C6", "8888", c.port12C6},
                        {"0x12D0", "7777", c.port12D0}, {"0x12D6", "8088", c.port12D6}};
  // The memcmp covers the four digits and the terminator, so a field holding 40001 is refused as
  // well as one holding 4001.
  for (const Port& p : ports) {
    if (std::memcmp(p.field, p.value, 5) != 0) return std::string("port field ") + p.name + " is wrong";
  }
  if (!Terminated(c.deviceAddress, sizeof c.deviceAddress) ||
      !Terminated(c.deviceTicket, sizeof c.deviceTicket)) {
    return "device text not terminated";
  }
  // The counts are checked here because List later uses them as loop bounds over the fixed-size
  // server arrays.
  const int32_t counts[] = {c.relayCount, c.stunCount, c.turnCount};
  for (int32_t n : counts) {
    if (n < 0 || n > static_cast<int32_t>(lw::kTunnelMaxServers)) return "server count " + std::to_string(n);
  }
  // Every slot must be terminated, including unused ones.
  for (size_t i = 0; i < lw::kTunnelMaxServers; ++i) {
    if (!Terminated(c.relays[i], lw::kTunnelTextSize) || !Terminated(c.stuns[i], lw::kTunnelTextSize) ||
        !Terminated(c.turns[i], lw::kTunnelTextSize)) {
      return "server entry not terminated";
    }
  }
  if (c.deviceAddress[0] == '\0') return "no device address";
  return {};
}

std::string List(const char* name, int32_t count, const char (*entries)[lw::kTunnelTextSize]) {
  std::string line = std::string("  ") + name + " (" + std::to_string(count) + "):";
  for (int32_t i = 0; i < count; ++i) {
    line += (i == 0) ? " " : ", ";
    // An empty entry is shown as (empty), so each position in the list stays visible.
    line += entries[i][0] ? entries[i] : "(empty)";
  }
  return line + "\n";
}

}  // namespace

// This only checks that the count is positive; nothing is stored.
NATNL_EXPORT int natnl_set_max_instances(int count) { return count > 0 ? 0 : -1; }

NATNL_EXPORT int natnl_lib_init(lw::TunnelConfig* config) {
  // The log path is checked first, because every later refusal is written to it.
  if (!config || !Terminated(config->logPath, sizeof config->logPath)) return -1;
  std::lock_guard<std::mutex> lock(stateMutex);
  // The path is kept even when the record is refused, so deinit still logs to it.
  logPath = config->logPath;
  std::string problem = CheckRecord(*config);
  if (!problem.empty()) {
    Log(logPath, "natnl_lib_init: record refused: " + problem + "\n");
    return -1;
  }
  std::string text = std::string("natnl_lib_init: device address ") + config->deviceAddress +
                     ", ticket length " + std::to_string(std::strlen(config->deviceTicket)) + "\n";
  text += List("relays", config->relayCount, config->relays);
  text += List("stuns", config->stunCount, config->stuns);
  text += List("turns", config->turnCount, config->turns);
  Log(logPath, text);
  started = true;
  return 0;
}

NATNL_EXPORT int natnl_lib_deinit() {
  std::lock_guard<std::mutex> lock(stateMutex);
  // Logs to the path of the last record seen, even if that record was refused.
  Log(logPath, started ? "natnl_lib_deinit: stopped\n" : "natnl_lib_deinit: not started\n");
  started = false;
  return 0;
}
