/*
 * Turns named fan profiles into fan control settings. LoadProfileLocked picks the document to use:
 * the profile file, then the standard file, then built-in default curves or full speed, which are
 * written straight to the service. ApplyProfile loads the document and writes each fan's curve
 * points, rpm mode, step times, step units and delay from it, filling gaps from DefaultCurve. The
 * loaded document is one shared object, and every reader and writer of it holds ProfileMutex.
 */
#include "fan/fan_profiles.h"

#include <mutex>

#include "fan/fan_service_access.h"
#include "fan/settings_xml.h"
#include "platform/debug_output.h"

namespace lw {
namespace {

// The loaded profile is shared by the profile command and the end of a
// stopped calibration, which run on different threads; one lock serialises
// loading and applying so neither frees the document under the other.
std::recursive_mutex& ProfileMutex() {
  // Recursive, so a thread that already holds it can lock it again.
  static std::recursive_mutex m;
  return m;
}
// Stays loaded between calls and is replaced by each load.
SettingsDocument& LoadedProfile() {
  static SettingsDocument document;
  return document;
}

std::shared_ptr<DispatchObject> ItemOf(const std::shared_ptr<DispatchObject>& collection, uint32_t index) {
  return DispatchGetObject(collection, "Item", {Variant::UI4(index)});
}

// Controls.Item(fan).Profiles.Item(4).FanCurve; also hands back the control.
std::shared_ptr<DispatchObject> UserCurve(const std::shared_ptr<DispatchObject>& controls, int32_t fan,
                                          std::shared_ptr<DispatchObject>* control) {
  *control = ItemOf(controls, static_cast<uint32_t>(fan));
  // The slot is userProfileSlot, the same one ApplyFanRpm writes.
  auto profiles = DispatchGetObject(*control, "Profiles");
  auto profile = ItemOf(profiles, userProfileSlot);
  return DispatchGetObject(profile, "FanCurve");
}

void PutPoint(const std::shared_ptr<DispatchObject>& curve, uint32_t k, uint32_t temperature,
              uint32_t speed) {
  auto point = ItemOf(curve, k);
  DispatchPut(point, "Temperature", Variant::UI4(temperature));
  DispatchPut(point, "Speed", Variant::UI4(speed));
}

void Method(const std::shared_ptr<DispatchObject>& object, std::string_view member, const Variant& arg) {
  DispatchInvoke(DispatchKind::Method, nullptr, object, member, {arg});
}

// Rejects both separator kinds, embedded NULs and exactly "..".
bool NameLeavesFolder(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return true;
  if (name.find('\0') != std::string::npos) return true;
  return name == "..";
}

void LoadProfileLocked(const std::string& name) {
  SettingsDocument& loaded = LoadedProfile();
  const std::string folder = ProfileFolder();
  // Full speed is written at once and the document stays empty, so ApplyProfile stops at its
  // Loaded check.
  if (name == kFullSpeedProfileName) {
    loaded.Reset();
    ApplyFullSpeed();
    return;
  }
  loaded.Reset();
  const std::string path = ProfileFilePath(folder, name);
  if (!path.empty() && LoadSettingsDocument(path, &loaded)) {
    OutputDebugText("Fan : target profile has exist");
    return;
  }
  loaded.Reset();
  // The folder is joined with the file name directly, the same way ProfileFilePath does it.
  if (!folder.empty()) LoadSettingsDocument(folder + kStandardProfileName + ".xml", &loaded);
  OutputDebugText("Fan : not exist target profile");
  if (!loaded.Loaded()) {
    OutputDebugText("Fan : not exist standard.xml");
    // The default curves are written directly. Names not in profileIndex get index 0.
    ApplyDefaultProfile(profileIndex(name));
  }
}

int ReadOr(const TiXmlElement* parent, std::string_view name, int fallback) {
  // The result is fallback unless ReadIntValue stores a value.
  int value = fallback;
  ReadIntValue(parent, name, &value);
  return value;
}

}  // namespace

int profileIndex(std::string_view name) {
  if (name == "Silent (QORV)") return 1;
  if (name == "Standard (QORV)") return 2;
  if (name == "Turbo (QORV)") return 3;
  // Index 0 falls through to the same thresholds as Standard in DefaultCurve.
  return 0;
}

std::array<CurvePoint, 4> DefaultCurve(int index, int32_t fan, uint32_t dualModeItemValue) {
  uint32_t t1 = 40, t2 = 60;
  if (index == 1) {
    t1 = 50;
    t2 = 70;
  } else if (index == 3) {
    t1 = 25;
    t2 = 45;
  }
  // The CPU fan starts at 20 percent when dual mode has a value; otherwise every fan starts at 60.
  const uint32_t b = (fan == 0 && dualModeItemValue != 0) ? 20 : 60;
  const uint32_t s1 = b * 255 / 100;
  // With b = 60: s1 = 153 and s2 = 80 * 255 / 100 = 204. With b = 20: s1 = 51 and s2 = 153.
  const uint32_t s2 = ((b + 100) / 2) * 255 / 100;
  return {{{0, s1}, {t1, s1}, {t2, s2}, {75, 255}}};
}

std::string ProfileFilePath(const std::string& folder, const std::string& name) {
  // Without a prepared folder the name would resolve against the working
  // directory; a name with a separator could leave the folder.
  if (folder.empty() || name == kFullSpeedProfileName || NameLeavesFolder(name)) return {};
  std::string path = folder;
  // The normal profile lives in the temp subfolder. For example, folder "X/" and name "Silent"
  // give "X/Silent.xml".
  if (name == kNormalProfileName) path += "temp/";
  return path + name + ".xml";
}

void LoadProfile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(ProfileMutex());
  LoadProfileLocked(name);
}

bool ProfileDocumentLoaded() {
  std::lock_guard<std::recursive_mutex> lock(ProfileMutex());
  return LoadedProfile().Loaded();
}

void ApplyProfile(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(ProfileMutex());
  auto controls = ReachFanControls();
  LoadProfileLocked(name);
  const SettingsDocument& loaded = LoadedProfile();
  if (!loaded.Loaded()) return;
  const TiXmlElement* root = loaded.root;
  const int index = profileIndex(name);
  const uint32_t dualValue = DualModeItemValue();
  const int32_t count = fanCount.load();
  for (int32_t c = 0; c < count; ++c) {
    // rpm mode is switched off before the fan's profile data is checked.
    SetRpmMode(c, false);
    const TiXmlElement* fanElement = FindChild(root, "fan", std::to_string(c));
    if (!fanElement) {
      // A missing fan or curvedata element loads the fallback profile and ends the loop. Fans
      // before c keep what was already written, and later fans are not touched.
      LoadProfileLocked(kFallbackProfileName);
      return;
    }
    const TiXmlElement* curveData = FindChild(fanElement, "curvedata");
    const TiXmlElement* extra = FindChild(fanElement, "extracurve");
    if (!curveData) {
      LoadProfileLocked(kFallbackProfileName);
      return;
    }
    std::shared_ptr<DispatchObject> control;
    auto curve = UserCurve(controls, c, &control);
    const bool dual = DualModeAvailable() && dualValue != 0;
    // The second curve is taken from the user curve's own FanCurve member.
    std::shared_ptr<DispatchObject> curve2 = dual ? DispatchGetObject(curve, "FanCurve") : nullptr;
    const uint32_t n = DispatchGetUInt32(curve, "Count");
    const std::array<CurvePoint, 4> defaults = DefaultCurve(index, c, dualValue);
    for (uint32_t j = 0; j < 4; ++j) {
      const TiXmlElement* p = FindChild(curveData, "point", std::to_string(j));
      // A missing point, x or y is filled from the profile index's default curve.
      const uint32_t x = static_cast<uint32_t>(ReadOr(p, "x", static_cast<int>(defaults[j].temperature)));
      const uint32_t y = static_cast<uint32_t>(ReadOr(p, "y", static_cast<int>(defaults[j].speed)));
      // A curve with n points gets point n appended, and the loop then stops, so later points are
      // never written.
      if (j + 1 > n) {
        DispatchInvoke(DispatchKind::Method, nullptr, curve, "AddPoint", {Variant::UI4(x), Variant::UI4(y)});
        break;
      }
      // In dual mode, a point is written to neither curve unless extracurve has the same point.
      // Fans other than the CPU fan get a zeroed second curve.
      if (dual) {
        const TiXmlElement* p2 = extra ? FindChild(extra, "point", std::to_string(j)) : nullptr;
        if (extra && p2) {
          const uint32_t x2 = static_cast<uint32_t>(ReadOr(p2, "x", static_cast<int>(x)));
          const uint32_t y2 = static_cast<uint32_t>(ReadOr(p2, "y", static_cast<int>(y)));
          PutPoint(curve, j, x, y);
          if (c == 0) {
            PutPoint(curve2, j, x2, y2);
          } else {
            PutPoint(curve2, j, 0, 0);
          }
        }
      } else {
        PutPoint(curve, j, x, y);
      }
    }
    Method(control, "ApplyFanCurve", Variant::Dispatch(curve));

    const int rpmMode = ReadOr(fanElement, "rpmMode", kDefaultRpmMode);
    int up = 10, down = 10;
    // Only rpm mode 0 reads step times from the file; any other mode uses 10.
    if (rpmMode == 0) {
      up = ReadOr(fanElement, "stepUpTime", kDefaultStepTime);
      down = ReadOr(fanElement, "stepDownTime", kDefaultStepTime);
    }
    const bool stepUnits = stepUnitSupported.load();
    int upUnit = 7, downUnit = 7, delay = kDefaultT1DelayTime;
    if (stepUnits) {
      if (rpmMode == 0) {
        upUnit = ReadOr(fanElement, "stepUpUnit", kDefaultStepUnit);
        downUnit = ReadOr(fanElement, "stepDownUnit", kDefaultStepUnit);
      }
      delay = ReadOr(fanElement, "t1DelayTime", kDefaultT1DelayTime);
    }
    // Controls whose mode name starts with "Assistant" get only the curve.
    if (FanModeItemName(c).rfind("Assistant", 0) != 0) {
      DispatchPut(control, "StepUpTime", Variant::UI4(static_cast<uint32_t>(up)));
      DispatchPut(control, "StepDownTime", Variant::UI4(static_cast<uint32_t>(down)));
      Method(control, "EnableRpmMode", Variant::UI4(static_cast<uint32_t>(rpmMode)));
      if (stepUnits) DispatchPut(control, "T1DelayTime", Variant::UI4(static_cast<uint32_t>(delay)));
      if (rpmMode == 0 && stepUnits) {
        DispatchPut(control, "StepUnit",
                    Variant::UI4(static_cast<uint32_t>(upUnit) * 16 + static_cast<uint32_t>(downUnit)));
      }
    }
  }
  OutputDebugText("Fan : Enter Succeess");
}

void ApplyDefaultProfile(int index) {
  auto controls = ReachFanControls();
  const uint32_t dualValue = DualModeItemValue();
  const int32_t count = fanCount.load();
  for (int32_t i = 0; i < count; ++i) {
    const std::array<CurvePoint, 4> points = DefaultCurve(index, i, dualValue);
    std::shared_ptr<DispatchObject> control;
    auto curve = UserCurve(controls, i, &control);
    const uint32_t n = DispatchGetUInt32(curve, "Count");
    // At most min(n, 4) points are written, and none are added.
    for (uint32_t k = 0; k < n && k < 4; ++k) PutPoint(curve, k, points[k].temperature, points[k].speed);
    Method(control, "ApplyFanCurve", Variant::Dispatch(curve));
    Method(control, "EnableRpmMode", Variant::UI4(0));
    DispatchPut(control, "StepUpTime", Variant::UI4(1));
    DispatchPut(control, "StepDownTime", Variant::UI4(1));
    if (stepUnitSupported.load()) {
      DispatchPut(control, "T1DelayTime", Variant::UI4(0));
      DispatchPut(control, "StepUnit", Variant::UI4(0xFF));
    }
  }
  OutputDebugText("Fan : Apply Default Success");
}

void ApplyFullSpeed() {
  auto controls = ReachFanControls();
  const int32_t count = fanCount.load();
  for (int32_t i = 0; i < count; ++i) {
    std::shared_ptr<DispatchObject> control;
    auto curve = UserCurve(controls, i, &control);
    const uint32_t n = DispatchGetUInt32(curve, "Count");
    DispatchPut(control, "StepUpTime", Variant::UI4(0));
    DispatchPut(control, "StepDownTime", Variant::UI4(0));
    // Temperatures rise by 5 per point (0, 5, 10, ...) at full speed. rpm mode and step units are
    // left unchanged.
    for (uint32_t k = 0; k < n; ++k) PutPoint(curve, k, 5 * k, 255);
    Method(control, "ApplyFanCurve", Variant::Dispatch(curve));
  }
}

}  // namespace lw
