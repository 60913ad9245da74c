// The process-wide picture of the board's fans: one record per fan control,
// with its calibration limits, current speed and step settings, and the
// per-fan set operations the phone's commands use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lw {

struct FanInfo {
  std::string name;  // the control index in decimal
  int32_t isEnabled = 0;
  int32_t minRpm = -1;
  int32_t maxRpm = -1;
  int32_t currentRpm = -1;
  int32_t stopDelayTime = -1;
  int32_t sensitivityUpTime = -1;
  int32_t sensitivityDownTime = -1;
  int32_t stepUpUnit = -1;
  int32_t stepDownUnit = -1;
};

// Every operation holds the manager's lock, so concurrent requests never see
// the table half rebuilt and records are handed out as copies. A refresh
// reads the service without the lock and swaps the new table in; requests
// that ask for a refresh while one runs share the next one, which starts
// after they asked, so every answer is still fresh.
class FanManager {
 public:
  // Creates, prepares and refreshes the manager on first use.
  static FanManager& Instance();
  // Unloads the calibration library and empties the manager; the next
  // Instance starts afresh.
  static void Shutdown();

  bool Refresh();
  std::optional<FanInfo> Find(const std::string& name) const;
  // The records of the last refresh for the names "0", "1", ... in order.
  std::vector<FanInfo> Snapshot() const;

  void SetFanRpm(uint32_t rpm, const std::string& name);
  void SetFanStopDelayTime(int32_t value, const std::string& name);
  void SetFanSensitivityTime(int32_t up, int32_t down, const std::string& name);
  void SetFanStepUnit(int32_t up, int32_t down, const std::string& name);

  // The hardware monitor's rpm for the fan ("CPU fan" for "0", "Chassis fan
  // N" otherwise); -1 without such a sensor.
  static int32_t ReadFanSpeed(const std::string& name);
  // Flattens the fan's user curve at rpm / 50 in rpm mode and saves it.
  static void ApplyFanRpm(int32_t fan, uint32_t rpm);

 private:
  FanManager() = default;
  static FanManager& Storage();
  void RefreshLocked();
  static std::map<std::string, FanInfo> ReadTable();
  // Prepares the service, refreshes an empty table and finds an enabled
  // record; nullptr when the set operation must do nothing.
  FanInfo* PrepareSet(const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, FanInfo> table_;
  std::condition_variable refreshDone_;
  bool refreshing_ = false;
  uint64_t refreshesStarted_ = 0;
  uint64_t refreshesFinished_ = 0;
};

}  // namespace lw
