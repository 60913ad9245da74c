// The ACPI access library: board information, setup-item groups and their
// description packages, read from the "acpi" section of the board file that
// LOOKWATCH_BOARD_FILE names. Without a board file there is no firmware
// access: AcpiInit gives 0 and every call fails.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arg_list.h"
#include "hardware/board_description.h"

namespace {

struct State {
  std::mutex mutex;
  std::string loadedPath;
  std::optional<lw::board::BoardDescription> board;
};

State& Shared() {
  static auto* state = new State;
  return *state;
}

// Reads the board when first asked, and again when the variable names a
// different file; item indexes written since stay until then.
void Refresh(State& s) {
  std::string path = lw::board::BoardFilePath();
  // Nothing is reloaded when the path is unchanged and either a board is loaded or no path is set.
  // A path that failed to load leaves board empty, so it is tried again on every call.
  if (path == s.loadedPath && (s.board || path.empty())) return;
  s.loadedPath = path;
  // The old board is dropped first, so a failed load leaves no board at all rather than the
  // previous one.
  s.board.reset();
  if (path.empty()) return;
  std::string error;
  s.board = lw::board::LoadBoardDescription(path, &error);
  if (!s.board) std::fprintf(stderr, "kracpi: board file %s: %s\n", path.c_str(), error.c_str());
}

lw::board::AcpiInfo* Acpi(State& s) {
  Refresh(s);
  // A board without an acpi section counts as no firmware access, the same as having no board
  // file.
  if (!s.board || !s.board->acpi.present) return nullptr;
  return &s.board->acpi;
}

// An exact header match returns at once. Otherwise the first item, in group order, whose header
// agrees outside bits 16 to 23 is used. For example, header 0x01230004 finds an item with header
// 0x01450004 when no item has 0x01230004 exactly.
lw::board::SetupItem* FindItem(lw::board::AcpiInfo& acpi, uint32_t header) {
  lw::board::SetupItem* byKey = nullptr;
  for (auto& [group, items] : acpi.groups) {
    for (auto& item : items) {
      if (item.header == header) return &item;
      if (!byKey && (item.header & 0xFF00FFFF) == (header & 0xFF00FFFF)) byKey = &item;
    }
  }
  return byKey;
}

// The exclusive upper bound for an item's index is chosen by bits 16 to 19 of its header. A value
// of 7 allows indexes 0 and 1, and 8 allows one index per choice. Anything else allows count plus
// extras, so count 5 with 2 extras accepts 0 to 6.
uint32_t IndexLimit(const lw::board::SetupItem& item) {
  switch ((item.header >> 16) & 0xF) {
    case 7:
      return 2;
    case 8:
      return static_cast<uint32_t>(item.choices.size());
    default:
      return item.count + static_cast<uint32_t>(item.extras.size());
  }
}

// The element order is fixed: header, name, two integers, then the shape that bits 16 to 19
// select. The extras count and strings are added only when extras exist, so a reader tells the two
// forms apart by ArgCount.
std::vector<uint8_t> ItemPackage(const lw::board::SetupItem& item) {
  kracpi::ArgListBuilder b;
  b.AddInteger(item.header);
  b.AddString(item.name);
  b.AddInteger(item.element2);
  b.AddInteger(item.element3);
  switch ((item.header >> 16) & 0xF) {
    case 7:
      break;
    case 8:
      b.AddInteger(static_cast<uint32_t>(item.choices.size()));
      for (const auto& c : item.choices) b.AddString(c);
      break;
    default:
      b.AddInteger(item.base);
      b.AddInteger(item.step);
      b.AddInteger(item.count);
      if (!item.extras.empty()) {
        b.AddInteger(static_cast<uint32_t>(item.extras.size()));
        for (const auto& e : item.extras) b.AddString(e);
      }
      break;
  }
  return b.Finish();
}

// Copies a package into the caller's buffer; fails (with the needed size)
// when it does not fit.
int32_t Deliver(const std::vector<uint8_t>& package, void* buffer, uint32_t* size) {
  // A null buffer or size fails without reporting the needed size.
  if (!buffer || !size) return 0;
  if (package.size() > *size) {
    *size = static_cast<uint32_t>(package.size());
    return 0;
  }
  std::memcpy(buffer, package.data(), package.size());
  *size = static_cast<uint32_t>(package.size());
  return 1;
}

// The group goes in the high 16 bits and the item's position in the low 16. Group 3, position 5
// gives 0x00030005, which AcpiCallMethod splits apart again.
constexpr uint32_t MethodId(uint32_t group, uint32_t position) { return (group << 16) | position; }

}  // namespace

#define KRACPI_EXPORT extern "C" __attribute__((visibility("default")))

KRACPI_EXPORT int32_t AcpiInit() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  return acpi ? acpi->init : 0;
}

KRACPI_EXPORT int32_t AcpiGetItem(uint32_t header, uint32_t* index) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  if (!acpi || !index) return 0;
  auto* item = FindItem(*acpi, header);
  if (!item) return 0;
  *index = item->index;
  return 1;
}

KRACPI_EXPORT int32_t AcpiGetItemEx(uint32_t header, uint32_t* index, uint32_t) {
  return AcpiGetItem(header, index);
}

KRACPI_EXPORT int32_t AcpiGetItemBuffer(uint32_t header, void* buffer, uint32_t* size) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  if (!acpi) return 0;
  auto* item = FindItem(*acpi, header);
  return item ? Deliver(ItemPackage(*item), buffer, size) : 0;
}

// Values at or above IndexLimit are refused and leave the index unchanged. The third argument is
// ignored. The new index lives only in the loaded board, so switching to a different board file
// discards it.
KRACPI_EXPORT int32_t AcpiSetItem(uint32_t header, uint32_t value, uint32_t) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  if (!acpi) return 0;
  auto* item = FindItem(*acpi, header);
  if (!item || value >= IndexLimit(*item)) return 0;
  item->index = value;
  return 1;
}

KRACPI_EXPORT int32_t AcpiMbif(void* buffer, uint32_t* size) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  if (!acpi) return 0;
  kracpi::ArgListBuilder b;
  for (uint32_t v : acpi->boardInfo) b.AddInteger(v);
  return Deliver(b.Finish(), buffer, size);
}

KRACPI_EXPORT int32_t AcpiGGrp(uint32_t group, void* buffer, uint32_t* size) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  if (!acpi) return 0;
  auto it = acpi->groups.find(group);
  if (it == acpi->groups.end()) return 0;
  kracpi::ArgListBuilder b;
  // Each element is a method reference, not an item package. Passing it to AcpiCallMethod returns
  // that item's description.
  for (uint32_t i = 0; i < it->second.size(); ++i) b.AddMethod(MethodId(group, i));
  return Deliver(b.Finish(), buffer, size);
}

KRACPI_EXPORT int32_t AcpiCallMethod(void* method, void* buffer, uint32_t* size) {
  if (!method) return 0;
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* acpi = Acpi(s);
  if (!acpi) return 0;
  // method should point at a method element's data, as returned by AcpiGetArgData, so its first
  // four bytes are the id that AcpiGGrp wrote.
  uint32_t id = kracpi::ReadU32(method);
  auto it = acpi->groups.find(id >> 16);
  if (it == acpi->groups.end() || (id & 0xFFFF) >= it->second.size()) return 0;
  return Deliver(ItemPackage(it->second[id & 0xFFFF]), buffer, size);
}

// These walk a buffer filled by the calls above; they take no lock and read only the caller's
// memory.
KRACPI_EXPORT void* AcpiFirstArg(void* buffer) { return kracpi::FirstArg(buffer); }
KRACPI_EXPORT uint32_t AcpiGetArgCount(void* buffer) { return kracpi::ArgCount(buffer); }
KRACPI_EXPORT void* AcpiNextArg(void* arg) { return kracpi::NextArg(arg); }
KRACPI_EXPORT uint32_t AcpiGetArgType(void* arg) { return kracpi::ArgType(arg); }
#ifndef KRACPI_WITHOUT_ARG_DATA
KRACPI_EXPORT void* AcpiGetArgData(void* arg) { return kracpi::ArgData(arg); }
#endif
