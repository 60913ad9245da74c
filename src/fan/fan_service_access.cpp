/*
 * Wraps the late-bound fan control service in small helpers and per-fan getters and setters, and
 * adds the firmware lookups for the dual-mode and fan-mode items. Every helper goes through
 * DispatchInvoke, which turns a null object into E_FAIL. A chain such as ReachFanControl then
 * DispatchGetUInt32 therefore needs no null check and simply yields the fallback.
 * PrepareFanService fills fanCount, stepUnitSupported and the profile folder, while each getter
 * and setter reaches a fresh control.
 */
#include "fan/fan_service_access.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "hardware/acpi_access.h"
#include "hardware/bios_item.h"
#include "hardware/driver_io.h"
#include "platform/debug_output.h"
#include "platform/paths.h"

namespace lw {

std::atomic<int32_t> fanCount{0};
std::atomic<bool> stepUnitSupported{false};

namespace {
std::mutex profileFolderMutex;
// Function-local so the string exists before any caller uses it; it is only touched under
// profileFolderMutex.
std::string& ProfileFolderValue() {
  static std::string folder;
  return folder;
}

// One log line per outage: set when creation fails, cleared when it works.
std::atomic<bool> serviceOutageLogged{false};

// 0 = not worked out, 1 = false, 2 = true.
std::atomic<int> dualModeCache{0};
std::mutex dualModeMutex;
}  // namespace

std::string ProfileFolder() {
  std::lock_guard<std::mutex> lock(profileFolderMutex);
  return ProfileFolderValue();
}

void SetProfileFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(profileFolderMutex);
  ProfileFolderValue() = folder;
}

HRESULT DispatchInvoke(DispatchKind kind, Variant* result, DispatchObject* object, std::string_view member,
                       std::span<const Variant> args) {
  // A null object gives E_FAIL and leaves result as the caller initialised it.
  if (!object) return E_FAIL;
  return object->Invoke(kind, member, args, result);
}

HRESULT DispatchInvoke(DispatchKind kind, Variant* result, DispatchObject* object, std::string_view member,
                       std::initializer_list<Variant> args) {
  return DispatchInvoke(kind, result, object, member, std::span<const Variant>(args.begin(), args.size()));
}

std::shared_ptr<DispatchObject> DispatchGetObject(DispatchObject* object, std::string_view member,
                                                  std::initializer_list<Variant> args) {
  Variant result;
  if (Failed(DispatchInvoke(DispatchKind::PropertyGet, &result, object, member, args))) return nullptr;
  // A successful get that returns a number or a string still yields nullptr, so callers only ever
  // see objects.
  if (result.type != VarType::Dispatch) return nullptr;
  return result.object;
}

uint32_t DispatchGetUInt32(DispatchObject* object, std::string_view member, uint32_t fallback,
                           std::initializer_list<Variant> args) {
  Variant result;
  if (Failed(DispatchInvoke(DispatchKind::PropertyGet, &result, object, member, args))) return fallback;
  return result.Low32();
}

bool ForEachHmSensor(const std::function<void(const Variant& current, const Variant& name)>& visit) {
  std::shared_ptr<DispatchObject> monitor;
  // Creation failure is the only false result; a monitor without a Sensors collection counts as
  // walked with no sensors.
  if (Failed(CreateDispatchObject(kHmDataProgId, &monitor)) || !monitor) return false;
  auto sensors = DispatchGetObject(monitor, "Sensors");
  if (!sensors) return true;
  const auto count = static_cast<int32_t>(DispatchGetUInt32(sensors, "Count", 0));
  // Bounded so a huge Count cannot make us allocate for all of it at once.
  constexpr int32_t kPerBatch = 64;
  std::vector<DispatchCall> items;
  std::vector<DispatchCall> readings;
  // Each pass takes at most 64 indexes: a Count of 130 runs passes of 64, 64 and 2, and a zero or
  // negative Count runs none.
  for (int32_t first = 0; first < count; first += std::min(kPerBatch, count - first)) {
    const int32_t n = std::min(kPerBatch, count - first);
    items.clear();
    for (int32_t i = 0; i < n; ++i)
      items.push_back(DispatchCall::Get(sensors, "Item", {Variant::I4(first + i)}));
    InvokeAll(items);
    readings.clear();
    for (const DispatchCall& item : items) {
      // Sensors whose Item call failed or returned no object are dropped here, so they never reach
      // visit.
      if (Failed(item.hr) || item.result.type != VarType::Dispatch || !item.result.object) continue;
      readings.push_back(DispatchCall::Get(item.result.object, "current"));
      // current and name are pushed together, so readings holds pairs and indexes i and i+1 always
      // belong to one sensor.
      readings.push_back(DispatchCall::Get(item.result.object, "name"));
    }
    InvokeAll(readings);
    for (size_t i = 0; i + 1 < readings.size(); i += 2) visit(readings[i].result, readings[i + 1].result);
  }
  return true;
}

HRESULT DispatchPut(DispatchObject* object, std::string_view member, const Variant& value) {
  return DispatchInvoke(DispatchKind::PropertyPut, nullptr, object, member, {value});
}

std::shared_ptr<DispatchObject> CreateFanManager() {
  std::shared_ptr<DispatchObject> manager;
  const HRESULT hr = CreateDispatchObject(kFanServiceProgId, &manager);
  if (Failed(hr) || !manager) {
    // exchange(true) returns the previous flag, so only the first failure of an outage logs; later
    // failures find the flag already true.
    if (!serviceOutageLogged.exchange(true)) {
      OutputDebugFormat("Fan : the fan control service cannot be created (0x%08X)\n",
                        static_cast<uint32_t>(hr));
    }
    return nullptr;
  }
  // The recovery line appears only when the flag was set, so the first success after an outage
  // logs once and ordinary successes stay quiet.
  if (serviceOutageLogged.exchange(false))
    OutputDebugText("Fan : the fan control service is reachable again\n");
  return manager;
}

std::shared_ptr<DispatchObject> ReachFanControls() {
  auto manager = CreateFanManager();
  if (!manager) return nullptr;
  return DispatchGetObject(manager, "Controls");
}

std::shared_ptr<DispatchObject> ReachFanControl(int32_t fan, VarType indexType) {
  auto controls = ReachFanControls();
  if (!controls) return nullptr;
  const Variant index =
      indexType == VarType::UI4 ? Variant::UI4(static_cast<uint32_t>(fan)) : Variant::I4(fan);
  return DispatchGetObject(controls, "Item", {index});
}

namespace {
// Creates each level of the profile folder; false when one cannot be made.
bool MakeProfileFolder(std::filesystem::path* folder) {
  std::filesystem::path path = Paths::Current().commonAppDataFolder;
  if (path.empty()) return false;
  std::error_code ec;
  // Errors are captured in ec rather than thrown; only the is_directory check decides whether the
  // base folder is usable.
  std::filesystem::create_directories(path, ec);
  if (!std::filesystem::is_directory(path, ec)) return false;
  for (const char* part : {"QORV", "QTX", "Brisvane", "Profiles"}) {
    path /= part;
    if (!std::filesystem::is_directory(path, ec)) std::filesystem::create_directory(path, ec);
  }
  *folder = path;
  return true;
}
}  // namespace

void PrepareFanService() {
  hw::LoadDriverIo();
  auto controls = ReachFanControls();
  if (controls) {
    // Count is read as unsigned and then cast, so a missing Count stores 0 and no per-fan loop
    // runs.
    fanCount.store(static_cast<int32_t>(DispatchGetUInt32(controls, "Count", 0)));
    // Only control 0 is asked, with an unsigned index, and its answer stands for all fans until a
    // later refresh.
    auto control0 = DispatchGetObject(controls, "Item", {Variant::UI4(0)});
    Variant supported;
    if (control0 &&
        Succeeded(DispatchInvoke(DispatchKind::PropertyGet, &supported, control0, "StepUnitSupported"))) {
      stepUnitSupported.store(supported.Low16True());
    }
  } else {
    // No service: no per-fan loop may run.
    fanCount.store(0);
  }
  std::filesystem::path folder;
  // The trailing slash lets profile paths be built by plain concatenation; when the folder cannot
  // be made, the previous folder value is kept.
  if (MakeProfileFolder(&folder)) SetProfileFolder(folder.string() + "/");
}

uint32_t GetStopDelay(int32_t fan) {
  // Uses the process-wide flag rather than this control's own answer, so the delay reads 0 until
  // some refresh has stored true.
  if (!stepUnitSupported.load()) return 0;
  auto control = ReachFanControl(fan);
  return DispatchGetUInt32(control, "T1DelayTime", 0);
}

void SetStopDelay(int32_t fan, uint32_t value) {
  auto control = ReachFanControl(fan);
  if (!control) return;
  Variant supported;
  if (Failed(DispatchInvoke(DispatchKind::PropertyGet, &supported, control, "StepUnitSupported"))) return;
  if (supported.Low16True()) DispatchPut(control, "T1DelayTime", Variant::UI4(value));
}

void GetSensitivityTimes(int32_t fan, uint32_t* up, uint32_t* down) {
  auto control = ReachFanControl(fan);
  const uint32_t u = DispatchGetUInt32(control, "StepUpTime", 0);
  const uint32_t d = DispatchGetUInt32(control, "StepDownTime", 0);
  if (up) *up = u;
  if (down) *down = d;
}

void SetSensitivityTimes(int32_t fan, uint32_t up, uint32_t down) {
  auto control = ReachFanControl(fan);
  if (!control) return;
  DispatchPut(control, "StepUpTime", Variant::UI4(up));
  DispatchPut(control, "StepDownTime", Variant::UI4(down));
}

namespace {
// Reads StepUnitSupported into the process-wide flag; false when unreadable.
bool RefreshStepUnitSupported(const std::shared_ptr<DispatchObject>& control) {
  Variant supported;
  if (Failed(DispatchInvoke(DispatchKind::PropertyGet, &supported, control, "StepUnitSupported")))
    return false;
  stepUnitSupported.store(supported.Low16True());
  return supported.Low16True();
}
}  // namespace

void GetStepUnits(int32_t fan, uint32_t* up, uint32_t* down) {
  uint32_t u = 0;
  uint32_t d = 0;
  auto control = ReachFanControl(fan);
  // Each call refreshes the shared flag from this control; when the feature is unsupported or
  // unreadable, both outputs are 0.
  if (control && RefreshStepUnitSupported(control)) {
    Variant value;
    if (Succeeded(DispatchInvoke(DispatchKind::PropertyGet, &value, control, "StepUnit"))) {
      // StepUnit packs up in bits 4-7 and down in bits 0-3: 0x35 reads as up 3, down 5, and higher
      // bits are ignored.
      u = (value.Low32() >> 4) & 0xF;
      d = value.Low32() & 0xF;
    }
  }
  if (up) *up = u;
  if (down) *down = d;
}

// Packs the pair the way GetStepUnits unpacks it, so up 3 and down 5 become 0x35.
void SetStepUnits(int32_t fan, uint32_t up, uint32_t down) {
  auto control = ReachFanControl(fan);
  if (!control || !RefreshStepUnitSupported(control)) return;
  // The phone's values pass through; out-of-range nibbles are the caller's.
  DispatchPut(control, "StepUnit", Variant::UI4((up << 4) | down));
}

void SetRpmMode(int32_t fan, bool on) {
  auto control = ReachFanControl(fan, VarType::UI4);
  if (!control) return;
  // Turning RPM mode on zeroes both step times first; turning it off leaves them as they were.
  if (on) {
    DispatchPut(control, "StepUpTime", Variant::UI4(0));
    DispatchPut(control, "StepDownTime", Variant::UI4(0));
  }
  DispatchInvoke(DispatchKind::Method, nullptr, control, "EnableRpmMode", {Variant::UI4(on ? 1 : 0)});
  DispatchPut(control, "RpmTolerance", Variant::I4(1));
}

void EnableCpuFanManualMode() {
  // The cached dual-mode check gates the call; with no control, DispatchInvoke returns E_FAIL and
  // nothing happens.
  if (!DualModeAvailable()) return;
  auto control = ReachFanControl(0);
  DispatchInvoke(DispatchKind::Method, nullptr, control, "EnableManualMode");
}

uint32_t FanModeItemId(int32_t fan) {
  static constexpr uint32_t ids[] = {0x04070010, 0x04070070, 0x04070060, 0x04070050,
                                     0x04070040, 0x040700E0, 0x040700E2};
  if (fan < 0 || fan >= static_cast<int32_t>(std::size(ids))) return 0;
  return ids[fan];
}

uint32_t DualModeItemValue() {
  hw::EnsureAcpiInit();
  // Starts at 1, so an unopenable group, a missing item or an item that cannot be created all
  // report 1; only GetItem can change it.
  uint32_t value = 1;
  hw::BiosGroupReader reader;
  if (!reader.Open(4)) return value;
  for (; !reader.AtEnd(); reader.Next()) {
    // Only the low 24 bits of the header are compared, and the loop stops at the first match.
    if ((reader.CurrentHeader() & 0xFFFFFF) == 0x060018) {
      auto item = reader.CreateCurrentItem();
      if (item) item->GetItem(&value);
      break;
    }
  }
  return value;
}

bool DualModeAvailable() {
  int cached = dualModeCache.load();
  if (cached != 0) return cached == 2;
  // Worked out once; concurrent first callers wait for the one answer.
  std::lock_guard<std::mutex> lock(dualModeMutex);
  // Read again under the lock, so a caller that waited behind the first one reuses its result
  // instead of reading the firmware again.
  cached = dualModeCache.load();
  if (cached != 0) return cached == 2;
  const bool available =
      DualModeItemValue() != 0 && hw::BiosItemRegistry::Instance().FindDualModeItem() != nullptr;
  dualModeCache.store(available ? 2 : 1);
  return available;
}

std::string FanModeItemName(int32_t fan) {
  hw::EnsureAcpiInit();
  const uint32_t id = FanModeItemId(fan);
  if (id == 0) return {};
  hw::BiosGroupReader reader;
  if (!reader.Open(4)) return {};
  for (; !reader.AtEnd(); reader.Next()) {
    // Unlike the dual-mode lookup, the whole header must equal the id; the first match decides
    // even when its item cannot be created.
    if (reader.CurrentHeader() == id) {
      auto item = reader.CreateCurrentItem();
      return item ? item->GetName() : std::string();
    }
  }
  return {};
}

void ResetFanServiceStateForTest() {
  dualModeCache.store(0);
  serviceOutageLogged.store(false);
  fanCount.store(0);
  stepUnitSupported.store(false);
  // Clears every piece of shared state this file keeps, so tests start as if PrepareFanService had
  // never run.
  SetProfileFolder({});
}

}  // namespace lw
