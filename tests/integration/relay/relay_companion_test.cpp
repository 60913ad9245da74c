// The login chain against the real relay companion program and the tunnel
// library stand-in, over a private bus.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "companion_process.h"
#include "platform/bus.h"
#include "platform/firmware_tables.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "relay/relay_credentials.h"
#include "relay/relay_login_state.h"
#include "relay/relay_settings.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The fallback password is both in the in-process Settings and in the settings file, so the leak
// check can search every other file for it.
const std::string kFallbackPassword = "fallback-Secret-123";

// Builds a fake firmware tree under root: an entry point file that holds only the "_SM3_"
// signature padded with zeros to 0x18 bytes, and a DMI table holding one baseboard structure.
// SetUp points SetFirmwareRoot at this tree, and MakeRelayCredentials then derives the user from
// it. The first test expects the product "X99 PRO" and the serial "AB 12" to give
// "KRO_X99_PRO_AB_12".
void WriteBaseboard(const std::filesystem::path& root) {
  // Type 2 with product "X99 PRO" (string 2) and serial "AB 12" (string 4), then the end.
  std::vector<uint8_t> t = {2, 8, 0x02, 0x00, 1, 2, 0, 4};
  // strlen + 1 copies each string together with its terminating zero byte.
  for (const char* s : {"Maker", "X99 PRO", "1.0", "AB 12"}) t.insert(t.end(), s, s + std::strlen(s) + 1);
  // A second zero after the last string's terminator closes the string set.
  t.push_back(0);
  for (uint8_t b : {127, 4, 0xFF, 0xFE, 0, 0}) t.push_back(b);
  auto dir = root / "dmi" / "tables";
  std::filesystem::create_directories(dir);
  // Only the first five bytes are set, and the rest of the entry point stays zero.
  std::vector<char> entry(0x18, 0);
  std::memcpy(entry.data(), "_SM3_", 5);
  std::ofstream(dir / "smbios_entry_point", std::ios::binary).write(entry.data(), entry.size());
  std::ofstream(dir / "DMI", std::ios::binary).write(reinterpret_cast<const char*>(t.data()), t.size());
}

// Every file under dir, except the given ones, that contains text.
std::vector<std::string> FilesContaining(const std::filesystem::path& dir, const std::string& text,
                                         const std::vector<std::filesystem::path>& except = {}) {
  // Paths in except are compared for exact equality with the paths the iterator yields.
  // settingsFile matches because it is built from the same state.path() the walk starts from.
  std::vector<std::string> hits;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (std::find(except.begin(), except.end(), e.path()) != except.end()) continue;
    // Each regular file is read whole in binary mode, so a secret is found anywhere in a file, not
    // just in text lines.
    if (test::ReadFile(e.path()).find(text) != std::string::npos) hits.push_back(e.path().string());
  }
  return hits;
}

// Each test gets its own private bus, firmware tree and state folder, and the fixture restores the
// global paths, settings and firmware root afterwards.
class RelayCompanionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body, and SetUp stops at that point.
    ASSERT_TRUE(bus.ok());
    // Exported before any window lookup, so this process and the companion it spawns, which
    // inherits the environment, meet on the same bus.
    bus.Export();
    // With in-process windows turned off, FindWindowW and the relay login reach the companion's
    // window over the bus.
    UseInProcessWindows(false);
    WriteBaseboard(firmware.path());
    SetFirmwareRoot(firmware.path());
    saved = Paths::Current();
    // Redirects the state folder to the temp dir, so credentials, answers and logs from this
    // process land where the tests inspect them.
    Paths::SetCurrent(Paths::WithStateDir(LW_BIN_DIR, state.path()));
    Settings& s = Settings::Instance();
    s.Set(kRelayAccountDomainKey, "@relay.example");
    s.Set(kRelayDomainKey, "relay.example.net");
    s.Set(kFallbackRelayUserKey, "kro-fallback");
    s.Set(kFallbackRelayPasswordKey, kFallbackPassword);
    settingsFile = state.path() / "lookwatch.conf";
    // The companion process reads the fallback user and password from this file, because it cannot
    // see this process's Settings.
    std::ofstream(settingsFile) << "FallbackRelayUser = kro-fallback\nFallbackRelayPassword = "
                                << kFallbackPassword << "\n";
  }
  // StopRelayLogin runs first so a login left open by a failed test ends while the bus and paths
  // it used still exist. The other global changes are undone after that, for the tests that
  // follow.
  void TearDown() override {
    StopRelayLogin();
    SetRelayStepTimeout(0ms);
    Settings::Instance().Clear();
    Paths::SetCurrent(saved);
    SetFirmwareRoot("/sys/firmware");
  }

  // The companion writes its log directly in the data folder passed to it.
  Lines CompanionLog() const { return test::LogMessages(state.path() / "QORVRelayWS.log"); }

  test::PrivateBus bus;
  TempDir firmware;
  TempDir state;
  Paths saved;
  std::filesystem::path settingsFile;
};

// The first block registers a new account against a fresh companion. The second block then logs in
// with a fresh process and the same data folder.
TEST_F(RelayCompanionTest, NewBoardRegistersOnceAndLogsOutOnce) {
  const std::string own = "KRO_X99_PRO_AB_12@relay.example";
  std::string user, password;
  // Built from the fake baseboard plus the account domain set in SetUp.
  ASSERT_TRUE(MakeRelayCredentials(&user, &password));
  ASSERT_EQ(user, own);

  {
    // Scoped so that this companion's destructor has run before the second process starts.
    test::CompanionProcess companion(state.path(), settingsFile);
    ASSERT_TRUE(companion.WaitReady());
    StartRelayLogin();
    RelayLogin login = RelayLoginState::Instance().CurrentLogin();
    EXPECT_EQ(login.relayId, own);
    EXPECT_EQ(login.relayPassword, password);
    // The first login of the own account ends with result 6. That outcome leads to a service-area
    // request with the fallback user, a registration, and a second, successful service-area and
    // login pair.
    EXPECT_EQ(CompanionLog(),
              (Lines{"service area: user " + own + ": result 0", "login: user " + own + ": result 6",
                     "service area: user kro-fallback: result 0", "registration: user " + own + ": result 0",
                     "service area: user " + own + ": result 0", "login: user " + own + ": result 0"}));

    // The answers file holds the device ticket and ID while the login is active.
    const auto answers = state.path() / "RelayServerAgent.ini";
    const std::string ticket = GetPrivateProfileString("Common", "DeviceTicket", "", answers);
    const std::string deviceId = GetPrivateProfileString("Common", "DeviceID", "", answers);
    // A ticket of exactly 32 characters also matches the "ticket length 32" line expected in the
    // tunnel log.
    ASSERT_EQ(ticket.size(), 32u);
    const std::string tunnelLog = test::ReadFile(state.path() / "qorvnatnl.log");
    EXPECT_NE(
        tunnelLog.find("natnl_lib_init: device address " + deviceId + "@relay.example.net, ticket length 32"),
        std::string::npos)
        << tunnelLog;
    EXPECT_NE(tunnelLog.find("relays (2): relay-0.relay.invalid:8443, relay-1.relay.invalid:8443"),
              std::string::npos)
        << tunnelLog;

    // After stopping, the last two companion lines must be the logout followed by message 5007.
    // The logout must appear exactly once.
    StopRelayLogin();
    Lines log = CompanionLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.end() - 2, log.end()), (Lines{"logout: result 0", "message 5007"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "logout: result 0"), 1);
    // The default "gone" comes back only if the DeviceTicket key has been removed from the answers
    // file.
    EXPECT_EQ(GetPrivateProfileString("Common", "DeviceTicket", "gone", answers), "gone");
    EXPECT_NE(test::ReadFile(state.path() / "qorvnatnl.log").find("natnl_lib_deinit: stopped"),
              std::string::npos);

    // No secret is written anywhere but where it belongs.
    EXPECT_EQ(FilesContaining(state.path(), password), std::vector<std::string>{});
    // Because the ticket was removed from the answers file, no file at all may still contain it.
    EXPECT_EQ(FilesContaining(state.path(), ticket), std::vector<std::string>{});
    // The settings file is the only place the fallback password may appear.
    EXPECT_EQ(FilesContaining(state.path(), kFallbackPassword, {settingsFile}), std::vector<std::string>{});
    // Stop returns true only if SIGTERM led to exit status 0 within 5 s.
    EXPECT_TRUE(companion.Stop());
  }

  // A second start with the same data folder and a new companion process:
  // the account is known, so only the two requests of the first attempt.
  test::CompanionProcess companion(state.path(), settingsFile);
  ASSERT_TRUE(companion.WaitReady());
  // The log is appended to across processes, so only the lines after this count are compared.
  const size_t before = CompanionLog().size();
  StartRelayLogin();
  EXPECT_TRUE(RelayLoginState::Instance().HasLogin());
  Lines log = CompanionLog();
  EXPECT_EQ(Lines(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (Lines{"service area: user " + own + ": result 0", "login: user " + own + ": result 0"}));
}

// The setting appended here makes the companion take messages without answering, so every login
// step runs into its time limit.
TEST_F(RelayCompanionTest, AnswerlessCompanionFailsWithinTheLimit) {
  std::ofstream(settingsFile, std::ios::app) << "RelayWSNoAnswer = 1\n";
  test::CompanionProcess companion(state.path(), settingsFile);
  ASSERT_TRUE(companion.WaitReady());
  // Shortens each login step's limit to 1 s. TearDown sets it back to 0ms.
  SetRelayStepTimeout(1s);
  auto started = std::chrono::steady_clock::now();
  StartRelayLogin();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(RelayLoginState::Instance().HasLogin());
  EXPECT_EQ(RelayLoginState::Instance().Status(), -1);
  // Two messages of the two attempts, each given up after its 1 s limit.
  EXPECT_LT(took, 8s);
  // At least 2 s, because both attempts wait out their full 1 s. The upper bound of 8 s leaves
  // room for start-up and bus delays.
  EXPECT_GE(took, 2s);
  EXPECT_TRUE(companion.Stop());
}

// No companion is started here, so the login finds no window, returns quickly, and writes no
// companion log.
TEST_F(RelayCompanionTest, WithoutCompanionStartUpFinishesAtOnce) {
  auto started = std::chrono::steady_clock::now();
  StartRelayLogin();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(RelayLoginState::Instance().HasLogin());
  EXPECT_FALSE(std::filesystem::exists(state.path() / "QORVRelayWS.log"));
}

// The companion is told to use its own bus, which the test then tears down while the companion is
// running.
TEST_F(RelayCompanionTest, CompanionEndsWhenItsBusGoesAway) {
  auto ownBus = std::make_unique<test::PrivateBus>();
  ASSERT_TRUE(ownBus->ok());
  test::CompanionProcess companion(state.path(), settingsFile, {"--bus", ownBus->address()});
  // Switched so that WaitReady looks for the window on the companion's bus. It is switched back
  // before the ASSERT, so a failure cannot leave the choice pointing at a bus about to be
  // destroyed.
  SetBusChoice(ownBus->address());
  const bool ready = companion.WaitReady();
  SetBusChoice(bus.address());
  ASSERT_TRUE(ready);
  // Destroying the PrivateBus takes the companion's bus away. The companion is then expected to
  // exit with code 1 within 5 s.
  ownBus.reset();
  // It says so and stops, instead of aborting or hanging on.
  EXPECT_EQ(companion.WaitExit(5s), 1);
}

// Orphans get reparented to this test process, so after the shell parent is killed the companion
// can still be reaped with waitpid.
TEST_F(RelayCompanionTest, CompanionEndsWhenTheProgramThatStartedItIsKilled) {
  // Orphans come to us, so the companion can be waited for once its parent is gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto pidFile = state.path() / "companion.pid";
  // With sh -c, the argument after the script becomes $0. The shell starts the companion in the
  // background, writes its pid to $3, and waits for it.
  const std::string script = "\"$0\" --data-dir \"$1\" --settings \"$2\" & echo $! > \"$3\"; wait";
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   script,
                                   std::string(LW_BIN_DIR) + "/QORVRelayWS",
                                   state.path().string(),
                                   settingsFile.string(),
                                   pidFile.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t parent = -1;
  ASSERT_EQ(posix_spawn(&parent, args[0], nullptr, nullptr, args.data(), environ), 0);
  bool ready = false;
  // Polls for the window for up to 500 × 20 ms, which is 10 s.
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = FindWindowW(kRelayWindowTitle).has_value();
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ready) << "the companion never owned its window";
  pid_t companion = -1;
  // The pid file is only read after the window shows up. By that time the shell's echo has
  // normally already run.
  std::ifstream(pidFile) >> companion;
  ASSERT_GT(companion, 0);

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  int status = 0;
  pid_t ended = 0;
  // Allows up to 500 × 10 ms, which is 5 s, for the companion to notice its parent is gone and
  // exit.
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = ::waitpid(companion, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  // Subreaper mode is switched off before the assertions, so a failing test does not leave it on
  // for later tests.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  // A companion that is still running is killed so it does not outlive the test. It is not reaped
  // here.
  if (ended == 0) ::kill(companion, SIGKILL);
  ASSERT_EQ(ended, companion) << "the companion outlived the program that started it";
  // Leaving because the parent died must be a normal exit with status 0, not a crash or a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace lw
