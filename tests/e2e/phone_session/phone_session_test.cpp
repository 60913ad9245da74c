// A phone's typical session against the whole simulated PC, driven through
// lookwatch-phone exactly as a person at a terminal would: the server,
// board-service (its clock running fast), push-sink and the relay companion
// as real processes in a private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/netns_environment.h"
#include "support/private_bus.h"
#include "support/program_run.h"
#include "support/push_sink_process.h"
#include "support/raw_http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const netnsEnvironment = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

const std::string kPhone = std::string(LW_BIN_DIR) + "/lookwatch-phone";
const std::string kPhoneId = "e2e-phone-1";

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// One row of lookwatch-phone's fan table.
struct FanRow {
  std::string name, enabled;
  int minRpm = 0, maxRpm = 0, current = 0;
};

// The rows under the "fan enabled minRpm ..." header; empty when missing.
std::vector<FanRow> FanTable(const std::string& out) {
  std::vector<FanRow> rows;
  bool inTable = false;
  for (const std::string& line : Lines(out)) {
    const auto w = Words(line);
    if (!w.empty() && w[0] == "fan" && w.size() > 1 && w[1] == "enabled") {
      inTable = true;
      rows.clear();
      continue;
    }
    if (!inTable) continue;
    if (w.size() != 10) break;
    rows.push_back({w[0], w[1], std::atoi(w[2].c_str()), std::atoi(w[3].c_str()), std::atoi(w[4].c_str())});
  }
  return rows;
}

// lookwatch-phone's hardware table by reading name: (sensor, value, bclk,
// ratio), cut at the printed column widths (sensor names hold spaces).
std::map<std::string, std::vector<std::string>> HardwareTable(const std::string& out) {
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& raw : Lines(out)) {
    const std::string line = raw + std::string(80, ' ');
    const std::string reading = Trim(line.substr(0, 10));
    if (reading.empty() || reading == "reading") continue;
    rows[reading] = {Trim(line.substr(11, 28)), Trim(line.substr(40, 12)), Trim(line.substr(53, 8)),
                     Trim(line.substr(62, 8))};
  }
  return rows;
}

// The processes below `root` that still run, by program name. The test is a
// child subreaper, so a process whose parent died is still found here.
std::vector<std::pair<pid_t, std::string>> LivingDescendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = e.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' || state == 'X') continue;
    const pid_t pid = std::stoi(dir);
    parent[pid] = ppid;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    name[pid] = ec ? stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) : exe.filename().string();
  }
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        found.emplace_back(pid, name[pid]);
        break;
      }
    }
  }
  return found;
}

// Relay companions anywhere on the machine that serve this state folder.
std::vector<pid_t> CompanionsServing(const std::filesystem::path& stateDir) {
  std::vector<pid_t> pids;
  const std::string marker = "LOOKWATCH_DATA_DIR=" + stateDir.string();
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = e.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec).filename() != "QORVRelayWS" || ec) continue;
    std::string env = ReadAll(e.path() / "environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (("\n" + env).find("\n" + marker + "\n") != std::string::npos) pids.push_back(std::stoi(dir));
  }
  return pids;
}

std::string Show(const test::ProgramResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (killed at the deadline)" : "") +
         "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

std::string ShortHostName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string name = host;
  return name.substr(0, name.find('.'));
}

std::vector<test::ReceivedPush> PushesFor(const test::PushSinkProcess& sink, const std::string& id) {
  std::vector<test::ReceivedPush> out;
  for (const auto& p : sink.Pushes())
    if (std::find(p.deviceIds.begin(), p.deviceIds.end(), id) != p.deviceIds.end()) out.push_back(p);
  return out;
}

bool HasPushWithContent(const test::PushSinkProcess& sink, const std::string& id, const std::string& text) {
  for (const auto& p : PushesFor(sink, id))
    if (p.content.find(text) != std::string::npos) return true;
  return false;
}

// The simulated PC as scripts/run starts it: private bus, board-service,
// push-sink, then the server (which starts the relay companion itself).
class SimulatedPc {
 public:
  SimulatedPc() {
    bus_.Export();
    test::BoardServiceOptions options;
    options.timeScale = 100;  // calibration and fan speeds settle within seconds
    board_.emplace(bus_, options);
  }
  ~SimulatedPc() { server_.reset(); }

  bool Start() {
    if (!bus_.ok() || !board_->Start() || !sink_.Start()) return false;
    std::ofstream(state_.path() / "lookwatch.conf") << "RelayAccountDomain = @relay.lookwatch.test\n"
                                                    << "relayDomain = relay.lookwatch.test\n"
                                                    << "FallbackRelayUser = lookwatch-fallback\n"
                                                    << "FallbackRelayPassword = Fb-secret-1\n"
                                                    << "PushServiceHost = 127.0.0.1\n"
                                                    << "PushServicePort = " << sink_.port() << "\n";
    return StartServer();
  }

  // Starts the server and waits until it answers commands.
  bool StartServer() {
    server_.emplace(bus_.address(), state_.path(), port_);
    return WaitFor(
        [&] {
          return RawHttpExchange(port_,
                                 "POST /query_fan_info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n")
                     .status == 200;
        },
        60s);
  }
  // SIGTERM; true on a clean exit (code 0).
  bool StopServer() {
    const bool clean = server_->Stop();
    server_.reset();
    return clean;
  }

  // lookwatch-phone's command line for this server.
  std::vector<std::string> PhoneArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), {kPhone, "--port", std::to_string(port_), "--timeout", "20"});
    return args;
  }
  // board-service and push-sink, each by SIGTERM; true when both exited
  // with 0.
  bool StopServices() {
    const bool sink = sink_.Stop();
    const bool board = board_->Stop();
    return sink && board;
  }

  test::ProgramResult Phone(std::vector<std::string> args, std::chrono::milliseconds deadline = 30s) const {
    return test::RunProgram(PhoneArgs(std::move(args)), deadline);
  }

  // Polls `lookwatch-phone fans` until its six rows satisfy settled or limit
  // passes; *last gets the last table printed.
  bool FansSettle(const std::function<bool(const std::vector<FanRow>&)>& settled,
                  std::chrono::milliseconds limit, std::string* last) const {
    return WaitFor(
        [&] {
          const auto f = Phone({"fans"});
          *last = f.out;
          const auto fans = FanTable(f.out);
          return f.exitCode == 0 && fans.size() == 6 && settled(fans);
        },
        limit);
  }

  test::BoardServiceProcess& board() { return *board_; }
  const test::PushSinkProcess& sink() const { return sink_; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& stateDir() const { return state_.path(); }

 private:
  test::PrivateBus bus_;
  std::optional<test::BoardServiceProcess> board_;
  test::PushSinkProcess sink_;
  TempDir state_;
  const uint16_t port_ = FreeLoopbackPort();
  std::optional<test::ServerProcess> server_;
};

class PhoneSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_REQUIRE_PRIVATE_NETWORK();
    // Orphans of our children become ours, so nothing escapes the final check.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::setenv("LOOKWATCH_BOARD_FILE", (std::string(LW_SOURCE_DIR) + "/board/boards/desktop.json").c_str(), 1);
    ::setenv("LOOKWATCH_FIRMWARE_ROOT", "none", 1);
    ::setenv("LOOKWATCH_CALIBRATION_SAMPLE_MS", "40", 1);
  }
  void TearDown() override {
    ::unsetenv("LOOKWATCH_BOARD_FILE");
    ::unsetenv("LOOKWATCH_FIRMWARE_ROOT");
    ::unsetenv("LOOKWATCH_CALIBRATION_SAMPLE_MS");
    // Orphans that ended are ours to reap.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

TEST_F(PhoneSessionTest, DiscoverRegisterWatchDriveFansGetAlertsAcrossARestartAndLeaveNothingBehind) {
  std::filesystem::path stateDir;
  {
    SimulatedPc pc;
    ASSERT_TRUE(pc.Start());
    stateDir = pc.stateDir();

    // Every part of the system runs below the test, the companion included.
    std::multiset<std::string> running;
    for (const auto& [pid, name] : LivingDescendants(::getpid())) running.insert(name);
    for (const char* program :
         {"dbus-daemon", "board-service", "push-sink", "KROLookwatchServer", "QORVRelayWS"})
      EXPECT_EQ(running.count(program), 1u) << program;

    // discover: the server's ServerInfo answer names this PC and its port.
    {
      const auto r = pc.Phone({"discover", "--wait", "1"});
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      bool listed = false;
      for (const std::string& line : Lines(r.out)) {
        const auto w = Words(line);
        if (w.size() == 4 && w[0] == "127.0.0.1") {
          listed = true;
          EXPECT_EQ(w[1], std::to_string(pc.port())) << line;
          EXPECT_EQ(w[2], ShortHostName()) << line;
          EXPECT_EQ(w[3], "127.0.0.1:7126") << line;
        }
      }
      EXPECT_TRUE(listed) << Show(r);
    }

    // register: positive, with the relay login, and confirmed by a push.
    const auto first = pc.Phone({"register", "--id", kPhoneId, "--os", "android"});
    ASSERT_EQ(first.exitCode, 0) << Show(first);
    EXPECT_EQ(Lines(first.out).at(0), "registered " + kPhoneId);
    EXPECT_NE(first.out.find("relay id: KRO_"), std::string::npos) << first.out;
    ASSERT_TRUE(WaitFor([&] { return !PushesFor(pc.sink(), kPhoneId).empty(); }, 10s));
    {
      const auto pushes = PushesFor(pc.sink(), kPhoneId);
      ASSERT_EQ(pushes.size(), 1u);
      EXPECT_EQ(pushes[0].title, "KRO Lookwatch Server");
      EXPECT_EQ(pushes[0].content, "This device is successfully registered.");
    }

    // hardware: the board's readings. Two are pinned so the comparison is exact.
    {
      ASSERT_TRUE(pc.board().Force("CPU", 483));
      ASSERT_TRUE(pc.board().Force("CPU fan", 1234));
      int32_t coreMillivolts = -1;
      for (const auto& [value, alarm, name] : pc.board().Records(2))
        if (name == "CPU Core Voltage") coreMillivolts = value;
      const auto r = pc.Phone({"hardware"});
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      auto table = HardwareTable(r.out);
      ASSERT_EQ(table.size(), 4u) << r.out;
      ASSERT_GT(coreMillivolts, 0);
      char volts[16];
      std::snprintf(volts, sizeof volts, "%.3f", coreMillivolts / 1000.0);
      EXPECT_EQ(table["volt"], (std::vector<std::string>{"CPU Core Voltage", volts, "", ""}));
      EXPECT_EQ(table["fan_speed"], (std::vector<std::string>{"CPU fan", "1234", "", ""}));
      EXPECT_EQ(table["cpu_temp"], (std::vector<std::string>{"CPU Temperature", "48", "", ""}));
      // The clock is measured against the board's time-stamp counter: its
      // ratio register says 38 x 100 MHz.
      EXPECT_EQ(table["cpu_freq"].at(0), "CPU Frequency");
      EXPECT_NEAR(std::atof(table["cpu_freq"].at(1).c_str()), 3800, 190) << r.out;
      EXPECT_NEAR(std::atof(table["cpu_freq"].at(2).c_str()), 100, 5) << r.out;
      EXPECT_EQ(table["cpu_freq"].at(3), "38.0") << r.out;
      ASSERT_TRUE(pc.board().Release("CPU"));
      ASSERT_TRUE(pc.board().Release("CPU fan"));
    }

    // fans: the board's six fans, not calibrated yet.
    {
      const auto r = pc.Phone({"fans"});
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      const auto fans = FanTable(r.out);
      ASSERT_EQ(fans.size(), 6u) << r.out;
      for (const FanRow& f : fans) {
        EXPECT_EQ(f.enabled, "false") << r.out;
        EXPECT_EQ(f.current, -1) << r.out;
      }
    }

    // calibrate: progress climbs to 100 and the fans come back measured.
    const int boardMax[6] = {2200, 1800, 1800, 1500, 2600, 1200};
    {
      const auto r = pc.Phone({"calibrate"}, 120s);
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      std::vector<int> progress;
      for (const std::string& line : Lines(r.out))
        if (line.rfind("calibrating [", 0) == 0)
          progress.push_back(std::atoi(line.substr(line.find(']') + 1).c_str()));
      ASSERT_FALSE(progress.empty()) << r.out;
      EXPECT_EQ(progress.back(), 100) << r.out;
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << r.out;
      EXPECT_GT(progress.size(), 2u) << r.out;
      const auto fans = FanTable(r.out);
      ASSERT_EQ(fans.size(), 6u) << r.out;
      for (size_t i = 0; i < fans.size(); ++i) {
        EXPECT_EQ(fans[i].enabled, "true") << r.out;
        EXPECT_NEAR(fans[i].maxRpm, boardMax[i], boardMax[i] / 25) << r.out;
        EXPECT_GT(fans[i].minRpm, 0) << r.out;
        EXPECT_LT(fans[i].minRpm, fans[i].maxRpm) << r.out;
      }
    }

    // watch: hardware and fans, round after round.
    {
      const auto r = pc.Phone({"watch", "--count", "2"});
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      int hardwareTables = 0, fanTables = 0;
      for (const std::string& line : Lines(r.out)) {
        const auto w = Words(line);
        hardwareTables += !w.empty() && w[0] == "reading";
        fanTables += w.size() > 1 && w[0] == "fan" && w[1] == "enabled";
      }
      EXPECT_EQ(hardwareTables, 2) << r.out;
      EXPECT_EQ(fanTables, 2) << r.out;
      EXPECT_EQ(FanTable(r.out).size(), 6u) << r.out;
    }

    // set-rpm: the CPU fan settles near its new target.
    {
      const auto r = pc.Phone({"set-rpm", "0", "1500"});
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      ASSERT_EQ(FanTable(r.out).size(), 6u) << r.out;
      std::string last;
      EXPECT_TRUE(
          pc.FansSettle([](const auto& fans) { return std::abs(fans[0].current - 1500) <= 60; }, 20s, &last))
          << last;
    }

    // profile: full speed takes every fan to its top speed.
    {
      const auto r = pc.Phone({"profile", "Full Speed (QORV)"});
      ASSERT_EQ(r.exitCode, 0) << Show(r);
      std::string last;
      EXPECT_TRUE(pc.FansSettle(
          [&](const auto& fans) {
            for (size_t i = 0; i < 6; ++i)
              if (std::abs(fans[i].current - boardMax[i]) > boardMax[i] / 25) return false;
            return true;
          },
          20s, &last))
          << last;
    }

    // An alarm reaches the phone as a push.
    ASSERT_TRUE(pc.board().Force("CPU", 950));
    EXPECT_TRUE(
        WaitFor([&] { return HasPushWithContent(pc.sink(), kPhoneId, "CPU : 95.0 centigrade\r\n"); }, 15s));
    ASSERT_TRUE(pc.board().Release("CPU"));

    // Restart: the phone is still known without registering again.
    ASSERT_TRUE(pc.StopServer());
    EXPECT_TRUE(CompanionsServing(stateDir).empty());
    const std::string store = ReadAll(stateDir / "CommServiceAccessInfo.ini");
    EXPECT_NE(store.find("[" + kPhoneId + "]"), std::string::npos) << store;
    // From here on the calibration samples slowly, so a phone can stop one
    // half-way for certain.
    ::setenv("LOOKWATCH_CALIBRATION_SAMPLE_MS", "1000", 1);
    ASSERT_TRUE(pc.StartServer());
    ASSERT_TRUE(pc.board().Force("Motherboard", 700));
    EXPECT_TRUE(WaitFor(
        [&] { return HasPushWithContent(pc.sink(), kPhoneId, "Motherboard : 70.0 centigrade\r\n"); }, 15s));
    // Registering again is answered as for a known phone; nothing is stored anew.
    const auto again = pc.Phone({"register", "--id", kPhoneId, "--os", "android"});
    ASSERT_EQ(again.exitCode, 0) << Show(again);
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(ReadAll(stateDir / "CommServiceAccessInfo.ini"), store);
    ASSERT_TRUE(pc.board().Release("Motherboard"));

    // A calibration another phone stops: the one that started it hears that
    // it ended unfinished instead of waiting for 100 % forever.
    {
      test::RunningProgram calibrating(pc.PhoneArgs({"calibrate"}));
      ASSERT_TRUE(calibrating.WaitForOutput("calibrating [#", 60s)) << Show(calibrating.Finish(1s));
      const auto stop = pc.Phone({"stop-calibrate"}, 90s);
      ASSERT_EQ(stop.exitCode, 0) << Show(stop);
      EXPECT_EQ(stop.out, "calibration stopped at 0%\n");
      const auto r = calibrating.Finish(10s);
      EXPECT_EQ(r.exitCode, 3) << Show(r);
      EXPECT_NE(r.err.find("lookwatch-phone: the calibration ended after "), std::string::npos) << Show(r);
      EXPECT_EQ(FanTable(r.out).size(), 0u) << r.out;
    }

    EXPECT_TRUE(pc.StopServer());
    EXPECT_TRUE(pc.StopServices());
  }
  // Everything stopped: no process of the session is left, anywhere.
  for (const auto& [pid, name] : LivingDescendants(::getpid()))
    ADD_FAILURE() << "left running: " << name << " " << pid;
  EXPECT_TRUE(CompanionsServing(stateDir).empty());
}

TEST_F(PhoneSessionTest, NoServerRunningIsReportedAsUnreachable) {
  const std::string port = std::to_string(FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"hardware"}, "lookwatch-phone: cannot reach the server at http://127.0.0.1:" + port + "/"},
      {{"discover", "--no-group", "--wait", "0.3"}, "lookwatch-phone: no server answered within 0.3 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kPhone, "--port", port};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = test::RunProgram(argv, 20s);
    EXPECT_EQ(r.exitCode, 2) << c.args[0] << "\n" << Show(r);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args[0] << "\n" << Show(r);
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

}  // namespace
}  // namespace lw
