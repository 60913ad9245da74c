// In-process fakes for late-bound objects: a general scripted object with a
// shared call log, a factory installer, and ready-made models of the fan
// control service and the hardware-monitor class as the server uses them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"

namespace lw::test {

// One call as an object saw it. Property puts carry the value as the last
// argument, like DispatchObject::Invoke. Object arguments are logged by the
// fake's label (in str, with object empty) rather than kept alive.
struct FakeCall {
  std::string object;  // the fake's label, e.g. "control0"
  DispatchKind kind;
  std::string member;
  std::vector<Variant> args;
};

// A log shared by any number of fakes, so the order across objects shows.
class FakeCallLog {
 public:
  void Add(FakeCall call);
  std::vector<FakeCall> Calls() const;
  void Clear();
  // "label.member" of every call, e.g. {"control0.get StepUnit", "control0.put StepUnit"}
  std::vector<std::string> Summary() const;
  // Calls matching object label (empty: any), kind and member.
  std::vector<FakeCall> Find(std::string_view object, DispatchKind kind, std::string_view member) const;
  size_t Count(std::string_view object, DispatchKind kind, std::string_view member) const;

 private:
  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;
};

// A scripted object. Members unknown to it answer DISP_E_UNKNOWNNAME.
// Plain properties: a get returns the stored value, a put stores it.
// Handlers take over a member entirely (methods, indexed properties).
// Thread-safe; handlers run without the object's lock held.
class FakeDispatchObject : public DispatchObject {
 public:
  using Handler = std::function<HRESULT(DispatchKind kind, std::span<const Variant> args, Variant* result)>;

  explicit FakeDispatchObject(std::string label, std::shared_ptr<FakeCallLog> log = nullptr);

  const std::string& label() const { return label_; }
  const std::shared_ptr<FakeCallLog>& log() const { return log_; }

  void SetProperty(const std::string& member, Variant value);
  Variant Property(const std::string& member) const;
  bool HasProperty(const std::string& member) const;
  void SetHandler(const std::string& member, Handler handler);
  // A method that accepts any arguments, returns nothing and succeeds.
  void AddMethod(const std::string& member);
  // Every call of member fails with hr (checked before properties and handlers).
  void FailMember(const std::string& member, HRESULT hr);

  HRESULT Invoke(DispatchKind kind, std::string_view member, std::span<const Variant> args,
                 Variant* result) override;

 private:
  std::string label_;
  std::shared_ptr<FakeCallLog> log_;
  mutable std::mutex mutex_;
  std::map<std::string, Variant, std::less<>> properties_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, HRESULT, std::less<>> failures_;
};

// Installs a dispatch factory for the scope: each ProgID maps to a creator
// (called for every CreateDispatchObject) or to a failure code. Unknown
// ProgIDs give REGDB_E_CLASSNOTREG. The previous (D-Bus) factory returns at
// scope end.
class ScopedFakeDispatchFactory {
 public:
  using Creator = std::function<std::shared_ptr<DispatchObject>()>;
  ScopedFakeDispatchFactory();
  ~ScopedFakeDispatchFactory();
  ScopedFakeDispatchFactory(const ScopedFakeDispatchFactory&) = delete;
  ScopedFakeDispatchFactory& operator=(const ScopedFakeDispatchFactory&) = delete;

  void Register(const std::string& progId, Creator creator);
  // Always hands out the same object.
  void Register(const std::string& progId, std::shared_ptr<DispatchObject> object);
  void Fail(const std::string& progId, HRESULT hr);
  void Remove(const std::string& progId);
  int Creations(const std::string& progId) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Fan control service model ----------------------------------------

// A curve: Count, Item(k), AddPoint(t, s), FanCurve (the extra curve).
struct FakeFanCurve {
  std::shared_ptr<FakeDispatchObject> object;
  std::shared_ptr<FakeDispatchObject> extra;  // the FanCurve of the curve (dual mode)
  // The points as the curve holds them now (AddPoint appends), each with
  // Temperature and Speed properties.
  std::vector<std::shared_ptr<FakeDispatchObject>> Points() const;
  struct PointList {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeDispatchObject>> points;
  };
  std::shared_ptr<PointList> points;
};

struct FakeFanControl {
  // StepUnitSupported, StepUnit, StepUpTime, StepDownTime, T1DelayTime,
  // RpmTolerance; EnableRpmMode, EnableManualMode, ApplyFanCurve; Profiles.
  std::shared_ptr<FakeDispatchObject> control;
  // Item(k) -> profile k (Item(4) is the user profile); SaveUserProfile(curve).
  std::shared_ptr<FakeDispatchObject> profiles;
  std::shared_ptr<FakeDispatchObject> userProfile;  // FanCurve
  FakeFanCurve userCurve;
};

struct FakeFanServiceOptions {
  int fans = 3;
  bool stepUnitSupported = true;
  uint32_t stepUnit = 0x00;
  uint32_t stepUpTime = 0;
  uint32_t stepDownTime = 0;
  uint32_t t1DelayTime = 0;
  uint32_t curvePoints = 4;  // points each user curve starts with
};

// Manager -> Controls (Count, Item(i)) -> controls, all logging to one log.
// Labels: "manager", "controls", "control<i>", "profiles<i>", "profile<i>",
// "curve<i>", "curve<i>.point<k>", "curve<i>.extra".
struct FakeFanService {
  std::shared_ptr<FakeCallLog> log;
  std::shared_ptr<FakeDispatchObject> manager;
  std::shared_ptr<FakeDispatchObject> controls;
  std::vector<FakeFanControl> fans;

  static FakeFanService Make(const FakeFanServiceOptions& options = {});
  // Registers the manager under the fan service ProgID (one shared instance).
  void Install(ScopedFakeDispatchFactory& factory) const;
};

// ---- Hardware-monitor class model --------------------------------------

struct FakeSensor {
  std::string name;
  int32_t current = 0;
};

// "Ovam.acpiHmData": Sensors -> Count, Item(k) -> current, name.
struct FakeHmData {
  std::shared_ptr<FakeCallLog> log;
  std::shared_ptr<FakeDispatchObject> root;
  std::shared_ptr<FakeDispatchObject> sensors;
  std::vector<std::shared_ptr<FakeDispatchObject>> items;

  static FakeHmData Make(const std::vector<FakeSensor>& sensors);
  void Install(ScopedFakeDispatchFactory& factory) const;
};

}  // namespace lw::test
