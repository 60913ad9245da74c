/*
 * Keeps a process-wide table of fan records, keyed by the decimal control index, and serves it to
 * request threads. Instance creates the manager once (again after Shutdown) and fills it with
 * Refresh. ReadTable builds a fresh table from the calibration data file, one pass over the
 * hardware monitor's sensors and two batched exchanges with the fan control service; Refresh then
 * swaps it in under mutex_. Find and Snapshot hand out copies. The Set operations go through
 * PrepareSet, update the cached record and write the service, all while holding mutex_.
 * ApplyFanRpm and ReadFanSpeed talk to the service and monitor directly and touch no table state.
 */
#include "fan/fan_manager.h"

#include <iterator>
#include <optional>
#include <vector>

#include "fan/fan_calibration.h"
#include "fan/fan_service_access.h"

namespace lw {
namespace {

// Guards Instance and Shutdown. Both take this lock before mutex_, so the two locks are always
// taken in the same order.
std::mutex instanceMutex;
// Cleared by Shutdown, so the next Instance prepares the service and refreshes again.
bool instanceCreated = false;

// std::stol throws on a name that is not a number. Callers only pass names that PrepareSet has
// already found in the table, which ReadTable keys with std::to_string.
int32_t IndexOf(const std::string& name) { return static_cast<int32_t>(std::stol(name)); }

// The hardware monitor's sensor for a fan: "CPU fan" for "0", else
// "Chassis fan N"; names match exactly.
std::string FanSensorName(const std::string& name) {
  // For example, "2" gives "Chassis fan 2", and "0" never yields "Chassis fan 0".
  return name == "0" ? std::string("CPU fan") : "Chassis fan " + name;
}

// current of every sensor by name (the first sensor of a name wins); empty
// when the hardware monitor cannot be created.
std::map<std::string, int32_t> ReadSensorValues() {
  std::map<std::string, int32_t> values;
  ForEachHmSensor([&](const Variant& current, const Variant& name) {
    // emplace does not overwrite an existing key, which is why the first sensor of a repeated name
    // wins. Sensors whose name is not a string are skipped.
    if (name.type == VarType::BStr) values.emplace(name.str, static_cast<int32_t>(current.Low32()));
  });
  return values;
}

// What the report shows of one fan's control, read in the order the per-fan
// primitives read it.
constexpr const char* kControlReads[] = {"T1DelayTime", "StepUpTime", "StepDownTime", "StepUnitSupported",
                                         "StepUnit"};
// reads holds five entries per fan, in fan order: the read for fan f and member k sits at f * 5 +
// k.
constexpr size_t kReadsPerFan = std::size(kControlReads);

// The controls of the given fans and then their values, each in one exchange
// with the fan control service instead of a dozen round trips per fan. A fan
// whose control cannot be reached gets failed reads.
std::vector<DispatchCall> ReadControls(const std::vector<int32_t>& fans) {
  auto controls = ReachFanControls();
  std::vector<DispatchCall> items;
  for (int32_t fan : fans) items.push_back(DispatchCall::Get(controls, "Item", {Variant::I4(fan)}));
  InvokeAll(items);
  std::vector<DispatchCall> reads;
  for (const DispatchCall& item : items) {
    // A failed Item call passes a null object to that fan's five reads, so the reads keep the same
    // positions and simply fail.
    const bool reached = Succeeded(item.hr) && item.result.type == VarType::Dispatch && item.result.object;
    for (const char* member : kControlReads) {
      reads.push_back(DispatchCall::Get(reached ? item.result.object : nullptr, member));
    }
  }
  InvokeAll(reads);
  return reads;
}

// A failed read counts as 0 and not as -1.
uint32_t ValueOr0(const DispatchCall& read) { return Succeeded(read.hr) ? read.result.Low32() : 0; }

}  // namespace

FanManager& FanManager::Instance() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  FanManager& manager = Storage();
  if (!instanceCreated) {
    instanceCreated = true;
    // The service is prepared before the first Refresh because ReadTable queries it.
    PrepareFanService();
    manager.Refresh();
  }
  return manager;
}

void FanManager::Shutdown() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  // The library is unloaded first, so a running calibration is cancelled and joined before the
  // table is emptied.
  UnloadCalibrationLibrary();
  FanManager& manager = Storage();
  std::lock_guard<std::mutex> tableLock(manager.mutex_);
  manager.table_.clear();
  instanceCreated = false;
}

bool FanManager::Refresh() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Example: started is 3 and finished is 2 while one refresh runs. A caller then needs 4, waits
  // for refresh 3 to finish, and runs refresh 4 itself, or waits on whoever started it. A refresh
  // already in progress never satisfies a caller that arrived after it began.
  const uint64_t needed = refreshesStarted_ + 1;  // the first one to start after this call
  while (refreshesFinished_ < needed) {
    if (refreshing_) {
      refreshDone_.wait(lock);
      continue;
    }
    refreshing_ = true;
    ++refreshesStarted_;
    // The service is read without the lock, so Find, Snapshot and the Set operations keep using
    // the old table meanwhile.
    lock.unlock();
    std::map<std::string, FanInfo> table = ReadTable();
    lock.lock();
    table_.swap(table);
    refreshing_ = false;
    ++refreshesFinished_;
    refreshDone_.notify_all();
  }
  return true;
}

// The caller already holds mutex_. The service is read under the lock and the refresh counters are
// left alone.
void FanManager::RefreshLocked() { table_ = ReadTable(); }

std::map<std::string, FanInfo> FanManager::ReadTable() {
  std::map<std::string, FanInfo> table;
  // Fans the file marks uncalibrated keep -1 in every field except name and isEnabled.
  const int32_t count = fanCount.load();
  std::vector<int32_t> calibrated;
  for (int32_t i = 0; i < count; ++i) {
    FanInfo info;
    info.name = std::to_string(i);
    info.isEnabled = IsFanCalibrated(i) ? 1 : 0;
    if (info.isEnabled) {
      ReadRpmLimits(i, &info.minRpm, &info.maxRpm);
      calibrated.push_back(i);
    }
    table[info.name] = info;
  }
  // Without calibrated fans, neither the hardware monitor nor the service is queried.
  if (calibrated.empty()) return table;

  // One pass over the hardware monitor's sensors serves every fan.
  const std::map<std::string, int32_t> speeds = ReadSensorValues();
  const std::vector<DispatchCall> reads = ReadControls(calibrated);
  for (size_t f = 0; f < calibrated.size(); ++f) {
    FanInfo& info = table[std::to_string(calibrated[f])];
    const DispatchCall* read = &reads[f * kReadsPerFan];
    const auto it = speeds.find(FanSensorName(info.name));
    // -1 marks a fan without a matching sensor.
    info.currentRpm = it == speeds.end() ? -1 : it->second;
    // The stop delay counts only when the step-unit flag that the previous
    // fan's step-unit read left says so, as GetStopDelay does.
    info.stopDelayTime = stepUnitSupported.load() ? static_cast<int32_t>(ValueOr0(read[0])) : 0;
    info.sensitivityUpTime = static_cast<int32_t>(ValueOr0(read[1]));
    info.sensitivityDownTime = static_cast<int32_t>(ValueOr0(read[2]));
    // As GetStepUnits: an unreadable flag leaves the process-wide one alone.
    bool supported = false;
    if (Succeeded(read[3].hr)) {
      supported = read[3].result.Low16True();
      stepUnitSupported.store(supported);
    }
    // The high nibble is the up unit and the low nibble the down unit. For example, 0x37 gives up
    // 3 and down 7.
    const uint32_t units = supported ? ValueOr0(read[4]) : 0;
    info.stepUpUnit = static_cast<int32_t>((units >> 4) & 0xF);
    info.stepDownUnit = static_cast<int32_t>(units & 0xF);
  }
  return table;
}

std::optional<FanInfo> FanManager::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<FanInfo> FanManager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FanInfo> records;
  for (size_t i = 0; i < table_.size(); ++i) {
    // Keys are looked up as "0", "1", ... because the map's own order is by string, which would
    // put "10" before "2".
    auto it = table_.find(std::to_string(i));
    if (it != table_.end()) records.push_back(it->second);
  }
  return records;
}

FanInfo* FanManager::PrepareSet(const std::string& name) {
  PrepareFanService();
  // A table emptied by Shutdown is rebuilt here, under the caller's lock.
  if (table_.empty()) RefreshLocked();
  auto it = table_.find(name);
  // Uncalibrated fans get no set operation at all.
  if (it == table_.end() || it->second.isEnabled == 0) return nullptr;
  return &it->second;
}

void FanManager::SetFanRpm(uint32_t rpm, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  FanInfo* info = PrepareSet(name);
  if (!info) return;
  uint32_t target = rpm;
  // The requested value is clamped to the calibrated limits. For example, with min 600 and max
  // 2400, a request of 300 becomes 600 and 3000 becomes 2400.
  if (rpm < static_cast<uint32_t>(info->minRpm)) {
    target = static_cast<uint32_t>(info->minRpm);
  } else if (rpm > static_cast<uint32_t>(info->maxRpm)) {
    target = static_cast<uint32_t>(info->maxRpm);
  }
  // The cached speed shows the target right away, until the next refresh reads the sensor.
  info->currentRpm = static_cast<int32_t>(target);
  ApplyFanRpm(IndexOf(name), target);
}

void FanManager::SetFanStopDelayTime(int32_t value, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  FanInfo* info = PrepareSet(name);
  if (!info) return;
  info->stopDelayTime = value;
  SetStopDelay(IndexOf(name), static_cast<uint32_t>(value));
}

void FanManager::SetFanSensitivityTime(int32_t up, int32_t down, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  FanInfo* info = PrepareSet(name);
  if (!info) return;
  info->sensitivityUpTime = up;
  info->sensitivityDownTime = down;
  SetSensitivityTimes(IndexOf(name), static_cast<uint32_t>(up), static_cast<uint32_t>(down));
}

void FanManager::SetFanStepUnit(int32_t up, int32_t down, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  FanInfo* info = PrepareSet(name);
  if (!info) return;
  info->stepUpUnit = up;
  info->stepDownUnit = down;
  SetStepUnits(IndexOf(name), static_cast<uint32_t>(up), static_cast<uint32_t>(down));
}

int32_t FanManager::ReadFanSpeed(const std::string& name) {
  const std::map<std::string, int32_t> values = ReadSensorValues();
  const auto it = values.find(FanSensorName(name));
  return it == values.end() ? -1 : it->second;
}

void FanManager::ApplyFanRpm(int32_t fan, uint32_t rpm) {
  if (fan == 0) EnableCpuFanManualMode();
  // For example, 1200 rpm gives 24.
  const uint32_t speed = rpm / 50;
  SetRpmMode(fan, true);
  auto controls = ReachFanControls();
  auto control = DispatchGetObject(controls, "Item", {Variant::UI4(static_cast<uint32_t>(fan))});
  auto profiles = DispatchGetObject(control, "Profiles");
  auto profile = DispatchGetObject(profiles, "Item", {Variant::UI4(userProfileSlot)});
  auto curve = DispatchGetObject(profile, "FanCurve");
  DispatchPut(control, "T1DelayTime", Variant::UI4(0));
  // 255 sets both 4-bit step units to 15.
  DispatchPut(control, "StepUnit", Variant::UI4(255));
  // A curve with fewer than four points gets the missing ones appended, so all four points end up
  // at temperature 255 and the same speed.
  const uint32_t n = DispatchGetUInt32(curve, "Count");
  for (uint32_t k = 0; k < 4; ++k) {
    if (k + 1 > n) {
      DispatchInvoke(DispatchKind::Method, nullptr, curve, "AddPoint",
                     {Variant::UI4(255), Variant::UI4(speed)});
      continue;
    }
    auto point = DispatchGetObject(curve, "Item", {Variant::UI4(k)});
    DispatchPut(point, "Temperature", Variant::UI4(255));
    DispatchPut(point, "Speed", Variant::UI4(speed));
  }
  DispatchInvoke(DispatchKind::Method, nullptr, control, "ApplyFanCurve", {Variant::Dispatch(curve)});
  DispatchInvoke(DispatchKind::Method, nullptr, profiles, "SaveUserProfile", {Variant::Dispatch(curve)});
  // The step times are written only after the curve has been applied and saved.
  DispatchPut(control, "StepUpTime", Variant::UI4(10));
  DispatchPut(control, "StepDownTime", Variant::UI4(10));
}

FanManager& FanManager::Storage() {
  // Never destroyed: request threads may still hold the reference that
  // Instance handed out while the process ends.
  static FanManager* manager = new FanManager();
  return *manager;
}

}  // namespace lw
