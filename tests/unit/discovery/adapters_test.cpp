// Adapter listing and computer name: the platform pieces discovery reads.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/adapters_addresses.h"
#include "platform/host_name.h"
#include "platform/win_types.h"

namespace lw {
namespace {

// Builds a getifaddrs()-style chain the way the kernel reports it: link
// entries first, then the addresses, interleaved across interfaces.
class IfaddrsChain {
 public:
  // Adds an AF_PACKET entry carrying the index. Deque elements keep their addresses as more are
  // added, so the sockaddr pointers held by entries stay valid.
  void Link(const char* name, int index, unsigned flags) {
    auto& ll = links_.emplace_back();
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = index;
    Add(name, flags, reinterpret_cast<sockaddr*>(&ll));
  }
  void V4(const char* name, unsigned flags, const char* address) {
    auto& in = v4_.emplace_back();
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&in));
  }
  void V6(const char* name, unsigned flags, const char* address) {
    auto& in6 = v6_.emplace_back();
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6.sin6_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&in6));
  }
  // Links the entries in the order they were added. emplace_back value-initialises each entry, so
  // the last ifa_next stays null. An empty chain gives null.
  const ifaddrs* Head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // The name pointer is stored without a copy, so names must outlive the chain; the string
  // literals used here do.
  void Add(const char* name, unsigned flags, sockaddr* address) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    e.ifa_addr = address;
  }
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_ll> links_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
};

// Formats every unicast address of the adapter, IPv6 included, in the adapter's order.
std::vector<std::string> V4Texts(const AdapterAddresses& adapter) {
  std::vector<std::string> texts;
  for (const auto& u : adapter.unicast) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(u.family, u.family == AF_INET ? static_cast<const void*>(&u.v4) : &u.v6, text, sizeof text);
    texts.emplace_back(text);
  }
  return texts;
}

// Links arrive with indexes 1, 3, 2 and 4. The result sorts them by index to eth0, eth1 and wg0,
// and puts the loopback lo last. eth1 lacks IFF_RUNNING, so it is not operationally up.
TEST(AdaptersFromIfaddrs, OrdersByIndexWithLoopbackLastAndKeepsEveryAddress) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  IfaddrsChain chain;
  chain.Link("lo", 1, up | IFF_LOOPBACK);
  chain.Link("eth1", 3, IFF_UP);  // administratively up, no carrier
  chain.Link("eth0", 2, up);
  chain.Link("wg0", 4, up);
  chain.V4("lo", up | IFF_LOOPBACK, "127.0.0.1");
  chain.V4("eth0", up, "10.0.0.5");
  chain.V4("eth1", IFF_UP, "10.1.0.1");
  chain.V4("eth0", up, "10.0.0.6");
  chain.V4("wg0", up, "10.0.0.5");  // the same address on a second adapter
  chain.V6("eth0", up, "fe80::1");

  auto adapters = AdaptersFromIfaddrs(chain.Head());
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "eth0");
  EXPECT_EQ(adapters[1].name, "eth1");
  EXPECT_EQ(adapters[2].name, "wg0");
  EXPECT_EQ(adapters[3].name, "lo");

  // Addresses keep their chain order within an adapter. The address repeated on wg0 is not
  // dropped.
  EXPECT_EQ(V4Texts(adapters[0]), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "fe80::1"}));
  EXPECT_EQ(adapters[0].index, 2u);
  EXPECT_TRUE(adapters[0].operUp);
  EXPECT_FALSE(adapters[1].operUp);
  EXPECT_EQ(V4Texts(adapters[2]), std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(adapters[3].loopback);
  EXPECT_TRUE(adapters[3].operUp);
}

// Runs against the real interfaces, so it needs a system with a loopback adapter.
TEST(GetAdaptersAddresses, ListsThisSystemsLoopbackLast) {
  std::vector<AdapterAddresses> adapters;
  ASSERT_EQ(GetAdaptersAddresses(&adapters), ERROR_SUCCESS);
  ASSERT_FALSE(adapters.empty());
  EXPECT_TRUE(adapters.back().loopback);
  EXPECT_EQ(adapters.back().index, if_nametoindex(adapters.back().name.c_str()));
}

TEST(GetAdaptersAddresses, FailedQueryLeavesAnEmptyList) {
  // The source writes a partial entry and then fails; the caller must still get an empty list.
  SetAdaptersAddressesSource([](std::vector<AdapterAddresses>* out) {
    out->push_back(AdapterAddresses{"half", 1, false, true, {}});
    return ERROR_NOT_ENOUGH_MEMORY;
  });
  std::vector<AdapterAddresses> adapters;
  EXPECT_EQ(GetAdaptersAddresses(&adapters), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(adapters.empty());
  SetAdaptersAddressesSource({});
}

// The name ends before the first dot. A percent sign passes through, an empty host gives an empty
// name, and the stale text is replaced.
TEST(ComputerName, IsTheHostNameUpToItsFirstDot) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"kitchen-pc", "kitchen-pc"}, {"kitchen-pc.home.lan", "kitchen-pc"}, {"50%off", "50%off"}, {"", ""}};
  for (const auto& c : cases) {
    SetHostNameSource([&](std::string* name) {
      *name = c.host;
      return true;
    });
    std::string name = "stale";
    EXPECT_TRUE(GetComputerName(&name));
    EXPECT_EQ(name, c.expected) << c.host;
  }
  // A failing source leaves the output empty even though it wrote partial text.
  SetHostNameSource([](std::string* name) {
    *name = "partial";
    return false;
  });
  std::string name;
  EXPECT_FALSE(GetComputerName(&name));
  EXPECT_EQ(name, "");
  SetHostNameSource({});
}

}  // namespace
}  // namespace lw
