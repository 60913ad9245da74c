// Random firmware memory through the RSDP scan, the root-table walk and the
// MCFG copy, and random setup-item description packages through the item
// parsers and conversions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../unit/hardware/hardware_fakes.h"
#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "hardware/driver_io.h"
#include "platform/firmware_tables.h"
#include "platform/notices.h"

namespace {

// The bytes of the current run, which MapInput reads; they are set before the ACPI calls and reset
// after them.
const uint8_t* input = nullptr;
size_t inputSize = 0;

// Every physical address maps to the input, repeated; copies are exact-size.
extern "C" void* MapInput(uint32_t physical, uint32_t length, void** handle, uint64_t* token) {
  // An empty input, a zero length or more than 1 MiB (1u << 20 = 1048576 bytes) gives null, so the
  // caller sees a failed mapping instead of a huge allocation.
  if (inputSize == 0 || length == 0 || length > (1u << 20)) return nullptr;
  auto* bytes = new uint8_t[length];
  // Addresses wrap around the input, widened to 64 bits so physical + i cannot overflow; with 10
  // input bytes, physical 0x12 and length 3 copy bytes 8, 9 and 0.
  for (uint32_t i = 0; i < length; ++i) bytes[i] = input[(uint64_t{physical} + i) % inputSize];
  *handle = bytes;
  *token = length;
  // The handle is the same heap buffer, which UnmapInput frees; the token records the length.
  return bytes;
}
extern "C" uint32_t UnmapInput(void* handle, void*, uint64_t) {
  // Frees the buffer MapInput returned as the handle, ignores the other two arguments and reports
  // success with 1.
  delete[] static_cast<uint8_t*>(handle);
  return 1;
}

// Reads the input front to back and never past left; once it is used up, Byte returns 0.
struct Cursor {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    // Little-endian: bytes 01 02 03 04 give 0x04030201, and bytes missing at the end count as 0.
    for (int i = 0; i < 4; ++i) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
};

// A well-formed package whose element kinds, integers and strings come from
// the input, so the parsers see every count and code combination.
std::vector<uint8_t> Package(Cursor& c) {
  kracpi::ArgListBuilder b;
  // Element counts run from 0 to 23; the first element is always an integer, so a count of 0 or 1
  // both give one integer.
  uint8_t elements = c.Byte() % 24;
  b.AddInteger(c.U32());
  // Stops early when the cursor is empty, so a short input gives a short package.
  for (uint8_t i = 1; i < elements && c.left; ++i) {
    if (c.Byte() & 1) {
      std::string s;
      // Up to 11 characters; OR-ing with 1 makes every byte odd and never zero, so no string holds
      // an embedded NUL.
      for (uint8_t n = c.Byte() % 12; n > 0; --n) s.push_back(static_cast<char>(c.Byte() | 1));
      b.AddString(s);
    } else {
      b.AddInteger(c.U32());
    }
  }
  return b.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs on the first call only: it silences notices, sets the firmware root, installs a driver
  // I/O table whose map and unmap are MapInput and UnmapInput, and installs the fake ACPI library.
  static const bool once = [] {
    lw::SetNoticeSink([](const lw::Notice&) {});
    lw::SetFirmwareRoot("none");
    // Static, because its address stays installed after the setup lambda returns.
    static lw::hw::DriverIoTable table;
    table.module = &table;
    table.MapPhysToLin = MapInput;
    table.UnmapPhysicalMemory = UnmapInput;
    lw::hw::SetDriverIoForTesting(&table);
    lw::hw::SetAcpiLibraryForTesting(&lw::hw::testing::FakeAcpiTable());
    return true;
  }();
  (void)once;
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so a sanitizer catches reads past the end; MapInput reads it through
  // input.
  std::vector<uint8_t> copy(data, data + size);
  input = copy.data();
  inputSize = copy.size();

  // Clears the caches so the RSDP scan and the PCI base lookup work from this run's bytes, not
  // from an earlier run's results.
  lw::hw::ResetAcpiCachesForTesting();
  (void)lw::hw::FindRsdp(copy.data(), static_cast<uint32_t>(copy.size()));
  (void)lw::hw::GetPciConfigBase();

  Cursor c{copy.data(), copy.size()};
  // Four items at most, fewer when the cursor runs out.
  for (int items = 0; items < 4 && c.left; ++items) {
    std::vector<uint8_t> package = Package(c);
    auto item = lw::hw::CreateBiosItem(package.data(), static_cast<uint32_t>(package.size()));
    (void)item->GetName();
    (void)item->GetElement3Value();
    uint32_t count = item->GetIndexCount();
    // Goes two indexes past the reported count to reach the out-of-range handling, and stops at 64
    // whatever the count.
    for (uint32_t index = 0; index < count + 2 && index < 64; ++index) {
      (void)item->IndexToString(index);
      (void)item->IndexToValue(index);
      int32_t num = 0, den = 0;
      item->IndexToRational(index, &num, &den);
    }
  }
  // With inputSize at 0, any later MapInput call returns null.
  input = nullptr;
  inputSize = 0;
  return 0;
}
