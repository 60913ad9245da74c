// In-process stand-ins for the driver library, the ACPI library and the
// processor identification, so the readers can be driven with exact bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../../board/kracpi/arg_list.h"
#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "hardware/board_description.h"
#include "hardware/cpu_data.h"
#include "hardware/driver_io.h"
#include "platform/cpuid.h"
#include "platform/firmware_tables.h"
#include "platform/notices.h"

namespace lw::hw::testing {

// ---- driver library ----

struct FakeMachine {
  // Readable MSR values keyed by index. A read of an index absent here leaves the caller's value
  // as it was, yet still reports success.
  std::map<uint32_t, uint64_t> msr;
  // Every MSR write in call order, repeats included, so a test can check the sequence and not just
  // the final value kept in msr.
  std::vector<std::pair<uint32_t, uint64_t>> msrWrites;
  // Last value written to port 0xCF8. FakeInPort uses it as the key into pciByAddress, so a read
  // only finds data after the matching address write.
  uint32_t configAddress = 0;
  std::map<uint32_t, uint32_t> pciByAddress;  // 0xCF8 value -> 0xCFC value
  // Regions that FakeMap copies from. Mapped bytes that fall outside every region read back as
  // zero.
  std::vector<board::MemoryRegion> memory;
  int openCalls = 0;
  // Raised by FakeMap and lowered by FakeUnmap, so a test can check it is back at zero to show
  // every mapping was released.
  int liveMappings = 0;
};

// A single function-local instance shared by all fake entry points. FakeDriverScope resets it by
// assignment, so references to it stay valid across tests.
inline FakeMachine& Machine() {
  static FakeMachine m;
  return m;
}

extern "C" {
// Always succeeds. openCalls lets a test see how often the driver was opened.
inline uint32_t FakeOpen(uint32_t) {
  ++Machine().openCalls;
  return 1;
}
inline uint32_t FakeReadMsr(uint32_t index, uint64_t* value) {
  auto it = Machine().msr.find(index);
  if (it != Machine().msr.end()) *value = it->second;
  // Returns 1 even when the index is unknown, so callers cannot tell a missing MSR from a read.
  return 1;
}
inline uint32_t FakeWriteMsr(uint32_t index, uint64_t* value) {
  Machine().msr[index] = *value;
  Machine().msrWrites.emplace_back(index, *value);
  return 1;
}
// Only the address port is recorded. Writes to any other port are dropped but still reported as
// done.
inline uint32_t FakeOutPort(uint32_t port, uint32_t value) {
  if (port == 0xCF8) Machine().configAddress = value;
  return 1;
}
inline uint32_t FakeInPort(uint32_t port) {
  // Any port other than 0xCFC, or a config address with no entry, reads as all ones.
  if (port != 0xCFC) return 0xFFFFFFFF;
  auto it = Machine().pciByAddress.find(Machine().configAddress);
  return it == Machine().pciByAddress.end() ? 0xFFFFFFFF : it->second;
}
// Builds a zero-filled private copy of [physical, physical+length) and lays each overlapping
// region onto it, working in 64 bits so an address near 4 GiB plus length does not wrap. Example:
// a 0x10-byte region at 0x1000, mapped at 0x1008 for 0x10 bytes, gives from=0x1008 and to=0x1010,
// so 8 bytes are copied from region offset 8 to buffer offset 0 and the rest stays zero. Writes
// through the copy never reach memory.
inline void* FakeMap(uint32_t physical, uint32_t length, void** handle, uint64_t* token) {
  uint64_t begin = physical, end = uint64_t{physical} + length;
  bool any = false;
  for (const auto& r : Machine().memory) any = any || (r.address < end && r.address + r.bytes.size() > begin);
  // Fails with null when no region overlaps or the length is zero, and no mapping is counted in
  // that case.
  if (!any || length == 0) return nullptr;
  // The trailing () value-initialises the buffer, which is what makes uncovered bytes zero.
  auto* bytes = new uint8_t[length]();
  for (const auto& r : Machine().memory) {
    uint64_t from = std::max<uint64_t>(begin, r.address);
    uint64_t to = std::min<uint64_t>(end, r.address + r.bytes.size());
    if (from < to) std::memcpy(bytes + (from - begin), r.bytes.data() + (from - r.address), to - from);
  }
  *handle = bytes;
  *token = length;
  ++Machine().liveMappings;
  return bytes;
}
// Frees the buffer that FakeMap returned as the handle. The other two arguments are ignored.
inline uint32_t FakeUnmap(void* handle, void*, uint64_t) {
  delete[] static_cast<uint8_t*>(handle);
  --Machine().liveMappings;
  return 1;
}
inline void* FakeMapMem(uint32_t physical, uint32_t length) {
  // Kept for the rest of the process, as callers never end these.
  static std::vector<std::unique_ptr<uint8_t[]>> kept;
  void* handle = nullptr;
  uint64_t token = 0;
  void* p = FakeMap(physical, length, &handle, &token);
  if (p) {
    kept.emplace_back(static_cast<uint8_t*>(handle));
    // These mappings are never unmapped, so they are taken back out of liveMappings and do not
    // look like leaks.
    --Machine().liveMappings;
  }
  return p;
}
}

inline const DriverIoTable& FakeDriverTable() {
  static DriverIoTable t = [] {
    DriverIoTable d;
    d.module = &d;
    d.KRIO_Open = FakeOpen;
    d.KRIO_ReadMSR = FakeReadMsr;
    d.KRIO_WriteMSR = FakeWriteMsr;
    d.KRIO_OutPortD = FakeOutPort;
    d.KRIO_InPortD = FakeInPort;
    d.MapPhysToLin = FakeMap;
    d.UnmapPhysicalMemory = FakeUnmap;
    d.KRIO_MapMem = FakeMapMem;
    return d;
  }();
  return t;
}

// Installs the fake driver and a clean machine for one test.
struct FakeDriverScope {
  // The firmware root is pointed away first and the machine is cleared, then the fake table is
  // installed. After that the ACPI and CPU caches are emptied so values read in an earlier test
  // are not reused. The destructor removes the fake and empties the caches again.
  FakeDriverScope() {
    // Tables come from the fake memory only, never from the test machine.
    SetFirmwareRoot("none");
    Machine() = FakeMachine{};
    SetDriverIoForTesting(&FakeDriverTable());
    ResetAcpiCachesForTesting();
    ResetCpuCachesForTesting();
  }
  ~FakeDriverScope() {
    SetDriverIoForTesting(nullptr);
    ResetAcpiCachesForTesting();
    ResetCpuCachesForTesting();
  }
};

// ---- processor identification ----

struct FakeCpuScope {
  explicit FakeCpuScope(std::map<uint32_t, CpuIdRegisters> leaves) {
    // The lambda captures the map by copy, so it outlives the constructor argument. The subleaf is
    // ignored, and an unlisted leaf yields zero-initialised registers.
    SetCpuIdSource([leaves](uint32_t leaf, uint32_t) {
      auto it = leaves.find(leaf);
      return it == leaves.end() ? CpuIdRegisters{} : it->second;
    });
  }
  ~FakeCpuScope() { SetCpuIdSource(nullptr); }
};

inline std::map<uint32_t, CpuIdRegisters> IntelLeaves(uint32_t signature) {
  // Leaf 0 holds 0xD in its first register plus three vendor words. Leaf 1 carries the given
  // signature in its first register.
  return {{0, {0xD, 0x756E6547, 0x6C65746E, 0x49656E69}}, {1, {signature, 0, 0, 0}}};
}
// Only leaves 0, 0x80000001 and 0x80000007 exist, so a reader of leaf 1 gets all zeros. leaf7Edx
// goes in the last register of 0x80000007.
inline std::map<uint32_t, CpuIdRegisters> AmdLeaves(uint32_t extendedSignature, uint32_t leaf7Edx = 0) {
  return {{0, {0xD, 0x68747541, 0x444D4163, 0x69746E65}},
          {0x80000001, {extendedSignature, 0, 0, 0}},
          {0x80000007, {0, 0, 0, leaf7Edx}}};
}

// ---- ACPI library ----

struct FakeFirmware {
  // The value FakeAcpiInit returns. A test sets anything other than 1 to drive the init path's
  // other outcomes.
  int32_t init = 1;
  // Makes every FakeAcpiGGrp call fail, while each call is still counted in ggrpCalls.
  bool groupsFail = false;
  std::vector<uint32_t> boardInfo;
  // A package's position within its group's vector becomes the low 16 bits of its method id.
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> groups;  // group -> item packages
  // FakeAcpiGetItem fails for a header with no entry. FakeAcpiSetItem adds the entry or overwrites
  // it.
  std::map<uint32_t, uint32_t> indexes;                          // header -> current index
  int ggrpCalls = 0;
};

inline FakeFirmware& Firmware() {
  static FakeFirmware f;
  return f;
}

extern "C" {
inline int32_t FakeAcpiInit() { return Firmware().init; }
inline int32_t FakeAcpiGetItem(uint32_t header, uint32_t* index) {
  auto it = Firmware().indexes.find(header);
  if (it == Firmware().indexes.end()) return 0;
  *index = it->second;
  return 1;
}
inline int32_t FakeAcpiSetItem(uint32_t header, uint32_t value, uint32_t) {
  Firmware().indexes[header] = value;
  return 1;
}
inline int32_t Deliver(const std::vector<uint8_t>& p, void* buffer, uint32_t* size) {
  // A package larger than the buffer fails without copying and leaves *size unchanged. For
  // example, 40 bytes into a 32-byte buffer returns 0 with *size still 32. Otherwise *size is set
  // to the bytes actually written.
  if (p.size() > *size) return 0;
  std::memcpy(buffer, p.data(), p.size());
  *size = static_cast<uint32_t>(p.size());
  return 1;
}
inline int32_t FakeAcpiMbif(void* buffer, uint32_t* size) {
  kracpi::ArgListBuilder b;
  // Board info is sent as an argument list of plain integers, in vector order.
  for (uint32_t v : Firmware().boardInfo) b.AddInteger(v);
  return Deliver(b.Finish(), buffer, size);
}
inline int32_t FakeAcpiGGrp(uint32_t group, void* buffer, uint32_t* size) {
  ++Firmware().ggrpCalls;
  auto it = Firmware().groups.find(group);
  if (Firmware().groupsFail || it == Firmware().groups.end()) return 0;
  kracpi::ArgListBuilder b;
  // Each method handle is the number (group << 16) | i, so group 3 item 2 becomes 0x30002, which
  // FakeAcpiCallMethod splits apart again. Group numbers above 0xFFFF lose their high bits in the
  // shift.
  for (uint32_t i = 0; i < it->second.size(); ++i) b.AddMethod((group << 16) | i);
  return Deliver(b.Finish(), buffer, size);
}
inline int32_t FakeAcpiCallMethod(void* method, void* buffer, uint32_t* size) {
  // Reads back the id written by AddMethod. An unknown group, or an index past the group's end,
  // fails.
  uint32_t id = kracpi::ReadU32(method);
  auto it = Firmware().groups.find(id >> 16);
  if (it == Firmware().groups.end() || (id & 0xFFFF) >= it->second.size()) return 0;
  return Deliver(it->second[id & 0xFFFF], buffer, size);
}
// The argument walkers forward to kracpi, so ArgListBuilder output is read with the same layout it
// was written in.
inline void* FakeFirstArg(void* b) { return kracpi::FirstArg(b); }
inline uint32_t FakeArgCount(void* b) { return kracpi::ArgCount(b); }
inline void* FakeNextArg(void* a) { return kracpi::NextArg(a); }
inline void* FakeArgData(void* a) { return kracpi::ArgData(a); }
inline uint32_t FakeArgType(void* a) { return kracpi::ArgType(a); }
}

inline const AcpiLibraryTable& FakeAcpiTable() {
  static AcpiLibraryTable t = [] {
    AcpiLibraryTable a;
    a.module = &a;
    a.AcpiInit = FakeAcpiInit;
    a.AcpiGetItem = FakeAcpiGetItem;
    a.AcpiSetItem = FakeAcpiSetItem;
    a.AcpiMbif = FakeAcpiMbif;
    a.AcpiGGrp = FakeAcpiGGrp;
    a.AcpiCallMethod = FakeAcpiCallMethod;
    a.AcpiFirstArg = FakeFirstArg;
    a.AcpiGetArgCount = FakeArgCount;
    a.AcpiNextArg = FakeNextArg;
    a.AcpiGetArgData = FakeArgData;
    a.AcpiGetArgType = FakeArgType;
    return a;
  }();
  return t;
}

struct FakeAcpiScope {
  FakeAcpiScope() {
    // A fresh firmware state, then the fake library is installed and the BIOS caches are emptied;
    // the destructor undoes both.
    Firmware() = FakeFirmware{};
    SetAcpiLibraryForTesting(&FakeAcpiTable());
    ResetBiosCachesForTesting();
  }
  ~FakeAcpiScope() {
    SetAcpiLibraryForTesting(nullptr);
    ResetBiosCachesForTesting();
  }
};

// A number or composite item's package.
inline std::vector<uint8_t> NumberPackage(uint32_t header, const std::string& name, uint32_t base,
                                          uint32_t step, uint32_t count,
                                          const std::vector<std::string>& extras = {}) {
  // Order: header, name, 0, 0x55, base, step, count. The extra strings follow only when there are
  // any, and they are preceded by their count.
  kracpi::ArgListBuilder b;
  b.AddInteger(header);
  b.AddString(name);
  b.AddInteger(0);
  b.AddInteger(0x55);
  b.AddInteger(base);
  b.AddInteger(step);
  b.AddInteger(count);
  if (!extras.empty()) {
    b.AddInteger(static_cast<uint32_t>(extras.size()));
    for (const auto& e : extras) b.AddString(e);
  }
  return b.Finish();
}

inline std::vector<uint8_t> ChoicePackage(uint32_t header, const std::string& name,
                                          const std::vector<std::string>& choices) {
  // Order: header, name, 0, 0, then the choice count and each choice string in turn.
  kracpi::ArgListBuilder b;
  b.AddInteger(header);
  b.AddString(name);
  b.AddInteger(0);
  b.AddInteger(0);
  b.AddInteger(static_cast<uint32_t>(choices.size()));
  for (const auto& c : choices) b.AddString(c);
  return b.Finish();
}

inline std::vector<uint8_t> SwitchPackage(uint32_t header, const std::string& name) {
  // Order: header, name and two zero integers, with nothing after them.
  kracpi::ArgListBuilder b;
  b.AddInteger(header);
  b.AddString(name);
  b.AddInteger(0);
  b.AddInteger(0);
  return b.Finish();
}

// ---- notices ----

struct NoticeCapture {
  NoticeCapture() {
    // The sink may be called from other threads, so every push happens under the mutex that Take
    // also holds.
    SetNoticeSink([this](const Notice& n) {
      std::lock_guard<std::mutex> lock(mutex);
      notices.push_back(n);
    });
  }
  // The sink is removed before the mutex and vector it writes to are destroyed.
  ~NoticeCapture() { SetNoticeSink(nullptr); }
  std::vector<Notice> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Hands back everything captured so far and leaves the list empty, so the next Take sees only
    // newer notices.
    return std::exchange(notices, {});
  }
  std::mutex mutex;
  std::vector<Notice> notices;
};

}  // namespace lw::hw::testing
