// The maker's ACPI access library (kracpi.dll, here kracpi.so in the program
// folder) and the ACPI tables the processor code needs: board information,
// and the MCFG table that gives the base of memory-mapped PCI configuration
// space, found through the firmware-table interface or by scanning memory
// through the driver library.
#pragma once

#include <cstdint>
#include <optional>

namespace lw::hw {

extern "C" {
using AcpiArg = void*;
using AcpiInitFn = int32_t (*)();
using AcpiGetItemFn = int32_t (*)(uint32_t header, uint32_t* index);
using AcpiGetItemExFn = int32_t (*)(uint32_t header, uint32_t* index, uint32_t flag);
using AcpiGetItemBufferFn = int32_t (*)(uint32_t header, void* buffer, uint32_t* size);
using AcpiSetItemFn = int32_t (*)(uint32_t header, uint32_t value, uint32_t flag);
using AcpiMbifFn = int32_t (*)(void* buffer, uint32_t* size);
using AcpiGGrpFn = int32_t (*)(uint32_t group, void* buffer, uint32_t* size);
using AcpiCallMethodFn = int32_t (*)(void* method, void* buffer, uint32_t* size);
using AcpiFirstArgFn = AcpiArg (*)(void* buffer);
using AcpiGetArgCountFn = uint32_t (*)(void* buffer);
using AcpiNextArgFn = AcpiArg (*)(AcpiArg arg);
using AcpiGetArgTypeFn = uint32_t (*)(AcpiArg arg);
using AcpiGetArgDataFn = void* (*)(AcpiArg arg);
}

constexpr uint32_t kAcpiBufferSize = 4096;
// AcpiGetArgType of a string element.
constexpr uint32_t kAcpiArgString = 2;

struct AcpiLibraryTable {
  void* module = nullptr;
  AcpiInitFn AcpiInit = nullptr;
  AcpiGetItemFn AcpiGetItem = nullptr;
  AcpiGetItemExFn AcpiGetItemEx = nullptr;
  AcpiGetItemBufferFn AcpiGetItemBuffer = nullptr;
  AcpiSetItemFn AcpiSetItem = nullptr;
  AcpiMbifFn AcpiMbif = nullptr;
  AcpiGGrpFn AcpiGGrp = nullptr;
  AcpiCallMethodFn AcpiCallMethod = nullptr;
  AcpiFirstArgFn AcpiFirstArg = nullptr;
  AcpiGetArgCountFn AcpiGetArgCount = nullptr;
  AcpiNextArgFn AcpiNextArg = nullptr;
  AcpiGetArgTypeFn AcpiGetArgType = nullptr;
  AcpiGetArgDataFn AcpiGetArgData = nullptr;
};

// Loads "kracpi.dll" from Paths::Current().programFolder and resolves the
// thirteen exports in order, stopping at the first missing one. True when
// all were found; otherwise the notice "Can not load kracpi.dll" (empty
// caption) and false. The path goes to the debug output either way.
bool LoadAcpiLibrary();

// AcpiInit's result, loading the library first when AcpiInit is not yet
// resolved; 0 when it cannot be loaded.
int32_t EnsureAcpiInit();

// The current table (entry points resolved so far). Never freed.
const AcpiLibraryTable& AcpiLibrary();
// Tests: replace the table; nullptr returns to "not loaded".
void SetAcpiLibraryForTesting(const AcpiLibraryTable* table);

// The third element of the board information package into value (left
// unchanged with fewer than three elements). Always true.
bool ReadBoardInfo(uint32_t* value);

constexpr uint32_t kMcfgBufferSize = 65536;
// A copy of the MCFG table into buffer (at least kMcfgBufferSize bytes).
bool ReadMcfgTable(uint8_t* buffer);
// Physical address of the MCFG table found by scanning memory; 0 when none.
uint32_t FindMcfgAddress();
// Offset of "RSD PTR" in the 64 KiB mapped from 0xF0000 (any byte offset).
std::optional<uint32_t> FindRsdp(const uint8_t* bios, uint32_t length = 0x10000);
// The PCI configuration base (offset 44 of MCFG), cached once non-zero.
uint32_t GetPciConfigBase();

// Tests: forget the cached base and RSDT address.
void ResetAcpiCachesForTesting();

}  // namespace lw::hw
