// The server as shipped, with the simulated board, the relay companion and a
// push-sink: registrations are stored, confirmed and survive restarts and
// SIGKILL; alarms reach every registered phone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/ini_file.h"
#include "support/netns_environment.h"
#include "support/private_bus.h"
#include "support/push_sink_process.h"
#include "support/raw_http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lw {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 50 ms; the condition is checked once more after the deadline, so one met in the last
// interval still counts.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Processes whose environment names this data folder and whose program is
// the relay companion: the companion a killed server left behind.
std::vector<pid_t> CompanionsOf(const std::filesystem::path& dataDir) {
  std::vector<pid_t> pids;
  const std::string marker = "LOOKWATCH_DATA_DIR=" + dataDir.string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // Processes whose exe link cannot be read are skipped, as are those running any other program.
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (ec || exe.filename() != "QORVRelayWS") continue;
    std::string env = ReadAll(e.path() / "environ");
    // environ entries are NUL-separated; as lines, a search for "\n" + marker + "\n" matches only
    // a whole entry, so data folder /tmp/a does not match LOOKWATCH_DATA_DIR=/tmp/ab.
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (("\n" + env).find("\n" + marker + "\n") != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Registered during static initialisation; gtest owns the environment and runs it around all
// tests.
[[maybe_unused]] auto* const netnsEnvironment = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// The server, and after a SIGKILL also the companion it started (nobody
// else would end it).
class ServerProcess : public test::ServerProcess {
 public:
  // Keeps the state directory so the companion can be found by its environment after a kill.
  ServerProcess(const test::PrivateBus& bus, const std::filesystem::path& stateDir, uint16_t port)
      : test::ServerProcess(bus.address(), stateDir, port), stateDir_(stateDir) {}
  void Kill() {
    test::ServerProcess::Kill();
    // Each companion found gets SIGKILL; WNOHANG keeps waitpid from blocking.
    for (pid_t companion : CompanionsOf(stateDir_)) {
      ::kill(companion, SIGKILL);
      ::waitpid(companion, nullptr, WNOHANG);
    }
    // Waits up to 5 s until no companion is left in /proc, so the next server starts without a
    // leftover one.
    WaitFor([&] { return CompanionsOf(stateDir_).empty(); }, 5s);
  }

 private:
  std::filesystem::path stateDir_;
};

// Content-Length is the body's byte count and Connection: close lets the exchange end when the
// server closes.
RawHttpResponse Register(uint16_t port, const std::string& id, const std::string& os) {
  const std::string body = "<HM><DeviceInfo id=\"" + id + "\" type=\"phone\" os=\"" + os + "\"/></HM>";
  return RawHttpExchange(port,
                         "POST /register_device HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                         "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool Registered(const RawHttpResponse& r) {
  // Counts as registered only with HTTP 200 and resultCode 0 in the body.
  return r.status == 200 && r.body.find("<Response resultCode='0' />") != std::string::npos;
}

class ServerPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus is exported and the board file variable set before the board starts, so the board
    // process inherits both.
    LW_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(bus_.ok());
    bus_.Export();
    ::setenv("LOOKWATCH_BOARD_FILE", (std::string(LW_SOURCE_DIR) + "/board/boards/desktop.json").c_str(), 1);
    ASSERT_TRUE(board_.Start());
  }
  // Only the board variable is undone; bus and board end with the fixture.
  void TearDown() override { ::unsetenv("LOOKWATCH_BOARD_FILE"); }

  // Truncates and rewrites the settings on each call, relay lines first and then extra, so a later
  // call replaces earlier settings whole.
  void WriteSettings(const std::string& extra) {
    std::ofstream(state_.path() / "lookwatch.conf") << "RelayAccountDomain = @relay.lookwatch.test\n"
                                                    << "relayDomain = relay.lookwatch.test\n"
                                                    << "FallbackRelayUser = lookwatch-fallback\n"
                                                    << "FallbackRelayPassword = Fb-secret-1\n"
                                                    << extra;
  }
  std::filesystem::path Ini() const { return state_.path() / "CommServiceAccessInfo.ini"; }

  test::PrivateBus bus_;
  test::BoardServiceProcess board_{bus_};
  TempDir state_;
  // One port per fixture, so a restarted server in the same test listens where the previous one
  // did.
  const uint16_t port_ = FreeLoopbackPort();
};

std::vector<test::ReceivedPush> WithTitle(const std::vector<test::ReceivedPush>& all,
                                          const std::string& title) {
  std::vector<test::ReceivedPush> out;
  for (const auto& p : all)
    if (p.title == title) out.push_back(p);
  return out;
}

TEST_F(ServerPushTest, RegistrationIsStoredConfirmedAndKeptAcrossARestartThatDeliversAlerts) {
  test::PushSinkProcess sink;
  ASSERT_TRUE(sink.Start());
  WriteSettings("PushServiceHost = 127.0.0.1\nPushServicePort = " + std::to_string(sink.port()) + "\n");
  std::string answer;
  {
    ServerProcess server(bus_, state_.path(), port_);
    RawHttpResponse r;
    // Retried for up to 60 s because the server needs time to start answering.
    ASSERT_TRUE(WaitFor([&] { return (r = Register(port_, "abc", "android")).status == 200; }, 60s));
    answer = r.body;
    EXPECT_TRUE(Registered(r)) << r.body;
    // The answer carries the LoginInfo element.
    EXPECT_NE(r.body.find("<LoginInfo id='KRO_"), std::string::npos) << r.body;
    EXPECT_EQ(GetPrivateProfileString("abc", "DeviceType", "", Ini()), "phone");
    EXPECT_EQ(GetPrivateProfileString("abc", "DeviceOs", "", Ini()), "android");
    // Registering pushes one confirmation to the new phone, sent with the push client's user
    // agent.
    ASSERT_TRUE(sink.WaitForPushes(1, 5000));
    auto confirmations = WithTitle(sink.Pushes(), "KRO Lookwatch Server");
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].deviceIds, std::vector<std::string>{"abc"});
    EXPECT_EQ(confirmations[0].content, "This device is successfully registered.");
    EXPECT_EQ(confirmations[0].userAgent, "WinHTTP Example/1.0");

    // Again with another os: same answer, file untouched, pushed again.
    const std::string file = ReadAll(Ini());
    r = Register(port_, "abc", "ios");
    // A repeat registration returns the same body, leaves the ini bytes unchanged and pushes one
    // more confirmation.
    EXPECT_EQ(r.body, answer);
    EXPECT_EQ(ReadAll(Ini()), file);
    EXPECT_TRUE(WaitFor([&] { return WithTitle(sink.Pushes(), "KRO Lookwatch Server").size() == 2; }, 5s));

    // An id the file cannot hold is refused and changes nothing.
    r = Register(port_, "x]y", "android");
    // An id with ']' is refused with resultCode -3 and the file is unchanged.
    EXPECT_NE(r.body.find("resultCode='-3'"), std::string::npos) << r.body;
    EXPECT_EQ(ReadAll(Ini()), file);
    EXPECT_TRUE(server.Stop());
  }
  // Leaving the scope stopped the server; the confirmation count stays at 2.
  EXPECT_EQ(WithTitle(sink.Pushes(), "KRO Lookwatch Server").size(), 2u);

  // After a restart, with temperatures in Fahrenheit, the phone gets alerts.
  WriteSettings("PushServiceHost = 127.0.0.1\nPushServicePort = " + std::to_string(sink.port()) +
                "\nTempUnit = 2\n");
  ServerProcess server(bus_, state_.path(), port_);
  // abc is already stored; registering again only waits for the server to answer.
  ASSERT_TRUE(WaitFor([&] { return Register(port_, "abc", "android").status == 200; }, 60s));
  const size_t before = sink.Pushes().size();
  ASSERT_TRUE(board_.Force("CPU", 950));
  // Up to 12 s for the first alert after forcing CPU to 950.
  ASSERT_TRUE(WaitFor([&] { return sink.Pushes().size() > before; }, 12s));
  std::this_thread::sleep_for(6s);  // one more tick: nothing new while it stays
  auto pushes = sink.Pushes();
  // Exactly one push for entering alarm, even across a further tick; 950 tenths give 95.0 °C,
  // which is 203.0 °F.
  ASSERT_EQ(pushes.size(), before + 1);
  EXPECT_EQ(pushes.back().deviceIds, std::vector<std::string>{"abc"});
  EXPECT_EQ(pushes.back().content, "CPU : 203.0 degree Fahrenheit\r\n");
  EXPECT_EQ(pushes.back().title, "");

  ASSERT_TRUE(board_.Release("CPU"));
  // Release produces the leaving message, with the text in title and empty content.
  ASSERT_TRUE(WaitFor([&] { return sink.Pushes().size() > before + 1; }, 12s));
  pushes = sink.Pushes();
  EXPECT_EQ(pushes.back().title.rfind("CPU : ", 0), 0u) << pushes.back().title;
  EXPECT_NE(pushes.back().title.find(" degree Fahrenheit\r\n"), std::string::npos);
  EXPECT_EQ(pushes.back().content, "");
  EXPECT_TRUE(server.Stop());
}

TEST_F(ServerPushTest, PushServiceDownLeavesTheAnswerAndIsLogged) {
  test::PushSinkProcess sink;
  ASSERT_TRUE(sink.Start());
  // The sink is started and stopped only to obtain a port where nothing listens.
  const uint16_t deadPort = sink.port();
  ASSERT_TRUE(sink.Stop());
  WriteSettings("PushServiceHost = 127.0.0.1\nPushServicePort = " + std::to_string(deadPort) + "\n");
  ServerProcess server(bus_, state_.path(), port_);
  RawHttpResponse r;
  // The push fails, yet the registration is answered and stored.
  ASSERT_TRUE(WaitFor([&] { return (r = Register(port_, "abc", "android")).status == 200; }, 60s));
  EXPECT_TRUE(Registered(r)) << r.body;
  EXPECT_EQ(GetPrivateProfileString("abc", "DeviceOs", "", Ini()), "android");
  // The failed send is logged with its JSON body, which holds the phone id.
  const std::string log = ReadAll(state_.path() / "log" / "WinHttpClient.log");
  EXPECT_NE(log.find("[CWinHttpClient - GetJsonParams] WinHttpSendRequest {"), std::string::npos) << log;
  EXPECT_NE(log.find("\"abc\""), std::string::npos) << log;
  EXPECT_TRUE(server.Stop());
}

TEST_F(ServerPushTest, WithoutARelayLoginNothingIsRegistered) {
  // No companion can be started from an empty program folder (and none is
  // on PATH), so the PC cannot log in.
  TempDir emptyProgram;
  // Settings without extra lines; with an empty program folder no companion can start.
  WriteSettings("");
  std::vector<std::string> argv = {std::string(LW_BIN_DIR) + "/KROLookwatchServer",
                                   "--state-dir",
                                   state_.path().string(),
                                   "--http-port",
                                   std::to_string(port_),
                                   "--program-folder",
                                   emptyProgram.path().string(),
                                   "--bus",
                                   bus_.address()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout goes to /dev/null and stderr is duplicated onto it, silencing the server.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // The server inherits the test's environment through environ.
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  RawHttpResponse r;
  EXPECT_TRUE(WaitFor([&] { return (r = Register(port_, "abc", "android")).status == 200; }, 60s));
  EXPECT_EQ(
      r.body,
      "<?xml version='1.0' encoding='UTF-8'?>\n<HM>\n<Relay>\n<Response resultCode='-2' />\n</Relay>\n</HM>");
  EXPECT_FALSE(std::filesystem::exists(Ini()));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After SIGTERM the server must exit normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// 500 phones register from 16 threads while the server is killed at a
// random moment; after every restart the file parses and holds every
// registration that was answered before the kill.
TEST_F(ServerPushTest, AnsweredRegistrationsSurviveSigkill) {
  WriteSettings("");  // no push service: only the store is under test
  // A fresh seed each run; SCOPED_TRACE puts it into every failure message, so the same kill times
  // can be replayed.
  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // answered grows across rounds, so ids from earlier rounds must survive later kills too.
  std::set<std::string> answered;
  constexpr int kRounds = 3;
  constexpr int kThreads = 16;
  constexpr int kPerRound = 500;
  for (int round = 0; round < kRounds; ++round) {
    ServerProcess server(bus_, state_.path(), port_);
    // The warm-up registration waits for the server and is itself an answered id.
    ASSERT_TRUE(WaitFor([&] { return Registered(Register(port_, "warm-up", "x")); }, 60s))
        << "round " << round;
    answered.insert("warm-up");

    std::mutex mutex;
    // next hands each of the 500 indices to exactly one thread; answered is shared and guarded by
    // mutex.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, round] {
        // Each thread draws indices until all are taken; i gets its value in the loop condition.
        for (int i; (i = next++) < kPerRound;) {
          const std::string id = "r" + std::to_string(round) + "-phone-" + std::to_string(i);
          // Only successful answers count; requests refused or cut off by the kill do not.
          if (Registered(Register(port_, id, "android"))) {
            std::lock_guard<std::mutex> lock(mutex);
            answered.insert(id);
          }
        }
      });
    // Somewhere between the first registrations and the end of the barrage.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 4000)(random)));
    // Kill also ends the companion; the threads run out their remaining indices with failed
    // requests and then join.
    server.Kill();
    for (auto& th : threads) th.join();

    IniDocument doc;
    // The file must still parse after the kill.
    ASSERT_TRUE(doc.Load(Ini()));
    std::set<std::string> stored;
    for (const std::string& name : doc.SectionNames()) {
      stored.insert(name);
      // Every stored section has DeviceType phone and some DeviceOs.
      EXPECT_EQ(doc.Get(name, "DeviceType").value_or("?"), "phone") << name;
      EXPECT_TRUE(doc.Get(name, "DeviceOs").has_value()) << name;
    }
    for (const std::string& id : answered)
      EXPECT_EQ(stored.count(id), 1u) << "round " << round << ": lost " << id;
    // SectionNames can list a name twice while the set cannot, so equal sizes mean no phone is
    // stored twice.
    EXPECT_EQ(doc.SectionNames().size(), stored.size()) << "a phone is in the file twice";
  }
  // The last restart loads all of them.
  ServerProcess server(bus_, state_.path(), port_);
  // One last restart must load the whole file and answer.
  ASSERT_TRUE(WaitFor([&] { return Registered(Register(port_, "warm-up", "x")); }, 60s));
  EXPECT_TRUE(server.Stop());
  // Reports how many registrations were answered across all rounds.
  std::cout << "answered before the kills: " << answered.size() << "\n";
}

}  // namespace
}  // namespace lw
