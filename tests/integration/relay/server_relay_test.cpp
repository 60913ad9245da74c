// The server as shipped: its start-up logs the PC in through the relay
// companion it starts, registrations hand out that login, and its shutdown
// logs out once. Nothing it or its helpers write holds a relay secret.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "companion_process.h"
#include "platform/ini_file.h"
#include "support/netns_environment.h"
#include "support/private_bus.h"
#include "support/raw_http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kFallbackPassword = "Fb-9f2c-secret";

// md5sum of the text, by the system's tool rather than our own code.
std::string Md5sum(const std::string& text) {
  TempDir dir;
  auto file = dir.path() / "name";
  std::ofstream(file, std::ios::binary) << text;
  std::string command = "md5sum " + file.string();
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char out[64] = {};
  size_t n = std::fread(out, 1, 32, p);
  ::pclose(p);
  return std::string(out, n);
}

[[maybe_unused]] auto* const netnsEnvironment = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::vector<std::string> FilesContaining(const std::filesystem::path& dir, const std::string& text,
                                         const std::filesystem::path& except) {
  std::vector<std::string> hits;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path() == except) continue;
    if (test::ReadFile(e.path()).find(text) != std::string::npos) hits.push_back(e.path().string());
  }
  return hits;
}

TEST(ServerRelayTest, StartRegistersTheBoardLogsInAndStopLogsOutOnce) {
  LW_REQUIRE_PRIVATE_NETWORK();
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir state;
  const auto settingsFile = state.path() / "lookwatch.conf";
  std::ofstream(settingsFile) << "RelayAccountDomain = @relay.lookwatch.test\n"
                              << "relayDomain = relay.lookwatch.test\n"
                              << "FallbackRelayUser = lookwatch-fallback\n"
                              << "FallbackRelayPassword = " << kFallbackPassword << "\n";
  // The simulated board, whose SMBIOS the server finds in the board's memory.
  ::setenv("LOOKWATCH_BOARD_FILE", (std::string(LW_SOURCE_DIR) + "/board/boards/desktop.json").c_str(), 1);
  const std::string own = "KRO_LW-Z990_DESKTOP_SIM0000A1B2C3@relay.lookwatch.test";
  const std::string ownPassword = Md5sum(own).substr(7);
  ASSERT_EQ(ownPassword.size(), 25u);

  const auto companionLog = state.path() / "log" / "QORVRelayWS.log";
  const auto answers = state.path() / "RelayServerAgent.ini";
  const uint16_t port = FreeLoopbackPort();
  std::string ticket;
  {
    test::ServerProcess server(bus.address(), state.path(), port);
    ASSERT_TRUE(WaitFor([&] { return test::LogMessages(companionLog).size() >= 6; }, 60s));
    EXPECT_EQ(
        test::LogMessages(companionLog),
        (Lines{"service area: user " + own + ": result 0", "login: user " + own + ": result 6",
               "service area: user lookwatch-fallback: result 0", "registration: user " + own + ": result 0",
               "service area: user " + own + ": result 0", "login: user " + own + ": result 0"}));
    ticket = GetPrivateProfileString("Common", "DeviceTicket", "", answers);
    ASSERT_EQ(ticket.size(), 32u);

    // A phone registering receives the PC's own login.
    const std::string body = "<HM><DeviceInfo id='phone-1' type='phone' os='android'/></HM>";
    RawHttpResponse r;
    ASSERT_TRUE(WaitFor(
        [&] {
          r = RawHttpExchange(
              port,
              "POST /register_device HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
          return r.status == 200;
        },
        60s));
    EXPECT_NE(r.body.find("<LoginInfo id='" + own + "' password='" + ownPassword + "'"), std::string::npos)
        << r.body;
    EXPECT_TRUE(server.Stop());
  }
  Lines log = test::LogMessages(companionLog);
  EXPECT_EQ(std::count(log.begin(), log.end(), "logout: result 0"), 1);
  EXPECT_EQ(log.back(), "message 5007");
  const std::string tunnelLog = test::ReadFile(state.path() / "qorvnatnl.log");
  EXPECT_NE(tunnelLog.find("natnl_lib_init: device address dev-"), std::string::npos) << tunnelLog;

  // A second start with the same state folder: the account is known.
  {
    test::ServerProcess server(bus.address(), state.path(), port);
    ASSERT_TRUE(WaitFor([&] { return test::LogMessages(companionLog).size() >= log.size() + 2; }, 60s));
    EXPECT_TRUE(server.Stop());
  }
  Lines second = test::LogMessages(companionLog);
  EXPECT_EQ(Lines(second.begin() + static_cast<std::ptrdiff_t>(log.size()), second.end()),
            (Lines{"service area: user " + own + ": result 0", "login: user " + own + ": result 0",
                   "logout: result 0", "message 5007"}));

  // No log, answer or store holds the relay password, the fallback password
  // or the ticket (the settings file is where the fallback password lives).
  EXPECT_EQ(FilesContaining(state.path(), ownPassword, settingsFile), std::vector<std::string>{});
  EXPECT_EQ(FilesContaining(state.path(), kFallbackPassword, settingsFile), std::vector<std::string>{});
  EXPECT_EQ(FilesContaining(state.path(), ticket, settingsFile), std::vector<std::string>{});
  ::unsetenv("LOOKWATCH_BOARD_FILE");
}

}  // namespace
}  // namespace lw
