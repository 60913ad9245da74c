/*
 * Walks the SMBIOS structure table and reads structure fields and strings from it. OpenWalk asks
 * the concrete reader's GetTable for the table, keeps its start and length, and points current at
 * the first structure. IsTableEnd, NextStructure, GetString and the byte getters then move and
 * read only within those bounds until ReleaseTable drops them. The API reader copies the table
 * into its own buffer, while the scan reader holds two mappings (the BIOS area and the table) that
 * ReleaseTable hands back through the unmap function. DriverMemoryMapper remembers each mapping's
 * hand-back values under the address it returned, and ReadBaseboardStrings runs one complete walk.
 */
#include "hardware/dmi_help.h"

#include <cstring>

#include "hardware/driver_io.h"
#include "platform/firmware_tables.h"
#include "platform/notices.h"

namespace gs {
namespace {
constexpr uint32_t kBiosArea = 0xF0000;
constexpr uint32_t kBiosScanLength = 0xFFFE;
// Bytes of the entry point that are read: the 32-bit table address at offset 24 ends at byte 28,
// inside this length.
constexpr uint32_t kEntryPointLength = 0x1F;
constexpr uint8_t kEndOfTable = 127;

// Reading through memcpy lets table bytes at any alignment be read without a misaligned access.
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
}  // namespace

DmiHelp::~DmiHelp() {
  tableStart = nullptr;
  current = nullptr;
}

// A failed open releases whatever GetTable may have left held, so nothing stays mapped or
// buffered.
bool DmiHelp::OpenWalk() {
  tableStart = GetTable(&tableLength);
  if (tableStart) {
    current = tableStart;
    return true;
  }
  current = nullptr;
  ReleaseTable();
  return false;
}

bool DmiHelp::IsTableEnd() const {
  if (!current || !tableStart) return true;
  if (current >= TableEnd()) return true;
  // A structure header (type, length, handle) must fit in what is left.
  if (TableEnd() - current < 4) return true;
  return current[0] == kEndOfTable;
}

void DmiHelp::NextStructure() {
  if (IsTableEnd()) return;
  const uint8_t* end = TableEnd();
  // current[1] is the formatted length; the string set starts right after the formatted area.
  const uint8_t* p = current + current[1];
  if (p >= end) {
    current = end;
    return;
  }
  // The string set ends with two NULs in a row (an empty set is just two).
  while (p + 1 < end && !(p[0] == 0 && p[1] == 0)) ++p;
  // Both NULs are skipped, and without a terminating pair the walk jumps to the end; e.g. length 8
  // with strings "A\0\0" puts the next structure 11 bytes on.
  current = (p + 1 < end) ? p + 2 : end;
}

std::string DmiHelp::GetString(uint32_t n) const {
  if (n == 0 || IsTableEnd()) return {};
  const uint8_t* end = TableEnd();
  const uint8_t* p = current + current[1];
  if (p >= end || *p == 0) return {};  // no strings at all
  // Strings are counted from 1; with strings "ABC" and "XY", n = 2 gives "XY", and n = 3 stops at
  // the closing NUL and gives "".
  for (uint32_t i = 1; p < end; ++i) {
    const uint8_t* start = p;
    while (p < end && *p != 0) ++p;
    // A string cut off by the table's end is returned up to that end.
    if (i == n) return std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    if (p >= end) break;
    ++p;                             // past this string's NUL
    if (p >= end || *p == 0) break;  // end of the set
  }
  return {};
}

uint8_t DmiHelp::CurrentType() const {
  return (current && tableStart && current < TableEnd()) ? *current : 0;
}

uint8_t DmiHelp::CurrentLength() const {
  if (!current || !tableStart || TableEnd() - current < 2) return 0;
  return current[1];
}

uint8_t DmiHelp::GetByte(uint32_t offset) const {
  if (!current || !tableStart || current >= TableEnd()) return 0;
  // Offsets at or past the formatted length fall in the string set, so they read as 0, which
  // GetString treats as no string.
  if (offset >= CurrentLength()) return 0;
  if (offset >= static_cast<uint32_t>(TableEnd() - current)) return 0;
  return current[offset];
}

DmiHelpByAPI::~DmiHelpByAPI() { ReleaseTable(); }

const uint8_t* TableInRawSmbios(const uint8_t* raw, uint32_t size, uint32_t* length) {
  if (!raw || size < 8) return nullptr;
  uint32_t declared = U32(raw + 4);
  // Never walk beyond the bytes that actually came back.
  uint32_t available = size - 8;
  // Example: size 100 with a declared length of 200 gives 92, the bytes after the 8-byte header.
  if (length) *length = declared < available ? declared : available;
  return raw + 8;
}

const uint8_t* DmiHelpByAPI::GetTable(uint32_t* length) {
  // The first call, with no buffer, asks for the size; the second fills a buffer of that size.
  uint32_t n = lw::GetSystemFirmwareTable(lw::kFirmwareProviderRsmb, 0, nullptr, 0);
  table_.assign(n, 0);
  uint32_t got = n ? lw::GetSystemFirmwareTable(lw::kFirmwareProviderRsmb, 0, table_.data(), n) : 0;
  // A second answer larger than the buffer is rejected rather than walked.
  const uint8_t* start = got <= n ? TableInRawSmbios(table_.data(), got, length) : nullptr;
  // Clearing on failure leaves no buffer held after a failed open.
  if (!start) table_.clear();
  return start;
}

void DmiHelpByAPI::ReleaseTable() {
  tableStart = nullptr;
  current = nullptr;
  table_.clear();
  table_.shrink_to_fit();
}

DmiHelpByScanMem::DmiHelpByScanMem(MapMemoryFn map, UnmapMemoryFn unmap) {
  mapMemory = std::move(map);
  unmapMemory = std::move(unmap);
}

DmiHelpByScanMem::~DmiHelpByScanMem() { ReleaseTable(); }

const uint8_t* DmiHelpByScanMem::GetTable(uint32_t* length) {
  // Earlier mappings are dropped first, so a repeated open does not keep two sets.
  ReleaseTable();
  biosMapping_ = mapMemory ? mapMemory(kBiosArea, kBiosScanLength) : nullptr;
  if (biosMapping_) {
    // The whole entry point must lie inside the mapping to be read.
    for (uint32_t offset = 0; offset + kEntryPointLength <= kBiosScanLength; offset += 16) {
      // Entry points sit on 16-byte boundaries, so only those offsets are compared with the
      // signature.
      if (U32(biosMapping_ + offset) == 0x5F4D535F) {
        entryPoint_ = biosMapping_ + offset;
        break;
      }
    }
  }
  if (!entryPoint_) {
    lw::ShowNotice("DmiHelp", "Can not find SMBIOS Header");
    return nullptr;
  }
  // The entry point's 32-bit table address at offset 24 and 16-bit table length at offset 22.
  uint32_t address = U32(entryPoint_ + 24);
  uint32_t tableLen = U16(entryPoint_ + 22);
  // The table is mapped from the 64 KiB boundary below it and the result is stepped forward by the
  // remainder; e.g. address 0xF1234 maps tableLen + 0x1234 bytes from 0xF0000 and returns the base
  // plus 0x1234, while tableMapping_ keeps the base the mapper returned, the pointer it must get
  // back.
  uint32_t aligned = address & ~0xFFFFu;
  uint32_t cut = address - aligned;
  const uint8_t* mapped = mapMemory(aligned, tableLen + cut);
  if (mapped) {
    tableMapping_ = mapped;
    mapped += cut;
  } else {
    // When the wider mapping fails, the table's own address is mapped instead.
    mapped = mapMemory(address, tableLen);
    tableMapping_ = mapped;
  }
  if (!mapped) {
    lw::ShowNotice("DmiHelp", "Can not map DMI header");
    return nullptr;
  }
  if (length) *length = tableLen;
  return mapped;
}

void DmiHelpByScanMem::ReleaseTable() {
  tableStart = nullptr;
  current = nullptr;
  // The table is unmapped before the BIOS area, and every pointer is cleared so a second call does
  // nothing.
  if (tableMapping_ && unmapMemory) unmapMemory(tableMapping_);
  if (biosMapping_ && unmapMemory) unmapMemory(biosMapping_);
  tableMapping_ = nullptr;
  biosMapping_ = nullptr;
  entryPoint_ = nullptr;
}

const uint8_t* DriverMemoryMapper::Map(uint32_t physical, uint32_t length) {
  lw::hw::PhysicalMapping m = lw::hw::MapPhysical(physical, length);
  if (!m) return nullptr;
  // Each mapping is keyed by the address it returned, which is what Unmap receives.
  mappings_[m.bytes] = Entry{m.handle, m.token, m.length};
  return m.bytes;
}

void DriverMemoryMapper::Unmap(const uint8_t* mapped) {
  auto it = mappings_.find(mapped);
  // Unknown addresses are ignored; the entry is erased before the driver call.
  if (it == mappings_.end()) return;
  lw::hw::PhysicalMapping m;
  m.bytes = it->first;
  m.length = it->second.length;
  m.handle = it->second.handle;
  m.token = it->second.token;
  mappings_.erase(it);
  lw::hw::UnmapPhysical(m);
}

// Unmap erases each entry it ends, so the loop stops once every mapping still held is handed back.
DriverMemoryMapper::~DriverMemoryMapper() {
  while (!mappings_.empty()) Unmap(mappings_.begin()->first);
}

namespace {
// The scan reader owns the mapper that keeps its mappings' hand-back values.
class DriverScanReader : public DmiHelpByScanMem {
 public:
  explicit DriverScanReader(std::shared_ptr<DriverMemoryMapper> mapper)
      : DmiHelpByScanMem([mapper](uint32_t a, uint32_t l) { return mapper->Map(a, l); },
                         [mapper](const uint8_t* p) { mapper->Unmap(p); }),
        mapper_(std::move(mapper)) {}
  // Releasing here runs while this object's mapper member still exists; the base destructor's
  // later call then finds nothing left to unmap.
  ~DriverScanReader() override { ReleaseTable(); }

 private:
  std::shared_ptr<DriverMemoryMapper> mapper_;
};
}  // namespace

std::unique_ptr<DmiHelp> CreateDmiHelp() {
  if (lw::FirmwareTableProviderPresent(lw::kFirmwareProviderRsmb)) return std::make_unique<DmiHelpByAPI>();
  // Without the firmware-table provider, the driver library is loaded before the scan reader that
  // maps through it; the mapper is shared by the reader and both mapping functions.
  lw::hw::LoadDriverIo();
  return std::make_unique<DriverScanReader>(std::make_shared<DriverMemoryMapper>());
}

BaseboardStrings ReadBaseboardStrings(DmiHelp& reader) {
  BaseboardStrings result;
  if (!reader.OpenWalk()) return result;
  while (!reader.IsTableEnd()) {
    // Type 2 is the baseboard, and a later one overwrites an earlier, so the last wins; bytes 5
    // and 7 hold string numbers, and a structure too short for them reads 0 and gives an empty
    // text.
    if (reader.CurrentType() == 2) {
      result.product = reader.GetString(reader.GetByte(5));
      result.serial = reader.GetString(reader.GetByte(7));
    }
    reader.NextStructure();
  }
  // Ends the walk so the table buffer or mappings are not kept.
  reader.ReleaseTable();
  return result;
}

BaseboardStrings ReadBaseboardStrings() {
  auto reader = CreateDmiHelp();
  return ReadBaseboardStrings(*reader);
}

}  // namespace gs
