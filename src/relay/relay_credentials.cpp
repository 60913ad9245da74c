/*
 * Derives the PC's relay user and password from the SMBIOS baseboard's product and serial. The
 * texts are joined into an account name, that name is hashed with MD5, and a fixed slice of the
 * hex digest becomes the password. The overload without a reader creates one itself; when none can
 * be created, it uses a reader whose table is empty.
 */
#include "relay/relay_credentials.h"

#include <algorithm>

#include "hardware/dmi_help.h"
#include "platform/md5.h"
#include "relay/relay_settings.h"

namespace lw {
namespace {
constexpr uint8_t kBaseboardType = 2;
constexpr uint32_t kProductOffset = 5;
constexpr uint32_t kSerialOffset = 7;
constexpr size_t kDroppedDigits = 7;
constexpr size_t kPasswordDigits = 25;
}  // namespace

std::string Md5Hex(std::span<const uint8_t> bytes) {
  Md5Hasher hasher;
  // Finish runs only when Begin and Update both succeed; the hex text is then built from whatever
  // Digest holds.
  if (hasher.Begin() && hasher.Update(bytes.data(), bytes.size())) hasher.Finish();
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : hasher.Digest()) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

std::string Md5Hex(const std::string& text) {
  return Md5Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool MakeRelayCredentials(gs::DmiHelp& reader, std::string* user, std::string* password) {
  std::string product;
  std::string serial;
  if (reader.OpenWalk()) {
    for (; !reader.IsTableEnd(); reader.NextStructure()) {
      if (reader.CurrentType() != kBaseboardType) continue;
      // The last baseboard structure decides.
      product = reader.GetString(reader.GetByte(kProductOffset));
      serial = reader.GetString(reader.GetByte(kSerialOffset));
    }
    reader.ReleaseTable();
  }
  // Example: product "B450 Pro" and serial "A1" give "B450_Pro_A1"; with no baseboard found both
  // stay empty and board is "_".
  std::string board = product + "_" + serial;
  std::replace(board.begin(), board.end(), ' ', '_');
  const std::string name = "KRO_" + board + RelaySetting(kRelayAccountDomainKey);
  const std::string hex = Md5Hex(name);
  user->clear();
  password->clear();
  if (hex.size() < kDroppedDigits + kPasswordDigits) return false;
  *user = name;
  *password = hex.substr(kDroppedDigits, kPasswordDigits);
  return true;
}

bool MakeRelayCredentials(std::string* user, std::string* password) {
  auto reader = gs::CreateDmiHelp();
  if (!reader) {
    // No way to read the table: the account of a board without a baseboard.
    struct NoTable : gs::DmiHelp {
      const uint8_t* GetTable(uint32_t* length) override {
        *length = 0;
        return nullptr;
      }
    } none;
    return MakeRelayCredentials(none, user, password);
  }
  return MakeRelayCredentials(*reader, user, password);
}

}  // namespace lw
