// The ServerInfo message: which addresses it names and its exact bytes.
#include "discovery/server_info.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/adapters_addresses.h"
#include "platform/host_name.h"
#include "platform/settings.h"
#include "platform/win_types.h"

namespace lw {
namespace {

UnicastAddress V4(const char* text) {
  UnicastAddress u;
  u.family = AF_INET;
  inet_pton(AF_INET, text, &u.v4);
  return u;
}

UnicastAddress V6(const char* text) {
  UnicastAddress u;
  u.family = AF_INET6;
  inet_pton(AF_INET6, text, &u.v6);
  return u;
}

AdapterAddresses Adapter(const char* name, bool up, std::vector<UnicastAddress> unicast) {
  AdapterAddresses a;
  a.name = name;
  a.operUp = up;
  a.unicast = std::move(unicast);
  return a;
}

// Each test starts with no settings and the host name studio, so the announced port is 8080 unless
// a test sets HttpPort.
class ServerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::Instance().Clear();
    UseHostName("studio");
  }
  void TearDown() override {
    SetAdaptersAddressesSource({});
    SetHostNameSource({});
    Settings::Instance().Clear();
  }
  // The lambda keeps its own copy of the list, so every query gets the same adapters and return
  // code.
  void UseAdapters(std::vector<AdapterAddresses> adapters, uint32_t rc = ERROR_SUCCESS) {
    SetAdaptersAddressesSource([adapters, rc](std::vector<AdapterAddresses>* out) {
      *out = adapters;
      return rc;
    });
  }
  void UseHostName(std::string name, bool ok = true) {
    SetHostNameSource([name, ok](std::string* out) {
      *out = name;
      return ok;
    });
  }
  // Pre-filling with x means only bytes the builder writes can appear before its terminator.
  std::string Build() {
    std::array<char, kDiscoveryMessageBufferSize> buffer;
    buffer.fill('x');
    BuildServerInfoMessage(buffer);
    return std::string(buffer.data());  // stops at the terminator, which must be there
  }
  static std::string Document(const std::string& address, const std::string& port, const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HM>\n    <ServerInfo ip_address=\"" + address +
           "\" port=\"" + port + "\" computer_name=\"" + name + "\"/>\n</HM>\n";
  }
};

TEST_F(ServerInfoTest, ListsIpv4AddressesOfAdaptersThatAreUpInOrderWithDuplicates) {
  UseAdapters({
      Adapter("eth0", true, {V4("192.168.1.20"), V6("fe80::1"), V4("192.168.1.21")}),
      Adapter("eth1", false, {V4("10.9.9.9")}),
      Adapter("wg0", true, {V4("192.168.1.20")}),
      Adapter("lo", true, {V4("127.0.0.1"), V6("::1")}),
  });
  EXPECT_EQ(ListIpv4Addresses(),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.21", "192.168.1.20", "127.0.0.1"}));

  UseAdapters({Adapter("eth0", true, {V4("192.168.1.20")})}, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(ListIpv4Addresses().empty());
  EXPECT_EQ(Build(), "");
}

TEST_F(ServerInfoTest, OneAddressGivesOneDocumentWithPortAndEscapedName) {
  UseAdapters({Adapter("eth0", true, {V4("192.168.1.20")})});
  // The name is cut at .home. Then the quote, apostrophe, angle brackets and ampersand become XML
  // entities, while the percent sign stays.
  UseHostName("Bob's \"50%\" <PC> & co.home");
  EXPECT_EQ(Build(), Document("192.168.1.20", "8080", "Bob&apos;s &quot;50%&quot; &lt;PC&gt; &amp; co"));
}

// Each document ends in a newline, and one more newline separates the two documents.
TEST_F(ServerInfoTest, TwoAddressesGiveTwoCompleteDocumentsInOrder) {
  UseAdapters({Adapter("eth0", true, {V4("192.168.1.20")}), Adapter("eth1", true, {V4("10.0.0.7")})});
  std::string message = Build();
  EXPECT_EQ(message,
            Document("192.168.1.20", "8080", "studio") + "\n" + Document("10.0.0.7", "8080", "studio"));

  // Each part parses on its own, as a phone reading the datagram would.
  size_t second = message.find("<?xml", 1);
  ASSERT_NE(second, std::string::npos);
  // Splits at the second XML declaration and parses each half with tinyxml2.
  for (const std::string& part : {message.substr(0, second), message.substr(second)}) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(part.c_str()), tinyxml2::XML_SUCCESS) << part;
    ASSERT_NE(doc.FirstChildElement("HM"), nullptr);
    EXPECT_NE(doc.FirstChildElement("HM")->FirstChildElement("ServerInfo"), nullptr);
  }
}

// 8091 and 65535 are announced as set. 0, 70000 and non-numeric text fall back to 8080.
TEST_F(ServerInfoTest, PortFollowsTheHttpPortSetting) {
  UseAdapters({Adapter("eth0", true, {V4("10.0.0.7")})});
  struct Case {
    const char* setting;
    const char* announced;
  } cases[] = {{"8091", "8091"}, {"65535", "65535"}, {"0", "8080"}, {"70000", "8080"}, {"http", "8080"}};
  for (const auto& c : cases) {
    Settings::Instance().Set("HttpPort", c.setting);
    EXPECT_EQ(Build(), Document("10.0.0.7", c.announced, "studio")) << c.setting;
  }
}

TEST_F(ServerInfoTest, UnreadableNameIsAnnouncedEmpty) {
  UseAdapters({Adapter("eth0", true, {V4("10.0.0.7")})});
  // A source that reports failure has its text ignored, leaving computer_name empty.
  UseHostName("ignored", false);
  EXPECT_EQ(Build(), Document("10.0.0.7", "8080", ""));
}

// Each document here is 127 bytes plus a one-byte separator, so twelve need 1535 bytes. The
// message stops at kDiscoveryMessageMaxLength, with the first document still whole.
TEST_F(ServerInfoTest, LongMessageIsCutTo1022Bytes) {
  std::vector<UnicastAddress> many;
  for (int i = 0; i < 12; ++i) many.push_back(V4(("10.0.0." + std::to_string(100 + i)).c_str()));
  UseAdapters({Adapter("eth0", true, many)});
  std::string message = Build();
  ASSERT_EQ(message.size(), kDiscoveryMessageMaxLength);
  EXPECT_EQ(message.rfind(Document("10.0.0.100", "8080", "studio") + "\n", 0), 0u);
}

}  // namespace
}  // namespace lw
