// The simulated board file (JSON, named by LOOKWATCH_BOARD_FILE): what the
// maker's driver and ACPI libraries would see on one machine. Parsed here and
// compiled into the server and both plug-ins. Numbers may be JSON integers or
// strings in C notation ("0x1F"). Unknown top-level keys (sensors, fans) are
// left to their own readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::board {

constexpr const char* kBoardFileVariable = "LOOKWATCH_BOARD_FILE";

struct CpuIdLeaf {
  uint32_t leaf = 0;
  uint32_t subleaf = 0;
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct PciRegister {
  uint32_t bus = 0, device = 0, function = 0, offset = 0;  // offset 4-aligned
  uint32_t value = 0;
};

struct MemoryRegion {
  uint64_t address = 0;
  std::vector<uint8_t> bytes;
};

struct BaseboardInfo {
  std::string manufacturer, product, version, serial;
};

struct SmbiosInfo {
  uint8_t major = 2, minor = 8;
  std::string biosVendor, biosVersion, biosDate;
  std::string systemManufacturer, systemProduct, systemSerial;
  BaseboardInfo baseboard;
  uint32_t entryPoint = 0xF0000;  // "_SM_" anchor, 16-byte aligned
  uint32_t tableAddress = 0xE8000;
};

struct AcpiTablesInfo {
  uint32_t rsdp = 0xF0100;  // "RSD PTR " structure
  uint32_t rsdt = 0x7FFE0000;
  uint32_t mcfg = 0x7FFE1000;
  uint64_t pciConfigBase = 0;            // 0: no MCFG table in the root table
  std::vector<std::string> otherTables;  // further root-table entries
};

struct SetupItem {
  uint32_t header = 0;
  std::string name;
  uint32_t element2 = 0;
  uint32_t element3 = 0;
  // Number and composite items.
  uint32_t base = 0, step = 0, count = 0;
  std::vector<std::string> extras;
  // Choice items.
  std::vector<std::string> choices;
  uint32_t index = 0;  // current index
};

struct AcpiInfo {
  bool present = false;
  int32_t init = 1;
  std::vector<uint32_t> boardInfo;
  std::map<uint32_t, std::vector<SetupItem>> groups;
};

struct BoardDescription {
  std::string name;
  std::vector<CpuIdLeaf> cpuid;
  uint32_t tscMHz = 0;  // the simulated processor's time-stamp rate; 0: the real counter
  std::map<uint32_t, uint64_t> msr;
  std::map<uint32_t, uint32_t> ports;
  std::vector<PciRegister> pci;
  std::vector<MemoryRegion> memory;
  std::optional<SmbiosInfo> smbios;
  std::optional<AcpiTablesInfo> acpiTables;
  AcpiInfo acpi;
};

// Parses a board file; error text on failure.
std::optional<BoardDescription> ParseBoardDescription(const std::string& json, std::string* error);
std::optional<BoardDescription> LoadBoardDescription(const std::string& path, std::string* error);
// The file named by LOOKWATCH_BOARD_FILE (empty when unset).
std::string BoardFilePath();

// Synthesised physical memory of a board: the SMBIOS entry point and table,
// RSDP, root table, MCFG, the memory-mapped PCI configuration registers and
// the raw regions, later regions overlaying earlier ones.
std::vector<MemoryRegion> BuildPhysicalMemory(const BoardDescription& board);
// The SMBIOS structure table built from the board's strings.
std::vector<uint8_t> BuildSmbiosTable(const SmbiosInfo& smbios);

}  // namespace lw::board
