// For test programs that start the whole server: the server listens on
// every local address and announces itself by multicast, so it must only
// ever see a private network namespace with loopback alone. Register the
// environment once per test program and call RequirePrivateNetwork() at the
// start of each test (it skips the test when the namespace is missing).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/private_netns.h"

namespace lw {

class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { entered = geteuid() == 0 && EnterPrivateNetworkNamespace(&why); }
  static inline bool entered = false;
  static inline std::string why = "not root";
};

}  // namespace lw

#define LW_REQUIRE_PRIVATE_NETWORK()                                                        \
  do {                                                                                      \
    if (!::lw::NetnsEnvironment::entered)                                                   \
      GTEST_SKIP() << "needs a private network namespace: " << ::lw::NetnsEnvironment::why; \
  } while (0)
