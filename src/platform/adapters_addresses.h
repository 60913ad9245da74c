// Adapter listing with the semantics of the full adapter-address query: every
// adapter the system has, loopback included, each with its operational state
// and all of its unicast addresses (IPv4 and IPv6) in the order the kernel
// keeps them. Discovery names every address of every connected adapter, so
// nothing is dropped or de-duplicated here.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ifaddrs;

namespace lw {

struct UnicastAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  in_addr v4{};            // valid when family == AF_INET
  in6_addr v6{};           // valid when family == AF_INET6
};

struct AdapterAddresses {
  std::string name;       // interface name, e.g. "eth0"
  unsigned index = 0;     // interface index
  bool loopback = false;  // the loopback adapter
  bool operUp = false;    // operationally up: administratively up and carrying traffic
  std::vector<UnicastAddress> unicast;
};

// The adapters in the platform's order: real adapters by interface index,
// then the loopback adapter, which the platform reports after the others.
// Returns ERROR_SUCCESS, or the system's error number when the query fails
// (the list is then empty).
uint32_t GetAdaptersAddresses(std::vector<AdapterAddresses>* adapters);

// The same listing built from a getifaddrs() chain (exposed for tests).
std::vector<AdapterAddresses> AdaptersFromIfaddrs(const ifaddrs* list);

// Replaces the system query (tests); an empty function restores it.
using AdaptersAddressesSource = std::function<uint32_t(std::vector<AdapterAddresses>*)>;
void SetAdaptersAddressesSource(AdaptersAddressesSource source);

}  // namespace lw
