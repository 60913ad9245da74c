/*
 * Collects the addresses and URLs the HTTP server registers, and the folders it works in.
 * EnumerateLocalAddresses walks the adapter list, printing each adapter and gathering its address.
 * GetLocalUrls combines those addresses with the configured port into URLs. The two folder
 * functions derive their paths from the current data folder on every call.
 */
#include "http/local_urls.h"

#include <algorithm>
#include <cstdio>

#include "platform/adapters_info.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace lw {
namespace {

// Prints a name for each known adapter type constant and the raw number for any other value.
void PrintType(uint32_t type) {
  switch (type) {
    case MIB_IF_TYPE_OTHER:
      std::printf("Other\n");
      break;
    case MIB_IF_TYPE_ETHERNET:
      std::printf("Ethernet\n");
      break;
    case MIB_IF_TYPE_TOKENRING:
      std::printf("Token Ring\n");
      break;
    case MIB_IF_TYPE_FDDI:
      std::printf("FDDI\n");
      break;
    case MIB_IF_TYPE_PPP:
      std::printf("PPP\n");
      break;
    case MIB_IF_TYPE_LOOPBACK:
      std::printf("Lookback\n");
      break;
    case MIB_IF_TYPE_SLIP:
      std::printf("Slip\n");
      break;
    default:
      std::printf("Unknown type %ld\n", static_cast<long>(type));
      break;
  }
}

}  // namespace

std::vector<std::string> EnumerateLocalAddresses() {
  std::vector<std::string> addresses{"127.0.0.1"};
  std::vector<AdapterInfo> adapters;
  const uint32_t result = GetAdaptersInfo(adapters);
  // On failure the list still holds the loopback address, so GetLocalUrls can go on with that one
  // URL.
  if (result != ERROR_SUCCESS) {
    std::printf("GetAdaptersInfo failed with error: %d\n", static_cast<int>(result));
    return addresses;
  }
  for (const AdapterInfo& a : adapters) {
    std::printf("\tComboIndex: \t%d\n", static_cast<int>(a.comboIndex));
    std::printf("\tAdapter Name: \t%s\n", a.adapterName.c_str());
    std::printf("\tAdapter Desc: \t%s\n", a.description.c_str());
    std::printf("\tAdapter Addr: \t");
    for (size_t i = 0; i < a.address.size(); ++i) {
      std::printf(i + 1 == a.address.size() ? "%.2X\n" : "%.2X-", static_cast<unsigned>(a.address[i]));
    }
    std::printf("\tIndex: \t%d\n", static_cast<int>(a.index));
    std::printf("\tType: \t");
    PrintType(a.type);
    std::string ip = a.ipAddress.substr(0, 259);
    if (ip != "0.0.0.0") addresses.push_back(ip);
    std::printf("\tIP Address: \t%s\n", a.ipAddress.c_str());
    std::printf("\tIP Mask: \t%s\n", a.ipMask.c_str());
    std::printf("\tGateway: \t%s\n", a.gateway.c_str());
    std::printf("\t***\n");
    std::printf("\n");
  }
  std::fflush(stdout);
  return addresses;
}

int HttpPortSetting() {
  const int64_t port = Settings::Instance().GetInt("HttpPort", 8080);
  // Values outside 1 to 65535 fall back to 8080, so 0, a negative number and 70000 all give 8080.
  return port > 0 && port < 65536 ? static_cast<int>(port) : 8080;
}

std::vector<std::string> GetLocalUrls() { return GetLocalUrls(HttpPortSetting()); }

std::vector<std::string> GetLocalUrls(int port) {
  std::vector<std::string> urls;
  for (const std::string& address : EnumerateLocalAddresses()) {
    char url[260];
    // snprintf truncates a URL longer than 259 characters instead of writing past url.
    std::snprintf(url, sizeof url, "http://%s:%d/", address.c_str(), port);
    // One registration per address: a second one of the same URL would fail
    // and take the whole listener down with it.
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.emplace_back(url);
  }
  return urls;
}

// Both folders are recomputed from Paths::Current() on each call, so they always share the same
// data folder.
std::filesystem::path GetServerRootFolder() { return Paths::Current().dataFolder / "TempFile"; }

std::filesystem::path GetPublicFolder() { return Paths::Current().dataFolder / "www"; }

}  // namespace lw
