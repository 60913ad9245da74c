// The NAT-traversal library's configuration record, byte for byte as the
// library reads it. Both the server and our stand-in of the library include
// this header, so the layout cannot drift between them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lw {

constexpr size_t kTunnelTextSize = 128;
constexpr size_t kTunnelMaxServers = 8;

struct TunnelConfig {
  char deviceAddress[kTunnelTextSize];              // 0x000
  char deviceTicket[kTunnelTextSize];               // 0x080
  int32_t relayCount;                               // 0x100
  char relays[kTunnelMaxServers][kTunnelTextSize];  // 0x104
  int32_t stunCount;                                // 0x504
  char stuns[kTunnelMaxServers][kTunnelTextSize];   // 0x508
  int32_t option908;                                // 0x908: 0
  int32_t option90C;                                // 0x90C: 2
  int32_t turnCount;                                // 0x910
  char turns[kTunnelMaxServers][kTunnelTextSize];   // 0x914
  int32_t optionD14;                                // 0xD14: 4
  char logPath[256];                                // 0xD18
  int32_t optionE18;                                // 0xE18: 0
  uint8_t reservedE1C[4];                           // 0xE1C
  int32_t optionE20;                                // 0xE20: 1
  int32_t optionE24;                                // 0xE24: 0
  char portE28[6];                                  // 0xE28: "4000"
  char portE2E[6];                                  // 0xE2E: "4000"
  char portE34[6];                                  // 0xE34: "4001"
  char portE3A[6];                                  // 0xE3A: "4001"
  uint8_t reservedE40[0xF90 - 0xE40];               // 0xE40
  int32_t optionF90;                                // 0xF90: 1
  int32_t optionF94;                                // 0xF94: 2
  int32_t optionF98;                                // 0xF98: 0
  int32_t optionF9C;                                // 0xF9C: 0
  int32_t optionFA0;                                // 0xFA0: 180
  int32_t optionFA4;                                // 0xFA4: 0
  int32_t optionFA8;                                // 0xFA8: 0
  int32_t optionFAC;                                // 0xFAC: 1
  int32_t optionFB0[3];                             // 0xFB0..0xFB8: 0
  uint8_t reservedFBC[0x12BC - 0xFBC];              // 0xFBC
  int32_t option12BC;                               // 0x12BC: 0
  char port12C0[6];                                 // 0x12C0: "6666"
  char port12C6[6];                                 // 0x12C6: "8888"
  uint8_t reserved12CC[4];                          // 0x12CC
  char port12D0[6];                                 // 0x12D0: "7777"
  char port12D6[6];                                 // 0x12D6: "8088"
  uint8_t reserved12DC[0x1340 - 0x12DC];            // 0x12DC
  int32_t option1340;                               // 0x1340: 2
  uint8_t reserved1344[4940 - 0x1344];              // 0x1344
};

static_assert(sizeof(TunnelConfig) == 4940);
static_assert(offsetof(TunnelConfig, relayCount) == 0x100);
static_assert(offsetof(TunnelConfig, relays) == 0x104);
static_assert(offsetof(TunnelConfig, stunCount) == 0x504);
static_assert(offsetof(TunnelConfig, stuns) == 0x508);
static_assert(offsetof(TunnelConfig, option908) == 0x908);
static_assert(offsetof(TunnelConfig, turnCount) == 0x910);
static_assert(offsetof(TunnelConfig, turns) == 0x914);
static_assert(offsetof(TunnelConfig, optionD14) == 0xD14);
static_assert(offsetof(TunnelConfig, logPath) == 0xD18);
static_assert(offsetof(TunnelConfig, optionE18) == 0xE18);
static_assert(offsetof(TunnelConfig, optionE20) == 0xE20);
static_assert(offsetof(TunnelConfig, portE28) == 0xE28);
static_assert(offsetof(TunnelConfig, portE3A) == 0xE3A);
static_assert(offsetof(TunnelConfig, optionF90) == 0xF90);
static_assert(offsetof(TunnelConfig, optionFA0) == 0xFA0);
static_assert(offsetof(TunnelConfig, optionFB0) == 0xFB0);
static_assert(offsetof(TunnelConfig, option12BC) == 0x12BC);
static_assert(offsetof(TunnelConfig, port12C0) == 0x12C0);
static_assert(offsetof(TunnelConfig, port12D0) == 0x12D0);
static_assert(offsetof(TunnelConfig, port12D6) == 0x12D6);
static_assert(offsetof(TunnelConfig, option1340) == 0x1340);

// Entry points of the library.
extern "C" {
using NatnlSetMaxInstancesFn = int (*)(int);
using NatnlLibInitFn = int (*)(TunnelConfig*);
using NatnlLibDeinitFn = int (*)();
}

}  // namespace lw
