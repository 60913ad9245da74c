/*
 * Reads firmware tables from a sysfs-style tree under a replaceable root and shapes them as the
 * platform's firmware-table call returns them. FirmwareRoot picks the root on every call: a test
 * override first, then the setting, then /sys/firmware. The value "none" becomes an empty path,
 * which each reader treats as no interface. GetSystemFirmwareTable dispatches to the SMBIOS or
 * ACPI reader and applies the size-then-copy rule.
 */
#include "platform/firmware_tables.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/settings.h"

namespace lw {
namespace {

std::mutex& RootMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path>& RootOverride() {
  static std::optional<std::filesystem::path> root;
  return root;
}

// Only the exact text "none" is special; every other path, an empty one included, is kept.
std::filesystem::path Normalise(const std::filesystem::path& root) {
  if (root == "none") return {};
  return root;
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The signature's bytes in memory order become the name, and the fifth zero byte ends it. A zero
// byte inside the signature gives a name shorter than four characters, which ReadAcpiTable
// refuses.
std::string SignatureText(uint32_t signature) {
  char text[5] = {};
  std::memcpy(text, &signature, 4);
  return text;
}

}  // namespace

std::filesystem::path FirmwareRoot() {
  std::lock_guard<std::mutex> lock(RootMutex());
  if (RootOverride()) return *RootOverride();
  if (auto configured = Settings::Instance().Get("FirmwareRoot")) return Normalise(*configured);
  return "/sys/firmware";
}

void SetFirmwareRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(RootMutex());
  RootOverride() = Normalise(root);
}

bool FirmwareTableProviderPresent(uint32_t provider) {
  std::filesystem::path root = FirmwareRoot();
  if (root.empty()) return false;
  std::error_code ec;
  if (provider == kFirmwareProviderRsmb) return std::filesystem::is_directory(root / "dmi" / "tables", ec);
  if (provider == kFirmwareProviderAcpi) return std::filesystem::is_directory(root / "acpi" / "tables", ec);
  return false;
}

std::optional<std::vector<uint8_t>> ReadRawSmbiosTable() {
  std::filesystem::path root = FirmwareRoot();
  if (root.empty()) return std::nullopt;
  auto entry = ReadWholeFile(root / "dmi" / "tables" / "smbios_entry_point");
  auto table = ReadWholeFile(root / "dmi" / "tables" / "DMI");
  if (!entry || !table) return std::nullopt;
  uint8_t major = 0, minor = 0, revision = 0;
  // A 64-bit entry point keeps the versions at offsets 7 to 9. A 32-bit one keeps them at 6, 7 and
  // 0x1E. An unknown or short entry point leaves all three versions at 0, and the table is still
  // returned.
  if (entry->size() >= 0x18 && std::memcmp(entry->data(), "_SM3_", 5) == 0) {
    major = (*entry)[7];
    minor = (*entry)[8];
    revision = (*entry)[9];
  } else if (entry->size() >= 0x1F && std::memcmp(entry->data(), "_SM_", 4) == 0) {
    major = (*entry)[6];
    minor = (*entry)[7];
    revision = (*entry)[0x1E];
  }
  // Eight header bytes come first. The length is stored in host byte order, so a 2,000-byte DMI
  // table gives a 2,008-byte result.
  std::vector<uint8_t> raw(8 + table->size());
  raw[0] = 0;
  raw[1] = major;
  raw[2] = minor;
  raw[3] = revision;
  uint32_t length = static_cast<uint32_t>(table->size());
  std::memcpy(raw.data() + 4, &length, 4);
  std::copy(table->begin(), table->end(), raw.begin() + 8);
  return raw;
}

std::optional<std::vector<uint8_t>> ReadAcpiTable(uint32_t signature) {
  std::filesystem::path root = FirmwareRoot();
  if (root.empty()) return std::nullopt;
  std::string name = SignatureText(signature);
  if (name.size() != 4) return std::nullopt;
  for (char c : name) {
    // Signatures are upper-case letters and digits; anything else must not
    // become part of a path.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  auto table = ReadWholeFile(root / "acpi" / "tables" / name);
  // An empty file counts as no table.
  if (!table || table->empty()) return std::nullopt;
  return table;
}

uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t bufferSize) {
  std::optional<std::vector<uint8_t>> table;
  if (provider == kFirmwareProviderRsmb) {
    table = ReadRawSmbiosTable();
  } else if (provider == kFirmwareProviderAcpi) {
    table = ReadAcpiTable(tableId);
  }
  if (!table) return 0;
  uint32_t size = static_cast<uint32_t>(table->size());
  // A 96-byte table with a 64-byte or null buffer returns 96 and copies nothing, so a caller can
  // ask again with enough room.
  if (buffer && bufferSize >= size) std::memcpy(buffer, table->data(), size);
  return size;
}

}  // namespace lw
