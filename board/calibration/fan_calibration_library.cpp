// Our fan calibration library. Start sweeps the duty of every fan from
// stopped to full in eleven steps, waits at each step for the measured rpm
// to settle, and writes the eleven speeds per fan to FanCalibrationData.xml.
// Whatever happens, the fans go back to the curves they had, except when a
// temperature passes the ceiling: then they are left at full speed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fan/calibration_abi.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#define LW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace std::chrono_literals;
using lw::DispatchKind;
using lw::DispatchObject;
using lw::Variant;
using Object = std::shared_ptr<DispatchObject>;

constexpr char kFanServiceProgId[] = "QorvFanControlService.FanControlManager";
constexpr char kHmDataProgId[] = "Ovam.acpiHmData";
constexpr uint32_t kUserProfileSlot = 4;
constexpr int kSteps = 11;
constexpr uint32_t kTemperatureKind = 3;

// Set by Cancel from any thread and polled by Sweep every 10 ms, so a cancel takes effect within
// about one poll rather than after a whole sample.
std::atomic<bool> cancelRequested{false};
std::mutex runMutex;  // one calibration at a time
// Guards configuredFolder, which LookwatchConfigure writes and DataFilePath reads, possibly on
// different threads.
std::mutex configMutex;
std::string configuredFolder;

// Tunables, from the environment so that tests on a fast-running simulated
// board can sample quickly; the defaults suit real fans.
int64_t EnvInt(const char* name, int64_t fallback) {
  // Only a whole positive decimal is taken: "12abc", "0", "-5" and an unset or empty variable all
  // give the fallback.
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return (end && *end == '\0' && value > 0) ? value : fallback;
}

// Built once per run in RunCalibration, so changes to the environment apply from the next Start.
struct Tunables {
  std::chrono::milliseconds sample{EnvInt("LOOKWATCH_CALIBRATION_SAMPLE_MS", 500)};
  std::chrono::milliseconds stepTimeout{EnvInt("LOOKWATCH_CALIBRATION_STEP_TIMEOUT_MS", 30000)};
  // The ceiling is kept times ten, so the default 95 becomes 950, and it is compared directly with
  // the raw sensor values in Sweep.
  int32_t ceilingTenths = static_cast<int32_t>(EnvInt("LOOKWATCH_CALIBRATION_TEMP_CEILING", 95) * 10);
};

// Returns null on any failure or on a result that is not an object; because every helper here does
// nothing on a null object, a broken link in a chain such as Get(Get(...)) just yields null at the
// end.
Object Get(const Object& object, const char* member, std::initializer_list<Variant> args = {}) {
  if (!object) return nullptr;
  Variant result;
  if (lw::Failed(object->Invoke(DispatchKind::PropertyGet, member, {args.begin(), args.size()}, &result)))
    return nullptr;
  return result.type == lw::VarType::Dispatch ? result.object : nullptr;
}

std::optional<uint32_t> GetValue(const Object& object, const char* member) {
  if (!object) return std::nullopt;
  Variant result;
  if (lw::Failed(object->Invoke(DispatchKind::PropertyGet, member, {}, &result))) return std::nullopt;
  // The low 32 bits of whatever the property returned, regardless of its variant type.
  return result.Low32();
}

void Put(const Object& object, const char* member, const Variant& value) {
  if (object) object->Invoke(DispatchKind::PropertyPut, member, {&value, 1}, nullptr);
}

void Call(const Object& object, const char* member, std::initializer_list<Variant> args) {
  if (object) object->Invoke(DispatchKind::Method, member, {args.begin(), args.size()}, nullptr);
}

// What a fan had before the sweep.
struct SavedFan {
  Object control;
  Object curve;  // the user profile's curve
  std::vector<std::pair<uint32_t, uint32_t>> points;
  std::optional<uint32_t> stepUpTime, stepDownTime, t1DelayTime, rpmMode;
};

// Every existing point gets the same speed, so the curve gives this duty at any temperature; an
// empty curve gets one point at temperature 0 instead.
void SetFlatDuty(const SavedFan& fan, uint32_t duty) {
  const uint32_t n = GetValue(fan.curve, "Count").value_or(0);
  if (n == 0) Call(fan.curve, "AddPoint", {Variant::UI4(0), Variant::UI4(duty)});
  for (uint32_t k = 0; k < n; ++k)
    Put(Get(fan.curve, "Item", {Variant::UI4(k)}), "Speed", Variant::UI4(duty));
  Call(fan.control, "ApplyFanCurve", {Variant::Dispatch(fan.curve)});
}

// Points are written back by index over the saved count only, and each control setting is restored
// only if it was read successfully at the start.
void Restore(const SavedFan& fan) {
  for (uint32_t k = 0; k < fan.points.size(); ++k) {
    const Object point = Get(fan.curve, "Item", {Variant::UI4(k)});
    Put(point, "Temperature", Variant::UI4(fan.points[k].first));
    Put(point, "Speed", Variant::UI4(fan.points[k].second));
  }
  Call(fan.control, "ApplyFanCurve", {Variant::Dispatch(fan.curve)});
  if (fan.rpmMode) Call(fan.control, "EnableRpmMode", {Variant::UI4(*fan.rpmMode ? 1 : 0)});
  if (fan.stepUpTime) Put(fan.control, "StepUpTime", Variant::UI4(*fan.stepUpTime));
  if (fan.stepDownTime) Put(fan.control, "StepDownTime", Variant::UI4(*fan.stepDownTime));
  if (fan.t1DelayTime) Put(fan.control, "T1DelayTime", Variant::UI4(*fan.t1DelayTime));
}

struct Readings {
  bool ok = false;
  std::vector<int32_t> rpm;  // per fan, -1 without a sensor
  // Stays INT32_MIN when no temperature sensor is found, which never exceeds the ceiling.
  int32_t hottest = INT32_MIN;
};

std::string FanSensorName(size_t fan) {
  return fan == 0 ? std::string("CPU fan") : "Chassis fan " + std::to_string(fan);
}

Readings Read(size_t fans) {
  Readings r;
  r.rpm.assign(fans, -1);
  Object hm;
  // A new data object is created on every reading; failing to create it or to count the sensors
  // leaves ok false, which ends the sweep as Failed.
  if (lw::Failed(lw::CreateDispatchObject(kHmDataProgId, &hm)) || !hm) return r;
  const Object sensors = Get(hm, "Sensors");
  const auto count = GetValue(sensors, "Count");
  if (!count) return r;
  for (uint32_t k = 0; k < *count; ++k) {
    const Object sensor = Get(sensors, "Item", {Variant::I4(static_cast<int32_t>(k))});
    Variant name, current;
    // Sensors whose name or current value cannot be read are skipped.
    if (!sensor || lw::Failed(sensor->Invoke(DispatchKind::PropertyGet, "name", {}, &name)) ||
        lw::Failed(sensor->Invoke(DispatchKind::PropertyGet, "current", {}, &current)))
      continue;
    const int32_t value = static_cast<int32_t>(current.Low32());
    const auto kind = GetValue(sensor, "kind");
    // A sensor counts as a temperature when its kind is 3, or, when it reports no kind, when it is
    // named "CPU".
    if ((kind && *kind == kTemperatureKind) || (!kind && name.str == "CPU"))
      r.hottest = std::max(r.hottest, value);
    for (size_t f = 0; f < fans; ++f) {
      // Fans are matched by name: fan 0 is "CPU fan", fan 2 is "Chassis fan 2". A fan with no
      // matching sensor keeps -1.
      if (name.str == FanSensorName(f)) r.rpm[f] = value;
    }
  }
  r.ok = true;
  return r;
}

// Below this a reading is taken as a stopped fan.
constexpr int32_t kStoppedRpm = 50;

bool Close(int32_t a, int32_t b) {
  // For example, 2000 against 1965 gives a band of 40 and a difference of 35, so it counts as
  // close; 500 against 480 gives the 20 rpm minimum and still counts as close.
  const int32_t band = std::max<int32_t>(20, std::max(a, b) / 50);  // 2 %, at least 20 rpm
  return std::abs(a - b) <= band;
}

// Writes the file next to its final name and renames it over the old one,
// so a reader never sees half a file.
bool WriteDataFile(const std::filesystem::path& file, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string temp = (file.parent_path() / ".FanCalibrationData.XXXXXX").string();
  // mkstemp needs a writable buffer ending in XXXXXX and creates the file with mode 0600, hence
  // the fchmod to 0644 that follows.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  size_t written = 0;
  while (ok && written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0)
      ok = false;
    else
      written += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is always released.
  ok = (close(fd) == 0) && ok;
  // The temporary file sits in the same folder as the target, so the rename replaces the target in
  // one step.
  if (ok) ok = std::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::string DataFileText(const std::vector<std::vector<int32_t>>& tables) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fancalibration>\n";
  for (size_t f = 0; f < tables.size(); ++f) {
    xml += "  <fan key=\"" + std::to_string(f) + "\">\n    <rpmtable>\n";
    for (int k = 0; k < kSteps; ++k) {
      const std::string tag = "rpm_" + std::to_string(k);
      // The -1 recorded for a fan without a sensor is written as 0.
      xml += "      <" + tag + ">" + std::to_string(std::max(0, tables[f][static_cast<size_t>(k)])) + "</" +
             tag + ">\n";
    }
    xml += "    </rpmtable>\n";
    // Only fan 0 carries a limit, which is its speed at full duty.
    if (f == 0)
      xml +=
          "    <rpmlimitation>" + std::to_string(std::max(0, tables[0][kSteps - 1])) + "</rpmlimitation>\n";
    xml += "  </fan>\n";
  }
  return xml + "</fancalibration>\n";
}

std::filesystem::path DataFilePath() {
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    // Copied under the lock so the path is built from one consistent value; an empty folder
    // selects the platform's common app data folder.
    folder = configuredFolder;
  }
  const std::filesystem::path base =
      folder.empty() ? lw::Paths::Current().commonAppDataFolder : std::filesystem::path(folder);
  return base / "QORV" / "Qtx" / "Brisvane" / "FanCalibrationData.xml";
}

enum class Outcome { Finished, Cancelled, Failed, Overheated };

template <typename Report>
Outcome Sweep(std::vector<SavedFan>& fans, const Report& report, const Tunables& t) {
  std::vector<std::vector<int32_t>> tables(fans.size(), std::vector<int32_t>(kSteps, 0));
  for (int step = 0; step < kSteps; ++step) {
    // Duty runs from 0 to 255 in integer steps, so step 3 gives 765 / 10 = 76 and step 10 gives
    // 255.
    const uint32_t duty = static_cast<uint32_t>(step * 255 / (kSteps - 1));
    for (const SavedFan& fan : fans) SetFlatDuty(fan, duty);
    std::vector<int32_t> previous;
    int stable = 0;
    std::vector<int32_t> windowStart;
    // When the timeout passes before the readings settle, the last reading is used anyway.
    const auto deadline = std::chrono::steady_clock::now() + t.stepTimeout;
    for (;;) {
      for (auto waited = 0ms; waited < t.sample; waited += 10ms) {
        if (cancelRequested) return Outcome::Cancelled;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(10ms, t.sample - waited));
      }
      const Readings r = Read(fans.size());
      if (!r.ok) return Outcome::Failed;
      if (r.hottest > t.ceilingTenths) return Outcome::Overheated;
      // Three readings in a row within the band, first to last included: a
      // fan coasting down changes little between two readings but keeps
      // drifting, and must not count as settled.
      bool close = previous.size() == r.rpm.size();
      for (size_t f = 0; close && f < r.rpm.size(); ++f) close = Close(previous[f], r.rpm[f]);
      for (size_t f = 0; close && stable > 0 && f < r.rpm.size(); ++f)
        close = Close(windowStart[f], r.rpm[f]);
      // Example: readings A, B, C. A alone cannot be compared; B close to A starts the window at A
      // with stable 1; C close to B and to A makes stable 2 and ends the step. If C fails either
      // test, stable drops to 0 and counting starts again from C.
      if (close && stable == 0) windowStart = previous;
      stable = close ? stable + 1 : 0;
      previous = r.rpm;
      if (stable >= 2 || std::chrono::steady_clock::now() >= deadline) break;
    }
    // A few rpm is a fan running down to a stop, not a speed it can hold.
    for (size_t f = 0; f < fans.size(); ++f)
      tables[f][static_cast<size_t>(step)] = previous[f] < kStoppedRpm ? 0 : previous[f];
    // Progress is divided by twelve, not eleven, so the last step reports 91 and only a finished
    // run reports 100.
    report((step + 1) * 100 / (kSteps + 1), step);
  }
  return WriteDataFile(DataFilePath(), DataFileText(tables)) ? Outcome::Finished : Outcome::Failed;
}

int32_t RunCalibration(CalibrationProgressCallbackFn callback) {
  auto report = [callback](int32_t progress, int32_t detail) {
    if (callback) callback(progress, detail);
  };
  const Tunables tunables;
  report(0, 0);
  Object manager;
  // Every early return before the loop at 285 leaves the fans untouched, so there is nothing to
  // restore.
  if (lw::Failed(lw::CreateDispatchObject(kFanServiceProgId, &manager)) || !manager) return 0;
  const Object controls = Get(manager, "Controls");
  const uint32_t count = GetValue(controls, "Count").value_or(0);
  std::vector<SavedFan> fans;
  for (uint32_t i = 0; i < count; ++i) {
    SavedFan fan;
    fan.control = Get(controls, "Item", {Variant::UI4(i)});
    fan.curve = Get(Get(Get(fan.control, "Profiles"), "Item", {Variant::UI4(kUserProfileSlot)}), "FanCurve");
    // One fan without a control or a user curve abandons the whole run before any setting has been
    // changed.
    if (!fan.control || !fan.curve) return 0;
    const uint32_t n = GetValue(fan.curve, "Count").value_or(0);
    for (uint32_t k = 0; k < n; ++k) {
      const Object point = Get(fan.curve, "Item", {Variant::UI4(k)});
      fan.points.emplace_back(GetValue(point, "Temperature").value_or(0),
                              GetValue(point, "Speed").value_or(0));
    }
    fan.stepUpTime = GetValue(fan.control, "StepUpTime");
    fan.stepDownTime = GetValue(fan.control, "StepDownTime");
    fan.rpmMode = GetValue(fan.control, "RpmMode");
    const auto supported = GetValue(fan.control, "StepUnitSupported");
    // The T1 delay is saved, zeroed and restored only when the low 16 bits of StepUnitSupported
    // are nonzero; the optional being set is what the later steps check.
    if (supported && (*supported & 0xFFFF) != 0) fan.t1DelayTime = GetValue(fan.control, "T1DelayTime");
    fans.push_back(std::move(fan));
  }
  // Plain duty, no smoothing and no stop delay while measuring.
  for (const SavedFan& fan : fans) {
    Call(fan.control, "EnableRpmMode", {Variant::UI4(0)});
    Put(fan.control, "StepUpTime", Variant::UI4(0));
    Put(fan.control, "StepDownTime", Variant::UI4(0));
    if (fan.t1DelayTime) Put(fan.control, "T1DelayTime", Variant::UI4(0));
  }
  const Outcome outcome = Sweep(fans, report, tunables);
  if (outcome == Outcome::Overheated) {
    // After an overheat the fans are left on a flat full-duty curve and the saved curves are not
    // applied.
    for (const SavedFan& fan : fans) SetFlatDuty(fan, 255);
    report(0, 0);
    return 0;
  }
  // Finished, Cancelled and Failed runs all restore every fan before reporting.
  for (const SavedFan& fan : fans) Restore(fan);
  report(outcome == Outcome::Finished ? 100 : 0, 0);
  return outcome == Outcome::Finished ? 1 : 0;
}

}  // namespace

LW_EXPORT int32_t Start(CalibrationProgressCallbackFn callback, CALIBRATION_PARAMETER /*parameter*/) {
  // A second concurrent Start returns 0 at once rather than waiting for the first run to end.
  std::unique_lock<std::mutex> lock(runMutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  // Cleared at each start, so a Cancel issued before Start has no effect on the new run.
  cancelRequested = false;
  return RunCalibration(callback);
}

LW_EXPORT int32_t Cancel() {
  // Always accepted; the running sweep notices it at its next 10 ms poll.
  cancelRequested = true;
  return 1;
}

// Kept for callers that expect them; the server never calls these.
LW_EXPORT int32_t OptimizeFan() { return 0; }
LW_EXPORT int32_t OptimizeFanForSwitchDualMode() { return 0; }

LW_EXPORT void LookwatchConfigure(const char* commonAppDataFolder, const char* bus) {
  {
    std::lock_guard<std::mutex> lock(configMutex);
    // A null folder is stored as empty, which selects the default data folder.
    configuredFolder = commonAppDataFolder ? commonAppDataFolder : "";
  }
  // The bus choice changes only when a non-empty name is given.
  if (bus && *bus) lw::SetBusChoice(bus);
}
