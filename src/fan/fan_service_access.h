// The system's only road to the fan control service: late-bound calls by
// member name, the per-fan primitives the fan manager, the profiles and the
// calibration are built from, and the process-wide fan-service state.
//
// Every operation reaches the service afresh (a new manager object, its
// Controls, Item(fan)); no service object outlives an operation. Creating an
// object does not open a bus connection (the dispatch layer reuses one per
// thread), so this is cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/dispatch.h"
#include "platform/win_types.h"

namespace lw {

inline constexpr char kFanServiceProgId[] = "QorvFanControlService.FanControlManager";
inline constexpr char kHmDataProgId[] = "Ovam.acpiHmData";
// The profile collection slot that holds the user profile.
inline constexpr int32_t userProfileSlot = 4;

// Process-wide state. Several request threads read and write these; atomics
// keep that free of data races while preserving last-writer-wins.
// Number of fan controls the service reports; 0 until prepared and while the
// service cannot be reached, so no per-fan loop runs.
extern std::atomic<int32_t> fanCount;
// Last StepUnitSupported read from any control.
extern std::atomic<bool> stepUnitSupported;

// The shared fan profile folder, ending in "/"; empty until prepared.
std::string ProfileFolder();
// For tests and for start-up code that knows the folder already.
void SetProfileFolder(const std::string& folder);

// Late-bound call: kind is method, property get or property put; args are in
// the member's own order (a put's value last). Without an object: E_FAIL. The
// service's error comes back as the result; nothing throws.
HRESULT DispatchInvoke(DispatchKind kind, Variant* result, DispatchObject* object, std::string_view member,
                       std::span<const Variant> args);
HRESULT DispatchInvoke(DispatchKind kind, Variant* result, DispatchObject* object, std::string_view member,
                       std::initializer_list<Variant> args = {});
inline HRESULT DispatchInvoke(DispatchKind kind, Variant* result,
                              const std::shared_ptr<DispatchObject>& object, std::string_view member,
                              std::initializer_list<Variant> args = {}) {
  return DispatchInvoke(kind, result, object.get(), member, args);
}

// Small conveniences over DispatchInvoke for the fan subsystem.
// A property get (or method) returning an object; nullptr when it fails or
// the result is no object.
std::shared_ptr<DispatchObject> DispatchGetObject(DispatchObject* object, std::string_view member,
                                                  std::initializer_list<Variant> args = {});
inline std::shared_ptr<DispatchObject> DispatchGetObject(const std::shared_ptr<DispatchObject>& object,
                                                         std::string_view member,
                                                         std::initializer_list<Variant> args = {}) {
  return DispatchGetObject(object.get(), member, args);
}
// A property get read as the low 32 bits of the result; fallback when it fails.
uint32_t DispatchGetUInt32(DispatchObject* object, std::string_view member, uint32_t fallback = 0,
                           std::initializer_list<Variant> args = {});
inline uint32_t DispatchGetUInt32(const std::shared_ptr<DispatchObject>& object, std::string_view member,
                                  uint32_t fallback = 0, std::initializer_list<Variant> args = {}) {
  return DispatchGetUInt32(object.get(), member, fallback, args);
}
// Walks every sensor of the hardware-monitor class in its order with the
// sensor's current and name as read (empty when a read failed); false when
// the class cannot be created. The sensors are read in batches, two
// exchanges with the service per batch instead of three per sensor.
bool ForEachHmSensor(const std::function<void(const Variant& current, const Variant& name)>& visit);

// A property put of one value.
HRESULT DispatchPut(DispatchObject* object, std::string_view member, const Variant& value);
inline HRESULT DispatchPut(const std::shared_ptr<DispatchObject>& object, std::string_view member,
                           const Variant& value) {
  return DispatchPut(object.get(), member, value);
}

// Creates a fresh manager object of the fan control service; nullptr when the
// service cannot be created (logged once per outage, on the debug output).
std::shared_ptr<DispatchObject> CreateFanManager();
// The manager's Controls collection; nullptr when unreachable.
std::shared_ptr<DispatchObject> ReachFanControls();
// Controls.Item(fan) with the index sent as indexType (VT_I4 by the readers,
// VT_UI4 by the preparation step and the writers); nullptr when unreachable.
std::shared_ptr<DispatchObject> ReachFanControl(int32_t fan, VarType indexType = VarType::I4);

// Runs before every fan operation: loads the driver library, reads fanCount
// and stepUnitSupported (from control 0) and prepares the profile folder
// under the common application-data folder.
void PrepareFanService();

// Per-fan primitives; fan is a control index 0 .. fanCount-1.
uint32_t GetStopDelay(int32_t fan);
void SetStopDelay(int32_t fan, uint32_t value);
void GetSensitivityTimes(int32_t fan, uint32_t* up, uint32_t* down);
void SetSensitivityTimes(int32_t fan, uint32_t up, uint32_t down);
void GetStepUnits(int32_t fan, uint32_t* up, uint32_t* down);
void SetStepUnits(int32_t fan, uint32_t up, uint32_t down);
void SetRpmMode(int32_t fan, bool on);
// Puts control 0 into manual mode, only when dual mode is available.
void EnableCpuFanManualMode();

// Firmware-backed checks (setup items of group 4).
// The current value of the dual-mode item (header low 24 bits 0x060018); 1 without it.
uint32_t DualModeItemValue();
// DualModeItemValue() != 0 and the item 0x0400001D exists; worked out once per process.
bool DualModeAvailable();
// The name of the fan's mode item; empty for fan indexes without one.
std::string FanModeItemName(int32_t fan);
// The firmware item identifier FanModeItemName looks for; 0 for none.
uint32_t FanModeItemId(int32_t fan);

// Tests only: forget the cached dual-mode result and the outage log state.
void ResetFanServiceStateForTest();

}  // namespace lw
