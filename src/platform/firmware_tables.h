// The firmware's own tables as the operating system publishes them under
// /sys/firmware: the SMBIOS structure table (dmi/tables/smbios_entry_point +
// DMI) and the ACPI tables by signature (acpi/tables/<SIG>). The root folder
// is replaceable so tests read fixtures; an empty root means the machine has
// no firmware-table interface, and readers fall back to scanning memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace lw {

constexpr uint32_t kFirmwareProviderAcpi = 0x41435049;  // 'ACPI'
constexpr uint32_t kFirmwareProviderRsmb = 0x52534D42;  // 'RSMB'

// The process-wide root. Default: the setting "FirmwareRoot"
// (LOOKWATCH_FIRMWARE_ROOT) when given, "/sys/firmware" otherwise; the value
// "none" (or an empty path) makes the interface absent.
std::filesystem::path FirmwareRoot();
void SetFirmwareRoot(const std::filesystem::path& root);

// Whether the interface offers the provider at all: the folder dmi/tables
// (RSMB) or acpi/tables (ACPI) exists under the root.
bool FirmwareTableProviderPresent(uint32_t provider);

// RSMB: the 8-byte raw SMBIOS header (calling method 0, major, minor, DMI
// revision, u32 table length) followed by the structure table. Versions come
// from the entry point (32-bit "_SM_" or 64-bit "_SM3_"). Absent when there
// is no table.
std::optional<std::vector<uint8_t>> ReadRawSmbiosTable();

// The ACPI table with the given 4-character signature (e.g. "MCFG"), absent
// when the table is missing or unreadable.
std::optional<std::vector<uint8_t>> ReadAcpiTable(uint32_t signature);

// GetSystemFirmwareTable semantics: returns the table's size in bytes (0
// when it does not exist) and copies it into buffer only when bufferSize is
// at least that size. Table id: an ACPI signature for 'ACPI', 0 for 'RSMB'.
uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t bufferSize);

}  // namespace lw
