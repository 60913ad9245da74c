// A private D-Bus bus and board-service for tests: no test touches the
// machine's own buses. Typical use:
//
//   lw::test::PrivateBus bus;                 // dbus-daemon in a temp folder
//   ASSERT_TRUE(bus.ok());
//   bus.Export();                             // this process now uses it
//   lw::test::BoardServiceProcess board(bus); // clock stopped by default
//   ASSERT_TRUE(board.Start());
//   board.Force("CPU", 950);  board.Advance(5);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace lw::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Points this process at the bus: DBUS_SESSION_BUS_ADDRESS for children,
  // SetBusChoice(address) for our own dispatch layer.
  void Export() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

struct BoardServiceOptions {
  std::filesystem::path boardFile;  // default: the source tree's desktop board
  std::filesystem::path stateFile;  // default: <bus dir>/board-state.json
  double timeScale = 0;             // 0: time moves only through Advance
  std::vector<std::string> extraArgs;
};

// One sensor record as the board's control interface returns it.
using SensorRecord = std::tuple<int32_t, int32_t, std::string>;  // value, alarm, name

class BoardServiceProcess {
 public:
  explicit BoardServiceProcess(const PrivateBus& bus, BoardServiceOptions options = {});
  ~BoardServiceProcess();
  BoardServiceProcess(const BoardServiceProcess&) = delete;
  BoardServiceProcess& operator=(const BoardServiceProcess&) = delete;

  // Starts LW_BIN_DIR/board-service and waits until it owns both names.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL after a grace; true when it exited with status 0.
  bool Stop();
  bool running() const { return pid_ > 0; }
  const std::filesystem::path& stateFile() const { return options_.stateFile; }

  // org.lookwatch.Board calls on their own connection; false on any error.
  bool Force(const std::string& sensor, int32_t value);
  bool Release(const std::string& sensor);
  bool Advance(double seconds);
  bool SetLoad(double load);
  std::vector<SensorRecord> Records(uint32_t kind);

 private:
  bool NamesOwned() const;
  const PrivateBus& bus_;
  BoardServiceOptions options_;
  pid_t pid_ = -1;
};

}  // namespace lw::test
