// The maker's driver I/O library (KrIO.dll, here KrIO.so in the system
// folder): model-specific registers, 32-bit I/O ports and physical memory.
// One process-wide table of its entry points, loaded once and never
// unloaded; an absent library or export makes reads give 0 and writes no-ops.
#pragma once

#include <cstdint>

namespace lw::hw {

extern "C" {
using KrioOpenFn = uint32_t (*)(uint32_t);
using KrioReadMsrFn = uint32_t (*)(uint32_t index, uint64_t* value);
using KrioWriteMsrFn = uint32_t (*)(uint32_t index, uint64_t* value);
using KrioOutPortDFn = uint32_t (*)(uint32_t port, uint32_t value);
using KrioInPortDFn = uint32_t (*)(uint32_t port);
using MapPhysToLinFn = void* (*)(uint32_t physical, uint32_t length, void** handle, uint64_t* token);
using UnmapPhysicalMemoryFn = uint32_t (*)(void* handle, void* mapped, uint64_t token);
using KrioMapMemFn = void* (*)(uint32_t physical, uint32_t length);
using KrioUnmapMemFn = uint32_t (*)(void* mapped, uint32_t length);
}

struct DriverIoTable {
  void* module = nullptr;
  KrioOpenFn KRIO_Open = nullptr;
  KrioReadMsrFn KRIO_ReadMSR = nullptr;
  KrioWriteMsrFn KRIO_WriteMSR = nullptr;
  KrioOutPortDFn KRIO_OutPortD = nullptr;
  KrioInPortDFn KRIO_InPortD = nullptr;
  MapPhysToLinFn MapPhysToLin = nullptr;
  UnmapPhysicalMemoryFn UnmapPhysicalMemory = nullptr;
  KrioMapMemFn KRIO_MapMem = nullptr;
  KrioUnmapMemFn KRIO_UnmapMem = nullptr;
};

// Loads "KrIO.dll" from Paths::Current().systemFolder once, resolves the
// nine exports and calls KRIO_Open(0). Safe when several threads reach the
// first load together; a failed load is silent and tried again next time.
void LoadDriverIo();

// The current table (all absent before a successful load). Never freed.
const DriverIoTable& DriverIo();

// Tests: replace the table (the object must outlive its use); nullptr
// returns to "not loaded".
void SetDriverIoForTesting(const DriverIoTable* table);

// Thin helpers over the table.
uint64_t ReadMsr(uint32_t index);  // 0 when the export is absent
void WriteMsr(uint32_t index, uint64_t value);
void OutPortD(uint32_t port, uint32_t value);
uint32_t InPortD(uint32_t port);  // 0 when absent

// A MapPhysToLin mapping with its hand-back values; Unmap ends it.
struct PhysicalMapping {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  void* handle = nullptr;
  uint64_t token = 0;
  explicit operator bool() const { return bytes != nullptr; }
};
PhysicalMapping MapPhysical(uint32_t physical, uint32_t length);
void UnmapPhysical(PhysicalMapping& mapping);
// KRIO_MapMem: never ended. Null when absent or failed.
const uint8_t* MapMemoryForever(uint32_t physical, uint32_t length);

struct CpuIdResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// The identification instruction with the leaf and subleaf 0; false (and
// nothing done) when out is null. With LOOKWATCH_BOARD_FILE naming a board
// that lists "cpuid" leaves, and no source installed by a test, the board's
// leaves are presented instead of the real processor's.
bool CpuId(uint32_t leaf, CpuIdResult* out);
bool CpuIdCount(uint32_t leaf, uint32_t subleaf, CpuIdResult* out);

}  // namespace lw::hw
