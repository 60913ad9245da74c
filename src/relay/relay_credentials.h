// The PC's own relay account, derived from the board: the same board always
// yields the same account, so the relay service can register it on first
// contact. The password is built when needed and never stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace gs {
class DmiHelp;
}

namespace lw {

// Lower-case hexadecimal MD5 of the bytes; empty when the digest cannot be
// computed.
std::string Md5Hex(std::span<const uint8_t> bytes);
std::string Md5Hex(const std::string& text);

// user = "KRO_" + product + "_" + serial (spaces as "_") + the setting
// "RelayAccountDomain"; password = characters 8 to 32 of Md5Hex(user).
// Returns false with both texts empty when the digest cannot be computed:
// a login with a password missing its digits would only be refused.
bool MakeRelayCredentials(std::string* user, std::string* password);
// The same over a given SMBIOS reader (the reader's walk is reopened).
bool MakeRelayCredentials(gs::DmiHelp& reader, std::string* user, std::string* password);

}  // namespace lw
