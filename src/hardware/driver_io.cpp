/*
 * Loads the driver library once and publishes a table of its entry points through an atomic
 * pointer, which every helper reads through DriverIo. Before a load, or after a test resets it,
 * DriverIo yields an empty table, so each helper checks its entry and falls back to 0, null or
 * doing nothing. The identification helpers first choose, once per process, whether processor
 * leaves come from a simulated board description or from the real processor.
 */
#include "hardware/driver_io.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "hardware/board_description.h"
#include "platform/cpuid.h"
#include "platform/library_loader.h"
#include "platform/paths.h"
#include "platform/tsc.h"

namespace lw::hw {
namespace {

const DriverIoTable kEmptyTable{};
// Null until a load succeeds; acquire loads pair with the release store, so a thread that sees the
// pointer also sees every resolved entry.
std::atomic<const DriverIoTable*> currentTable{nullptr};

std::mutex& LoadMutex() {
  static std::mutex m;
  return m;
}

template <typename Fn>
void Resolve(void* module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(GetLibrarySymbol(module, name));
}

}  // namespace

void LoadDriverIo() {
  if (currentTable.load(std::memory_order_acquire)) return;
  // Two threads may reach the first load together: only one loads and
  // opens the driver, the other waits for the published table.
  std::lock_guard<std::mutex> lock(LoadMutex());
  if (currentTable.load(std::memory_order_acquire)) return;
  void* module = LoadLibraryFrom(Paths::Current().systemFolder, "KrIO.dll");
  // A failed load publishes nothing, so the next call tries again.
  if (!module) return;
  // Tables live until the process ends; the list keeps them reachable even
  // when a test swaps in another one.
  static auto* loaded = new std::vector<std::unique_ptr<DriverIoTable>>;
  auto* table = loaded->emplace_back(std::make_unique<DriverIoTable>()).get();
  table->module = module;
  Resolve(module, "KRIO_Open", table->KRIO_Open);
  Resolve(module, "KRIO_ReadMSR", table->KRIO_ReadMSR);
  Resolve(module, "KRIO_WriteMSR", table->KRIO_WriteMSR);
  Resolve(module, "KRIO_OutPortD", table->KRIO_OutPortD);
  Resolve(module, "KRIO_InPortD", table->KRIO_InPortD);
  Resolve(module, "MapPhysToLin", table->MapPhysToLin);
  Resolve(module, "UnmapPhysicalMemory", table->UnmapPhysicalMemory);
  Resolve(module, "KRIO_MapMem", table->KRIO_MapMem);
  Resolve(module, "KRIO_UnmapMem", table->KRIO_UnmapMem);
  // The driver is opened before the table is published, so no helper reaches it unopened.
  if (table->KRIO_Open) table->KRIO_Open(0);
  currentTable.store(table, std::memory_order_release);
}

const DriverIoTable& DriverIo() {
  const DriverIoTable* table = currentTable.load(std::memory_order_acquire);
  return table ? *table : kEmptyTable;
}

void SetDriverIoForTesting(const DriverIoTable* table) {
  // Stored without the lock; nullptr makes DriverIo give the empty table again.
  currentTable.store(table, std::memory_order_release);
}

uint64_t ReadMsr(uint32_t index) {
  uint64_t value = 0;
  // The export's own result is not looked at; value stays 0 when the export is absent.
  if (auto fn = DriverIo().KRIO_ReadMSR) fn(index, &value);
  return value;
}

void WriteMsr(uint32_t index, uint64_t value) {
  // The export takes a pointer, so the value is passed through the local copy.
  if (auto fn = DriverIo().KRIO_WriteMSR) fn(index, &value);
}

void OutPortD(uint32_t port, uint32_t value) {
  if (auto fn = DriverIo().KRIO_OutPortD) fn(port, value);
}

uint32_t InPortD(uint32_t port) {
  if (auto fn = DriverIo().KRIO_InPortD) return fn(port);
  return 0;
}

PhysicalMapping MapPhysical(uint32_t physical, uint32_t length) {
  PhysicalMapping m;
  const DriverIoTable& io = DriverIo();
  if (!io.MapPhysToLin) return m;
  void* mapped = io.MapPhysToLin(physical, length, &m.handle, &m.token);
  // A fresh empty mapping drops any handle or token the failed call wrote.
  if (!mapped) return PhysicalMapping{};
  m.bytes = static_cast<const uint8_t*>(mapped);
  m.length = length;
  return m;
}

void UnmapPhysical(PhysicalMapping& mapping) {
  if (!mapping.bytes) return;
  if (auto fn = DriverIo().UnmapPhysicalMemory)
    fn(mapping.handle, const_cast<uint8_t*>(mapping.bytes), mapping.token);
  // Reset to empty, so a second call on the same mapping does nothing.
  mapping = PhysicalMapping{};
}

const uint8_t* MapMemoryForever(uint32_t physical, uint32_t length) {
  // Nothing records these mappings, so they are never handed back.
  if (auto fn = DriverIo().KRIO_MapMem) return static_cast<const uint8_t*>(fn(physical, length));
  return nullptr;
}

namespace {

// With a simulated board that lists processor leaves, those are what the
// server sees, unless a test installed its own source first; its
// time-stamp counter runs at the board's rate so clocks come out as the
// board's registers say.
void ChooseCpuIdSourceOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A source a test installed first is left in place.
    if (HasCpuIdSource()) return;
    std::string path = board::BoardFilePath();
    if (path.empty()) return;
    std::string error;
    auto board = board::LoadBoardDescription(path, &error);
    if (!board) return;
    // Widened before multiplying: 5000 MHz gives 5,000,000,000 Hz, beyond 32 bits. The rate is set
    // even when the board lists no leaves.
    if (board->tscMHz != 0) SetSimulatedTimeStampRate(uint64_t{board->tscMHz} * 1000000u);
    if (board->cpuid.empty()) return;
    // The lambda owns its copy of the leaves, so it keeps working after the loaded board is gone.
    auto leaves = std::make_shared<std::vector<board::CpuIdLeaf>>(board->cpuid);
    SetCpuIdSource([leaves](uint32_t leaf, uint32_t subleaf) {
      CpuIdRegisters r;
      for (const auto& l : *leaves) {
        if (l.leaf == leaf && l.subleaf == subleaf) return CpuIdRegisters{l.eax, l.ebx, l.ecx, l.edx};
      }
      // With no exact subleaf, the first entry of the same leaf answers; e.g. a board listing only
      // leaf 4 subleaf 0 answers leaf 4 subleaf 2 with that entry. Unknown leaves give all zeros.
      for (const auto& l : *leaves) {
        if (l.leaf == leaf) return CpuIdRegisters{l.eax, l.ebx, l.ecx, l.edx};
      }
      return r;
    });
  });
}

}  // namespace

bool CpuIdCount(uint32_t leaf, uint32_t subleaf, CpuIdResult* out) {
  if (!out) return false;
  ChooseCpuIdSourceOnce();
  CpuIdRegisters r = ExecuteCpuId(leaf, subleaf);
  *out = CpuIdResult{r.eax, r.ebx, r.ecx, r.edx};
  // Always true once out is given.
  return true;
}

bool CpuId(uint32_t leaf, CpuIdResult* out) { return CpuIdCount(leaf, 0, out); }

}  // namespace lw::hw
