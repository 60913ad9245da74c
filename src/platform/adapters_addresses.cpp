/*
 * Builds the full adapter list from one getifaddrs() chain. Entries of the same interface name are
 * merged into one record: the flags give its state, the packet entry gives its index, and each
 * IPv4 or IPv6 entry adds a unicast address. The list is then sorted so that loopback comes last.
 * A function stored under a mutex can replace the system query, and GetAdaptersAddresses calls it
 * outside the lock.
 */
#include "platform/adapters_addresses.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/win_types.h"

namespace lw {
namespace {

std::mutex sourceLock;
AdaptersAddressesSource& Source() {
  static AdaptersAddressesSource source;
  return source;
}

// Linear search by name, so the order of first appearance is kept. The returned reference points
// into the vector and lasts only until the next push_back, which is why the loop uses it before
// calling again.
AdapterAddresses& FindOrAdd(std::vector<AdapterAddresses>& adapters, const char* name) {
  for (auto& a : adapters) {
    if (a.name == name) return a;
  }
  AdapterAddresses added;
  added.name = name;
  adapters.push_back(std::move(added));
  return adapters.back();
}

uint32_t QuerySystem(std::vector<AdapterAddresses>* adapters) {
  ifaddrs* list = nullptr;
  // If getifaddrs fails with errno left at 0, ERROR_NOT_ENOUGH_MEMORY is returned instead, so a
  // failed query still yields a nonzero error.
  if (getifaddrs(&list) != 0) return errno != 0 ? static_cast<uint32_t>(errno) : ERROR_NOT_ENOUGH_MEMORY;
  *adapters = AdaptersFromIfaddrs(list);
  freeifaddrs(list);
  return ERROR_SUCCESS;
}

}  // namespace

std::vector<AdapterAddresses> AdaptersFromIfaddrs(const ifaddrs* list) {
  std::vector<AdapterAddresses> adapters;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    AdapterAddresses& a = FindOrAdd(adapters, e->ifa_name);
    // Every entry of the interface rewrites these two flags, so the values from the last entry
    // stand.
    a.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
    // IFF_RUNNING is the kernel's operational state (carrier present, or
    // no carrier concept as on loopback); IFF_UP alone is only the
    // administrative state.
    a.operUp = (e->ifa_flags & IFF_UP) != 0 && (e->ifa_flags & IFF_RUNNING) != 0;
    if (e->ifa_addr == nullptr) continue;
    switch (e->ifa_addr->sa_family) {
      case AF_PACKET:
        a.index = static_cast<unsigned>(reinterpret_cast<const sockaddr_ll*>(e->ifa_addr)->sll_ifindex);
        break;
      case AF_INET: {
        UnicastAddress u;
        u.family = AF_INET;
        u.v4 = reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr;
        a.unicast.push_back(u);
        break;
      }
      case AF_INET6: {
        UnicastAddress u;
        u.family = AF_INET6;
        u.v6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr;
        a.unicast.push_back(u);
        break;
      }
      default:
        break;
    }
  }
  for (auto& a : adapters) {
    // An interface with no AF_PACKET entry still has index 0 at this point, so it is looked up by
    // name; the index stays 0 if that lookup fails too.
    if (a.index == 0) a.index = if_nametoindex(a.name.c_str());
  }
  // Loopback last, as the platform the server was designed on reports it,
  // so the first address a phone reads is one it can reach.
  auto rank = [](const AdapterAddresses& a) {
    // The pair compares loopback first (false before true), then the index, with 0 ranked as
    // UINT_MAX. Example: eth0 with index 2 gives (false,2) and lo with index 1 gives (true,1), so
    // eth0 sorts first. stable_sort keeps the chain order for equal ranks.
    return std::pair<bool, unsigned>(a.loopback, a.index == 0 ? UINT_MAX : a.index);
  };
  std::stable_sort(adapters.begin(), adapters.end(),
                   [&](const AdapterAddresses& x, const AdapterAddresses& y) { return rank(x) < rank(y); });
  return adapters;
}

uint32_t GetAdaptersAddresses(std::vector<AdapterAddresses>* adapters) {
  adapters->clear();
  AdaptersAddressesSource source;
  {
    std::lock_guard<std::mutex> lock(sourceLock);
    // The function is copied under the lock and called after the lock is released, so a slow
    // source never holds the mutex.
    source = Source();
  }
  uint32_t rc = source ? source(adapters) : QuerySystem(adapters);
  // A failing source may leave entries behind; clearing them means callers never see a partial
  // list.
  if (rc != ERROR_SUCCESS) adapters->clear();
  return rc;
}

void SetAdaptersAddressesSource(AdaptersAddressesSource source) {
  std::lock_guard<std::mutex> lock(sourceLock);
  Source() = std::move(source);
}

}  // namespace lw
