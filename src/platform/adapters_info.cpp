/*
 * Builds one record per non-loopback interface from getifaddrs(). The hardware address comes from
 * the packet entry, and the first IPv4 address with its mask from an entry whose interface is up.
 * The type comes from sysfs and the default gateway from the kernel routing table. Records are
 * ordered by interface index. A test function set under a mutex can replace the whole system
 * query.
 */
#include "platform/adapters_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/win_types.h"

namespace lw {
namespace {

std::mutex sourceLock;
std::function<uint32_t(std::vector<AdapterInfo>&)>& Source() {
  static std::function<uint32_t(std::vector<AdapterInfo>&)> source;
  return source;
}

std::string Dotted(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return "0.0.0.0";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  return text;
}

uint32_t TypeOf(const std::string& name) {
  const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
  std::error_code ec;
  // Wireless interfaces report an Ethernet ARP type in the type file, so the wireless folder has
  // to be checked before that file is read.
  if (std::filesystem::exists(sys / "wireless", ec)) return IF_TYPE_IEEE80211;
  std::ifstream in(sys / "type");
  int arp = -1;
  // A missing or unreadable type file gives MIB_IF_TYPE_OTHER.
  if (!(in >> arp)) return MIB_IF_TYPE_OTHER;
  switch (arp) {
    case ARPHRD_ETHER:
      return MIB_IF_TYPE_ETHERNET;
    case ARPHRD_IEEE802_TR:
      return MIB_IF_TYPE_TOKENRING;
    case ARPHRD_FDDI:
      return MIB_IF_TYPE_FDDI;
    case ARPHRD_PPP:
      return MIB_IF_TYPE_PPP;
    case ARPHRD_LOOPBACK:
      return MIB_IF_TYPE_LOOPBACK;
    case ARPHRD_SLIP:
      return MIB_IF_TYPE_SLIP;
    default:
      return MIB_IF_TYPE_OTHER;
  }
}

// Default gateways by interface from the kernel's routing table.
std::map<std::string, std::string> DefaultGateways() {
  std::map<std::string, std::string> gateways;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    if (!(fields >> iface >> destination >> gateway)) continue;
    // Only default routes (destination zero) that have a real gateway are kept; directly connected
    // routes carry a zero gateway and are skipped.
    if (destination != "00000000" || gateway == "00000000") continue;
    in_addr addr{};
    addr.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));  // already network order
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    // emplace keeps the first default route listed for an interface and ignores any later ones.
    gateways.emplace(iface, text);
  }
  return gateways;
}

uint32_t SystemAdaptersInfo(std::vector<AdapterInfo>& adapters) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  std::map<std::string, AdapterInfo> byName;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // try_emplace creates the record only on the first entry of a name, so the name, index, type
    // and description are set once per interface.
    auto [pos, fresh] = byName.try_emplace(it->ifa_name);
    AdapterInfo& info = pos->second;
    if (fresh) {
      info.adapterName = it->ifa_name;
      info.description = it->ifa_name;
      info.index = if_nametoindex(it->ifa_name);
      info.comboIndex = info.index;
      info.type = TypeOf(info.adapterName);
    }
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      // The copied length is capped at the size of sll_addr, so a larger sll_halen cannot read
      // past the field.
      info.address.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (it->ifa_addr->sa_family == AF_INET && info.ipAddress == "0.0.0.0" &&
               (it->ifa_flags & IFF_UP) != 0) {
      info.ipAddress = Dotted(it->ifa_addr);
      info.ipMask = Dotted(it->ifa_netmask);
    }
  }
  freeifaddrs(list);
  const auto gateways = DefaultGateways();
  // Records are re-keyed by interface index to get the output order. Two names with the same index
  // keep only the first one in name order, because emplace does not overwrite.
  std::map<uint32_t, AdapterInfo> byIndex;
  for (auto& [name, info] : byName) {
    if (auto g = gateways.find(name); g != gateways.end()) info.gateway = g->second;
    byIndex.emplace(info.index, std::move(info));
  }
  adapters.clear();
  for (auto& [index, info] : byIndex) adapters.push_back(std::move(info));
  // Every interface being loopback or absent yields ERROR_NO_DATA with an empty list.
  return adapters.empty() ? ERROR_NO_DATA : ERROR_SUCCESS;
}

}  // namespace

uint32_t GetAdaptersInfo(std::vector<AdapterInfo>& adapters) {
  std::function<uint32_t(std::vector<AdapterInfo>&)> source;
  {
    std::lock_guard<std::mutex> guard(sourceLock);
    source = Source();
  }
  // The vector is cleared before either path runs, so a replacement source always starts from an
  // empty list.
  adapters.clear();
  return source ? source(adapters) : SystemAdaptersInfo(adapters);
}

void SetAdaptersInfoSource(std::function<uint32_t(std::vector<AdapterInfo>&)> source) {
  std::lock_guard<std::mutex> guard(sourceLock);
  Source() = std::move(source);
}

}  // namespace lw
