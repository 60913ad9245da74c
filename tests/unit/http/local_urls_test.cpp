/*
 * Checks which local addresses and server URLs are produced, by swapping in a fake adapter source
 * and capturing what enumeration prints to stdout. The fixture builds adapter records with a fixed
 * hardware address, mask and gateway, so each printed block can be matched exactly. TearDown
 * restores the system adapter query and clears settings, so an HttpPort set in one test does not
 * carry into the next. The last test runs against the real system adapter list.
 */
#include "http/local_urls.h"

#include <gtest/gtest.h>

#include "platform/adapters_info.h"
#include "platform/settings.h"

namespace lw {
namespace {

class LocalUrlsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Passing nullptr brings back the system query, which AdaptersInfoTest relies on. Clearing
    // settings drops HttpPort, so the next test sees port 8080.
    SetAdaptersInfoSource(nullptr);
    Settings::Instance().Clear();
  }
  // comboIndex and index are both set to the index, so the printed "ComboIndex" and "Index" lines
  // show the same number. The name is derived from it, for example 2 gives "eth2".
  static AdapterInfo Adapter(uint32_t index, const std::string& ip, uint32_t type = MIB_IF_TYPE_ETHERNET) {
    AdapterInfo a;
    a.comboIndex = index;
    a.index = index;
    a.adapterName = "eth" + std::to_string(index);
    a.description = "Adapter " + std::to_string(index);
    a.address = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
    a.type = type;
    a.ipAddress = ip;
    a.ipMask = "255.255.255.0";
    a.gateway = "192.168.1.1";
    return a;
  }
};

TEST_F(LocalUrlsTest, LoopbackFirstThenFirstAddressOfEachConnectedAdapterOnce) {
  SetAdaptersInfoSource([](std::vector<AdapterInfo>& out) {
    out = {Adapter(2, "192.168.1.5"), Adapter(3, "0.0.0.0"), Adapter(4, "10.0.0.7", 71),
           Adapter(5, "192.168.1.5")};
    return 0u;
  });
  // Enumeration prints every adapter it reads, so stdout is captured both to check that output and
  // to keep it out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(EnumerateLocalAddresses(),
            (std::vector<std::string>{"127.0.0.1", "192.168.1.5", "10.0.0.7", "192.168.1.5"}));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      printed.find(
          "\tComboIndex: \t2\n\tAdapter Name: \teth2\n\tAdapter Desc: \tAdapter 2\n"
          "\tAdapter Addr: \t00-1A-2B-C3-D4-EF\n\tIndex: \t2\n\tType: \tEthernet\n"
          "\tIP Address: \t192.168.1.5\n\tIP Mask: \t255.255.255.0\n\tGateway: \t192.168.1.1\n\t***\n\n"),
      std::string::npos)
      << printed;
  // A type with no name is printed with its number.
  EXPECT_NE(printed.find("\tType: \tUnknown type 71\n"), std::string::npos);

  // A duplicate address is registered once.
  Settings::Instance().Set("HttpPort", "18081");
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetLocalUrls(), (std::vector<std::string>{"http://127.0.0.1:18081/", "http://192.168.1.5:18081/",
                                                      "http://10.0.0.7:18081/"}));
  testing::internal::GetCapturedStdout();
}

TEST_F(LocalUrlsTest, FailedQueryLeavesOnlyLoopback) {
  // The source fails without filling the list. Only loopback remains, on port 8080 because no
  // HttpPort is set, and the error code is printed (232 here).
  SetAdaptersInfoSource([](std::vector<AdapterInfo>&) { return ERROR_NO_DATA; });
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetLocalUrls(), std::vector<std::string>{"http://127.0.0.1:8080/"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetAdaptersInfo failed with error: 232\n");
}

TEST(AdaptersInfoTest, SystemListHasNoLoopbackAdapter) {
  std::vector<AdapterInfo> adapters;
  const uint32_t result = GetAdaptersInfo(adapters);
  // A machine with no adapters reports ERROR_NO_DATA, which is accepted.
  ASSERT_TRUE(result == ERROR_SUCCESS || result == ERROR_NO_DATA) << result;
  for (const auto& a : adapters) {
    EXPECT_NE(a.type, MIB_IF_TYPE_LOOPBACK) << a.adapterName;
    EXPECT_NE(a.ipAddress, "127.0.0.1") << a.adapterName;
    EXPECT_NE(a.index, 0u) << a.adapterName;
  }
}

}  // namespace
}  // namespace lw
