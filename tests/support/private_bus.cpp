/*
 * Starts a dbus-daemon whose socket lives in a temp folder, reads the bus address it prints
 * through a pipe, and lets Export point this process at that bus. BoardServiceProcess spawns the
 * board-service binary against the same address and treats it as ready once NameHasOwner reports
 * both of its names. Its Board method calls each open a fresh connection through Connect. Spawned
 * children are stopped by Terminate. A BoardServiceProcess keeps a reference to its PrivateBus, so
 * the bus must outlive it.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/bus.h"
#include "platform/dispatch_dbus.h"

extern char** environ;

namespace lw::test {
namespace {

// The argv pointers point into the caller's strings and stay valid only during the call.
// posix_spawn does no PATH search, so argv[0] must be a path. A negative stdoutFd leaves stdout
// inherited, and a failed spawn returns -1.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// SIGTERM, a grace of 5 s, then SIGKILL. Returns the exit status (or -1).
int Terminate(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  // 500 checks 10 ms apart give the 5 s grace. A child ended by a signal reports -1, the same
  // value as a kill.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A failed connection comes back as nullptr instead of an exception, so every caller can simply
// answer false.
std::unique_ptr<sdbus::IConnection> Connect(const std::string& address) {
  try {
    return sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

}  // namespace

PrivateBus::PrivateBus() {
  // If no temp folder could be made, address_ stays empty and ok() is false.
  if (dir_.path().empty()) return;
  const auto config = dir_.path() / "bus.conf";
  {
    std::ofstream out(config);
    // With unix:dir= the daemon creates its socket inside the temp folder. The default policy
    // allows owning any name and sending to any destination.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_.path().string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int fds[2];
  // Spawn dups the write end onto the child's stdout, and the parent then closes its own copy. A
  // daemon that dies before printing therefore gives EOF rather than a hang.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // --print-address=1 writes the address to fd 1, which is the pipe. --nofork keeps pid_ on the
  // daemon itself, so Terminate reaches the right process.
  pid_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
               fds[1]);
  ::close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // Reads until a newline arrives, EOF, or a 10 s poll passes with no data.
  while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Without a full line address_ stays empty, so ok() is false. The destructor still terminates
  // the daemon.
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  // Our own thread's connection points at this bus; drop it first.
  ResetThreadBusConnection();
  // Terminate returns at once when pid_ is -1, for example after a failed spawn.
  Terminate(pid_);
}

void PrivateBus::Export() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  SetBusChoice(address_);
  ResetThreadBusConnection();
}

BoardServiceProcess::BoardServiceProcess(const PrivateBus& bus, BoardServiceOptions options)
    : bus_(bus), options_(std::move(options)) {
  // Defaults are filled in here so that stateFile() reports the path actually passed to the child.
  if (options_.boardFile.empty())
    options_.boardFile = std::string(LW_SOURCE_DIR) + "/board/boards/desktop.json";
  if (options_.stateFile.empty()) options_.stateFile = bus_.dir() / "board-state.json";
}

BoardServiceProcess::~BoardServiceProcess() { Stop(); }

bool BoardServiceProcess::NamesOwned() const {
  auto connection = Connect(bus_.address());
  if (!connection) return false;
  try {
    auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Both names must have owners; the first one without an owner makes the check false.
    for (const char* name : {"QorvFanControlService.FanControlManager", "Ovam.acpiHmData"}) {
      bool owned = false;
      proxy->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withArguments(std::string(name))
          .storeResultsTo(owned);
      if (!owned) return false;
    }
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

bool BoardServiceProcess::Start(std::chrono::milliseconds timeout) {
  // Refuses a second start while a child runs, and refuses to start when the bus has no address.
  if (pid_ > 0 || !bus_.ok()) return false;
  char scale[32];
  // %g gives a compact decimal, for example 0 becomes "0" and 2.5 becomes "2.5".
  std::snprintf(scale, sizeof scale, "%g", options_.timeScale);
  std::vector<std::string> argv = {std::string(LW_BIN_DIR) + "/board-service",
                                   "--board",
                                   options_.boardFile.string(),
                                   "--state",
                                   options_.stateFile.string(),
                                   "--bus",
                                   bus_.address(),
                                   "--time-scale",
                                   scale};
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  pid_ = Spawn(argv, -1);
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checks readiness every 20 ms. If the child exits first, waitpid reaps it and pid_ is
    // cleared.
    if (NamesOwned()) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the child is stopped and pid_ goes back to -1.
  Stop();
  return false;
}

bool BoardServiceProcess::Stop() {
  if (pid_ <= 0) return false;
  // Only a normal exit with status 0 counts as success; death by signal gives -1.
  const int status = Terminate(pid_);
  pid_ = -1;
  return status == 0;
}

namespace {
template <typename... Args>
bool BoardCall(const std::string& address, const char* method, Args... args) {
  auto connection = Connect(address);
  if (!connection) return false;
  try {
    auto proxy = sdbus::createProxy(*connection, "Ovam.acpiHmData", "/Board");
    proxy->callMethod(method).onInterface("org.lookwatch.Board").withArguments(args...);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}
}  // namespace

bool BoardServiceProcess::Force(const std::string& sensor, int32_t value) {
  return BoardCall(bus_.address(), "ForceSensor", sensor, value);
}

bool BoardServiceProcess::Release(const std::string& sensor) {
  return BoardCall(bus_.address(), "ReleaseSensor", sensor);
}

bool BoardServiceProcess::Advance(double seconds) { return BoardCall(bus_.address(), "Advance", seconds); }

bool BoardServiceProcess::SetLoad(double load) { return BoardCall(bus_.address(), "SetLoad", load); }

std::vector<SensorRecord> BoardServiceProcess::Records(uint32_t kind) {
  std::vector<SensorRecord> out;
  auto connection = Connect(bus_.address());
  if (!connection) return out;
  try {
    auto proxy = sdbus::createProxy(*connection, "Ovam.acpiHmData", "/Board");
    std::vector<sdbus::Struct<int32_t, int32_t, std::string>> records;
    proxy->callMethod("GetSensorRecords")
        .onInterface("org.lookwatch.Board")
        .withArguments(kind)
        .storeResultsTo(records);
    // Converts each struct to a tuple of value, alarm and name, in reply order. Any error leaves
    // the vector empty.
    for (auto& r : records) out.emplace_back(std::get<0>(r), std::get<1>(r), std::get<2>(r));
  } catch (const sdbus::Error&) {
  }
  return out;
}

}  // namespace lw::test
