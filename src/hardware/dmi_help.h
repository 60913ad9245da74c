// SMBIOS structure table readers. A reader locates the table once (through
// the firmware-table interface, or by scanning the BIOS area of physical
// memory through the driver library) and walks its structures. Every read is
// bounded by the table, so odd tables end the walk instead of overrunning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gs {

class DmiHelp {
 public:
  using MapMemoryFn = std::function<const uint8_t*(uint32_t physical, uint32_t length)>;
  using UnmapMemoryFn = std::function<void(const uint8_t* mapped)>;

  virtual ~DmiHelp();
  // The first structure and its length in bytes, or null.
  virtual const uint8_t* GetTable(uint32_t* length) = 0;
  virtual void ReleaseTable() {}

  // Opens a walk: current = the first structure (false when there is none).
  bool OpenWalk();
  // No table, an end-of-table structure (type 127), or the table's end.
  bool IsTableEnd() const;
  void NextStructure();
  // String n (1-based) of the current structure's string set; "" for 0 or a
  // number past its strings.
  std::string GetString(uint32_t n) const;

  // The current structure: its type, its formatted length, and byte offset
  // of its formatted area (0 outside it).
  uint8_t CurrentType() const;
  uint8_t CurrentLength() const;
  uint8_t GetByte(uint32_t offset) const;

 protected:
  MapMemoryFn mapMemory;
  UnmapMemoryFn unmapMemory;
  const uint8_t* tableStart = nullptr;
  const uint8_t* current = nullptr;
  uint32_t tableLength = 0;

 private:
  const uint8_t* TableEnd() const { return tableStart + tableLength; }
};

// Reads the table through the firmware-table interface ('RSMB').
class DmiHelpByAPI : public DmiHelp {
 public:
  ~DmiHelpByAPI() override;
  const uint8_t* GetTable(uint32_t* length) override;
  void ReleaseTable() override;

 private:
  std::vector<uint8_t> table_;
};

// Finds the "_SM_" entry point in 0xF0000..0xFFFFF and maps the table.
class DmiHelpByScanMem : public DmiHelp {
 public:
  DmiHelpByScanMem(MapMemoryFn map, UnmapMemoryFn unmap);
  ~DmiHelpByScanMem() override;
  const uint8_t* GetTable(uint32_t* length) override;
  void ReleaseTable() override;

 private:
  const uint8_t* biosMapping_ = nullptr;
  const uint8_t* entryPoint_ = nullptr;
  const uint8_t* tableMapping_ = nullptr;
};

// Mapping operations bound to the driver library's MapPhysToLin and
// UnmapPhysicalMemory (the hand-back values are kept per mapping).
class DriverMemoryMapper {
 public:
  const uint8_t* Map(uint32_t physical, uint32_t length);
  void Unmap(const uint8_t* mapped);
  ~DriverMemoryMapper();

 private:
  struct Entry {
    void* handle;
    uint64_t token;
    uint32_t length;
  };
  std::map<const uint8_t*, Entry> mappings_;
};

// The structure table inside a raw 'RSMB' buffer (8-byte header first), its
// length cut to the bytes present; null when the header is incomplete.
const uint8_t* TableInRawSmbios(const uint8_t* raw, uint32_t size, uint32_t* length);

// The API reader when the firmware-table interface offers SMBIOS, otherwise
// the scan reader bound to the driver library (loaded on demand).
std::unique_ptr<DmiHelp> CreateDmiHelp();

// The baseboard (type 2) product name (byte 5) and serial number (byte 7)
// of the last baseboard structure; empty texts when there is none.
struct BaseboardStrings {
  std::string product;
  std::string serial;
};
BaseboardStrings ReadBaseboardStrings(DmiHelp& reader);
BaseboardStrings ReadBaseboardStrings();  // with CreateDmiHelp()

}  // namespace gs
