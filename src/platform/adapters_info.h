// Network adapters with the semantics of the IP Helper adapter list: one
// record per adapter, loopback excluded, with its first IPv4 address and
// mask ("0.0.0.0" when it has none), first gateway, hardware address, index
// and type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace lw {

// Adapter types as the system names them.
constexpr uint32_t MIB_IF_TYPE_OTHER = 1;
constexpr uint32_t MIB_IF_TYPE_ETHERNET = 6;
constexpr uint32_t MIB_IF_TYPE_TOKENRING = 9;
constexpr uint32_t MIB_IF_TYPE_FDDI = 15;
constexpr uint32_t MIB_IF_TYPE_PPP = 23;
constexpr uint32_t MIB_IF_TYPE_LOOPBACK = 24;
constexpr uint32_t MIB_IF_TYPE_SLIP = 28;
constexpr uint32_t IF_TYPE_IEEE80211 = 71;

struct AdapterInfo {
  uint32_t comboIndex = 0;
  std::string adapterName;
  std::string description;
  std::vector<uint8_t> address;  // hardware address
  uint32_t index = 0;
  uint32_t type = MIB_IF_TYPE_OTHER;
  std::string ipAddress = "0.0.0.0";
  std::string ipMask = "0.0.0.0";
  std::string gateway = "0.0.0.0";
};

// Fills the list in the order of the adapters' indexes. 0 on success,
// ERROR_NO_DATA when there is no adapter, another error code when the
// system cannot be asked.
uint32_t GetAdaptersInfo(std::vector<AdapterInfo>& adapters);

// Replaces the source of GetAdaptersInfo (tests); nullptr restores the system's.
void SetAdaptersInfoSource(std::function<uint32_t(std::vector<AdapterInfo>&)> source);

}  // namespace lw
