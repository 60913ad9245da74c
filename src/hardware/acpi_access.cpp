/*
 * Loads the kracpi library into a table of entry points published through an atomic pointer, and
 * finds the PCI configuration base from the ACPI MCFG table. When the ACPI firmware-table provider
 * is present, the table comes from the firmware-table API. Otherwise the BIOS area is mapped and
 * scanned for the RSDP, and its root table's entries are checked for the MCFG signature. The root
 * table address and the base are cached in atomics, and the MCFG copy sits in one buffer under its
 * own mutex.
 */
#include "hardware/acpi_access.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hardware/driver_io.h"
#include "platform/debug_output.h"
#include "platform/firmware_tables.h"
#include "platform/library_loader.h"
#include "platform/notices.h"
#include "platform/paths.h"

namespace lw::hw {
namespace {

// Returned by AcpiLibrary until a load publishes a table, so callers test individual entry points
// instead of the pointer.
const AcpiLibraryTable kEmptyTable{};
std::atomic<const AcpiLibraryTable*> currentTable{nullptr};

std::mutex& LoadMutex() {
  static std::mutex m;
  return m;
}

constexpr uint32_t kMcfgSignature = 0x4746434D;  // "MCFG"
constexpr uint32_t kBiosArea = 0xF0000;
constexpr uint32_t kBiosAreaLength = 0x10000;
constexpr uint32_t kRootTableMapLength = 0x424;  // header and 256 entries
constexpr uint32_t kAcpiHeaderLength = 36;

std::atomic<uint32_t> cachedPciBase{0};
std::atomic<uint32_t> cachedRsdt{0};

std::mutex& McfgMutex() {
  static std::mutex m;
  return m;
}
std::vector<uint8_t>& McfgBuffer() {
  static std::vector<uint8_t> buffer(kMcfgBufferSize, 0);
  return buffer;
}

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

template <typename Fn>
bool Resolve(void* module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(GetLibrarySymbol(module, name));
  return out != nullptr;
}

}  // namespace

const AcpiLibraryTable& AcpiLibrary() {
  const AcpiLibraryTable* t = currentTable.load(std::memory_order_acquire);
  return t ? *t : kEmptyTable;
}

void SetAcpiLibraryForTesting(const AcpiLibraryTable* table) {
  currentTable.store(table, std::memory_order_release);
}

bool LoadAcpiLibrary() {
  std::lock_guard<std::mutex> lock(LoadMutex());
  std::filesystem::path folder = Paths::Current().programFolder;
  void* module = LoadLibraryFrom(folder, "kracpi.dll");
  OutputDebugText((folder / SharedLibraryFileName("kracpi.dll")).string());
  // Entry points resolved before a missing one stay set, as the table a
  // later call sees.
  auto table = std::make_unique<AcpiLibraryTable>();
  table->module = module;
  bool all = module && Resolve(module, "AcpiInit", table->AcpiInit) &&
             Resolve(module, "AcpiGetItem", table->AcpiGetItem) &&
             Resolve(module, "AcpiGetItemEx", table->AcpiGetItemEx) &&
             Resolve(module, "AcpiGetItemBuffer", table->AcpiGetItemBuffer) &&
             Resolve(module, "AcpiSetItem", table->AcpiSetItem) &&
             Resolve(module, "AcpiMbif", table->AcpiMbif) && Resolve(module, "AcpiGGrp", table->AcpiGGrp) &&
             Resolve(module, "AcpiCallMethod", table->AcpiCallMethod) &&
             Resolve(module, "AcpiFirstArg", table->AcpiFirstArg) &&
             Resolve(module, "AcpiGetArgCount", table->AcpiGetArgCount) &&
             Resolve(module, "AcpiNextArg", table->AcpiNextArg) &&
             Resolve(module, "AcpiGetArgType", table->AcpiGetArgType) &&
             Resolve(module, "AcpiGetArgData", table->AcpiGetArgData);
  // A table is published whenever the module loaded, even with entry points missing, so
  // AcpiLibrary can then return a partial table.
  if (module) {
    // Tables live until the process ends; the list keeps them reachable.
    static auto* loaded = new std::vector<std::unique_ptr<AcpiLibraryTable>>;
    // Earlier tables stay in the list, so references handed out by AcpiLibrary before a reload
    // remain valid.
    currentTable.store(loaded->emplace_back(std::move(table)).get(), std::memory_order_release);
  }
  if (!all) {
    ShowNotice("", "Can not load kracpi.dll");
    return false;
  }
  return true;
}

int32_t EnsureAcpiInit() {
  // AcpiInit runs on every call, not only the first; the library is loaded only when that entry
  // point is missing.
  if (auto init = AcpiLibrary().AcpiInit) return init();
  if (!LoadAcpiLibrary()) return 0;
  if (auto init = AcpiLibrary().AcpiInit) return init();
  return 0;
}

bool ReadBoardInfo(uint32_t* value) {
  const AcpiLibraryTable& lib = AcpiLibrary();
  if (!lib.AcpiMbif || !lib.AcpiGetArgCount || !lib.AcpiFirstArg || !lib.AcpiNextArg || !lib.AcpiGetArgData) {
    return true;
  }
  std::vector<uint8_t> buffer(kAcpiBufferSize, 0);
  uint32_t size = kAcpiBufferSize;
  lib.AcpiMbif(buffer.data(), &size);
  // The board value is the third argument of the AcpiMbif result and its first four bytes are
  // copied; with fewer than three arguments, *value is untouched.
  if (lib.AcpiGetArgCount(buffer.data()) >= 3) {
    AcpiArg arg = lib.AcpiFirstArg(buffer.data());
    arg = lib.AcpiNextArg(arg);
    arg = lib.AcpiNextArg(arg);
    if (const void* data = lib.AcpiGetArgData(arg); data && value) std::memcpy(value, data, 4);
  }
  return true;
}

std::optional<uint32_t> FindRsdp(const uint8_t* bios, uint32_t length) {
  if (!bios || length < 7) return std::nullopt;
  for (uint32_t offset = 0; offset <= length - 7; ++offset) {
    if (std::memcmp(bios + offset, "RSD PTR", 7) == 0) return offset;
  }
  return std::nullopt;
}

uint32_t FindMcfgAddress() {
  if (cachedRsdt.load() == 0) {
    PhysicalMapping bios = MapPhysical(kBiosArea, kBiosAreaLength);
    if (!bios) return 0;
    std::optional<uint32_t> at = FindRsdp(bios.bytes, bios.length);
    // The root table's address must lie inside the mapping too.
    if (at && *at + 20 <= bios.length) cachedRsdt.store(U32(bios.bytes + *at + 16));
    UnmapPhysical(bios);
    if (!at || cachedRsdt.load() == 0) return 0;
  }
  PhysicalMapping rsdt = MapPhysical(cachedRsdt.load(), kRootTableMapLength);
  if (!rsdt) return 0;
  uint32_t length = U32(rsdt.bytes + 4);
  // Each entry is a 4-byte address after the 36-byte header: a table length of 68 gives (68 - 36)
  // / 4 = 8 entries.
  uint32_t entries = length > kAcpiHeaderLength ? (length - kAcpiHeaderLength) / 4 : 0;
  // The cap keeps reads inside the 0x424-byte mapping, which is 36 bytes of header plus 256
  // four-byte entries.
  if (entries > 256) entries = 256;
  uint32_t result = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t address = U32(rsdt.bytes + kAcpiHeaderLength + 4 * i);
    PhysicalMapping header = MapPhysical(address, kAcpiHeaderLength);
    // A header that cannot be mapped ends the walk, so a later MCFG is not seen and 0 is returned.
    if (!header) break;
    uint32_t signature = U32(header.bytes);
    UnmapPhysical(header);
    if (signature == kMcfgSignature) {
      result = address;
      break;
    }
  }
  UnmapPhysical(rsdt);
  return result;
}

bool ReadMcfgTable(uint8_t* buffer) {
  if (FirmwareTableProviderPresent(kFirmwareProviderAcpi)) {
    // The caller's buffer must hold 0xFFFF bytes, the most either path writes.
    GetSystemFirmwareTable(kFirmwareProviderAcpi, kMcfgSignature, buffer, 0xFFFF);
    return true;
  }
  uint32_t address = FindMcfgAddress();
  if (address == 0) return false;
  PhysicalMapping table = MapPhysical(address, 0xFFFF);
  if (!table) return false;
  uint32_t length = U32(table.bytes + 4);
  if (length > 0xFFFF) length = 0xFFFF;
  std::memcpy(buffer, table.bytes, length);
  UnmapPhysical(table);
  return true;
}

uint32_t GetPciConfigBase() {
  uint32_t base = cachedPciBase.load();
  if (base != 0) return base;
  std::lock_guard<std::mutex> lock(McfgMutex());
  // Offset 44 is the base address field of the first MCFG allocation entry, after the 36-byte
  // header and 8 reserved bytes; four bytes are read from it.
  if (ReadMcfgTable(McfgBuffer().data())) base = U32(McfgBuffer().data() + 44);
  // A failed read stores 0, which the fast path treats as not cached, so the next call tries
  // again.
  cachedPciBase.store(base);
  return base;
}

void ResetAcpiCachesForTesting() {
  cachedPciBase.store(0);
  cachedRsdt.store(0);
  std::lock_guard<std::mutex> lock(McfgMutex());
  std::fill(McfgBuffer().begin(), McfgBuffer().end(), 0);
}

}  // namespace lw::hw
