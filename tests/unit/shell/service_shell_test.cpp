/*
 * Runs ServiceShell inside its own network namespace, with temporary program and state folders, a
 * fixed HTTP port and a test::FakeFirewall, and checks what it starts and stops. SetUp installs
 * sinks that copy Error notices into notices and "shell: " debug lines into steps under one mutex;
 * tests read these to check counts and the order of start and stop steps. Some tests install a
 * QORVRelayWS script that logs each start to companion.log, so starts can be counted after the
 * fact. TearDown undoes SetUp's sinks, PATH and paths.
 */
#include "shell/service_shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "commands/my_win_http_server.h"
#include "fake_firewall.h"
#include "platform/debug_output.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "shell/firewall_rules.h"
#include "support/netns_environment.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// The server object listens on every local address: these tests run in a
// network namespace of their own, where that is loopback only.
[[maybe_unused]] auto* const netnsEnvironment = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// The port the shell is told to serve on and that Listening probes.
constexpr int kPort = 18080;

class ServiceShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PRIVATE_NETWORK();
    savedPaths = Paths::Current();
    Paths::SetCurrent(Paths::WithStateDir(programDir.path(), stateDir.path()));
    Settings::Instance().Set("HttpPort", std::to_string(kPort));
    savedPath = getenv("PATH");
    // Nothing called QORVRelayWS may be found outside the program folder.
    setenv("PATH", "/usr/bin:/bin", 1);
    SetFirewallSleepForTesting([](std::chrono::milliseconds) {});
    // Only the shell's own notices; the backend reports its missing plug-ins.
    SetNoticeSink([this](const Notice& n) {
      std::lock_guard<std::mutex> lock(mutex);
      // Only Error notices are kept.
      if (n.caption == "Error") notices.push_back(n);
    });
    SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      // Drops the 7-character prefix and the last character: a 15-character "shell: started" plus
      // one final character gives "started".
      if (line.rfind("shell: ", 0) == 0) steps.push_back(line.substr(7, line.size() - 8));
    });
    options.httpPort = kPort;
    options.companionWait = 300ms;
  }
  void TearDown() override {
    // Nothing is restored unless NetnsEnvironment::entered is set.
    if (!NetnsEnvironment::entered) return;
    SetDebugOutputSink({});
    SetNoticeSink({});
    SetFirewallSleepForTesting({});
    setenv("PATH", savedPath.c_str(), 1);
    Paths::SetCurrent(savedPaths);
  }

  // A companion that notes each start and then stays until it is ended.
  void InstallCompanion() {
    const auto path = programDir.path() / "QORVRelayWS";
    // Logs the start and then execs sleep, so the started pid stays the one running until it is
    // ended.
    std::ofstream(path) << "#!/bin/sh\necho started >> " << (stateDir.path() / "companion.log").string()
                        << "\nexec sleep 60\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  int CompanionStarts() {
    std::ifstream in(stateDir.path() / "companion.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "started";
    return n;
  }
  std::vector<std::string> Steps() {
    std::lock_guard<std::mutex> lock(mutex);
    return steps;
  }
  int CountStep(const std::string& step) {
    int n = 0;
    // Counts exact matches only.
    for (const auto& s : Steps()) n += s == step;
    return n;
  }

  TempDir programDir, stateDir;
  Paths savedPaths;
  std::string savedPath;
  test::FakeFirewall firewall;
  ShellOptions options;
  std::mutex mutex;
  std::vector<Notice> notices;
  std::vector<std::string> steps;
};

// Connecting to loopback succeeds only while something listens on the port.
bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(ServiceShellTest, MissingCompanionShowsOneErrorAndTheServerStillServes) {
  EventLoop loop;
  ServiceShell shell(loop, options);
  shell.StartServices();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].caption, "Error");
    // The only notice is the system's text for the missing companion.
    EXPECT_EQ(notices[0].text, "No such file or directory");
  }
  EXPECT_EQ(shell.RelayCompanion().pidFd, -1);
  ASSERT_NE(shell.Server(), nullptr);
  EXPECT_TRUE(Listening(kPort));
  EXPECT_TRUE(loop.HasTimer(ServiceShell::kHideTimerId));
  EXPECT_TRUE(loop.HasTimer(ServiceShell::kAlertTimerId));
  // The firewall was opened for the ports actually served.
  ASSERT_EQ(firewall.state().rules.size(), 4u);
  EXPECT_EQ(firewall.state().rules[0].localPorts, std::to_string(kPort));
  EXPECT_EQ(firewall.state().rules[1].applicationName, (programDir.path() / "KROLookwatchServer").string());

  shell.StopServices();
  EXPECT_EQ(shell.Server(), nullptr);
  EXPECT_FALSE(Listening(kPort));
  EXPECT_FALSE(loop.HasTimer(ServiceShell::kAlertTimerId));
  shell.StopServices();  // nothing left: closes nothing twice
  // The second StopServices logged no second stop step.
  EXPECT_EQ(CountStep("stop: HTTP server and server object"), 1);
  EXPECT_EQ(CountStep("stop: relay companion"), 0);
}

TEST_F(ServiceShellTest, CompanionIsStartedOnceAndEndedAtShutdown) {
  InstallCompanion();
  EventLoop loop;
  ServiceShell shell(loop, options);
  shell.StartServices();
  EXPECT_TRUE(notices.empty());
  const pid_t pid = shell.RelayCompanion().pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(shell.RelayCompanion().exited);
  // Signal 0 only checks that the pid exists.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(CompanionStarts(), 1);

  shell.StopServices();
  EXPECT_EQ(shell.RelayCompanion().pidFd, -1);
  // Reaped by the shell, so the pid is gone rather than a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  shell.StopServices();
  // Ended once even though StopServices ran twice, and never restarted.
  EXPECT_EQ(CountStep("stop: relay companion"), 1);
  EXPECT_EQ(CompanionStarts(), 1);
}

TEST_F(ServiceShellTest, RunHidesOnceServesUntilTheCloseRequestAndStopsInOrder) {
  InstallCompanion();
  EventLoop loop;
  ServiceShell shell(loop, options);
  bool visibleAtStart = false;
  bool servedWhileRunning = false;
  // A stand-in for Ctrl-C, 300 ms into the run.
  loop.SetTimer(99, 300ms, [&](unsigned) {
    servedWhileRunning = Listening(kPort);
    loop.RequestClose();
  });
  // Posted before Run, so it sees the state at the very start of the run.
  loop.Post([&] { visibleAtStart = shell.Visible(); });
  // Run returns 0 once the close request has been handled.
  EXPECT_EQ(shell.Run(), 0);

  EXPECT_TRUE(visibleAtStart);
  EXPECT_FALSE(shell.Visible());
  EXPECT_TRUE(servedWhileRunning);
  EXPECT_FALSE(Listening(kPort));
  const std::vector<std::string> expected = {"start: firewall rules",
                                             "start: discovery",
                                             "start: relay companion",
                                             "start: hardware monitor",
                                             "start: alert timer",
                                             "start: push client",
                                             "start: server object",
                                             "start: HTTP server",
                                             "started",
                                             "window hidden",
                                             "close requested",
                                             "stop: alert timer",
                                             "stop: HTTP server and server object",
                                             "stop: relay companion"};
  // Steps not in expected are dropped and the rest keep their order, so the comparison checks
  // order without fixing every step.
  std::vector<std::string> got;
  for (const auto& s : Steps()) {
    if (std::find(expected.begin(), expected.end(), s) != expected.end()) got.push_back(s);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace lw
