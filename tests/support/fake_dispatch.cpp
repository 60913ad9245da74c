/*
 * Builds in-process scripted late-bound objects for tests. Each FakeDispatchObject records every
 * Invoke into a FakeCallLog that several objects can share. It then answers from an injected
 * failure, a per-member handler or a stored property, in that order. ScopedFakeDispatchFactory
 * installs a global creation hook that maps ProgIDs to creators or failure codes and counts each
 * creation attempt; the hook reaches its state through a weak pointer. The fan service and
 * hardware-monitor builders wire these objects into trees whose collections expose Count and Item,
 * with each model logging to one log.
 */
#include "support/fake_dispatch.h"

#include <algorithm>

namespace lw::test {
namespace {
// FakeFanService::Make gives each profiles collection this many slots plus one and fills only this
// index. So Item(0) to Item(3) answer E_INVALIDARG and Item(4) returns the user profile.
constexpr size_t userProfileSlotForFakes = 4;

// Gives the short verb used in Summary lines; the trailing "?" covers values outside the three
// enumerators, since the switch has no default.
const char* KindName(DispatchKind kind) {
  switch (kind) {
    case DispatchKind::Method:
      return "call";
    case DispatchKind::PropertyGet:
      return "get";
    case DispatchKind::PropertyPut:
      return "put";
  }
  return "?";
}

// Index argument of Item: both VT_I4 and VT_UI4 reach the service.
bool IndexArg(std::span<const Variant> args, uint32_t* index) {
  // Zero or several arguments, or any other variant type, make the Item handlers answer
  // DISP_E_TYPEMISMATCH.
  if (args.size() != 1) return false;
  if (args[0].type != VarType::I4 && args[0].type != VarType::UI4) return false;
  *index = args[0].bits;
  return true;
}
}  // namespace

void FakeCallLog::Add(FakeCall call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy taken under the lock, so Summary and Find iterate without holding the mutex while
// other threads keep adding.
std::vector<FakeCall> FakeCallLog::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeCallLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

std::vector<std::string> FakeCallLog::Summary() const {
  std::vector<std::string> out;
  // Each entry is label, kind word and member; for example, a get of StepUnit on control0 gives
  // "control0.get StepUnit".
  for (const auto& c : Calls()) out.push_back(c.object + "." + KindName(c.kind) + " " + c.member);
  return out;
}

std::vector<FakeCall> FakeCallLog::Find(std::string_view object, DispatchKind kind,
                                        std::string_view member) const {
  std::vector<FakeCall> out;
  for (const auto& c : Calls()) {
    // An empty object matches any label, while kind and member must match exactly.
    if ((object.empty() || c.object == object) && c.kind == kind && c.member == member) out.push_back(c);
  }
  return out;
}

size_t FakeCallLog::Count(std::string_view object, DispatchKind kind, std::string_view member) const {
  return Find(object, kind, member).size();
}

FakeDispatchObject::FakeDispatchObject(std::string label, std::shared_ptr<FakeCallLog> log)
    : label_(std::move(label)), log_(log ? std::move(log) : std::make_shared<FakeCallLog>()) {}

void FakeDispatchObject::SetProperty(const std::string& member, Variant value) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_[member] = std::move(value);
}

Variant FakeDispatchObject::Property(const std::string& member) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = properties_.find(member);
  return it == properties_.end() ? Variant{} : it->second;
}

bool FakeDispatchObject::HasProperty(const std::string& member) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return properties_.count(member) != 0;
}

void FakeDispatchObject::SetHandler(const std::string& member, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[member] = std::move(handler);
}

void FakeDispatchObject::AddMethod(const std::string& member) {
  // Succeeds only for Method calls, ignoring the arguments and leaving result untouched; a get or
  // put of the same member answers DISP_E_MEMBERNOTFOUND.
  SetHandler(member, [](DispatchKind kind, std::span<const Variant>, Variant*) {
    return kind == DispatchKind::Method ? S_OK : DISP_E_MEMBERNOTFOUND;
  });
}

void FakeDispatchObject::FailMember(const std::string& member, HRESULT hr) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[member] = hr;
}

HRESULT FakeDispatchObject::Invoke(DispatchKind kind, std::string_view member, std::span<const Variant> args,
                                   Variant* result) {
  // The arguments are copied so the logged form can be altered without touching the caller's span.
  std::vector<Variant> logged(args.begin(), args.end());
  for (auto& v : logged) {
    // The log names objects by label rather than owning them, so an object
    // passed to its own log's owner cannot form a reference cycle.
    if (v.type == VarType::Dispatch) {
      auto* fake = dynamic_cast<FakeDispatchObject*>(v.object.get());
      // Another fake is named by its label, a non-fake object by "<object>", and a null object by
      // an empty string.
      v.str = fake ? fake->label() : (v.object ? "<object>" : "");
      v.object.reset();
    }
  }
  // Logging happens before any lookup, so failed, unknown and rejected calls appear in the log
  // too.
  log_->Add(FakeCall{label_, kind, std::string(member), std::move(logged)});
  // The handler is copied out under the lock and run after it is released, so a handler may call
  // back into this object without deadlocking.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An injected failure wins over handlers and properties for every kind of call.
    if (auto f = failures_.find(member); f != failures_.end()) return f->second;
    if (auto h = handlers_.find(member); h != handlers_.end()) {
      handler = h->second;
    } else if (auto p = properties_.find(member); p != properties_.end()) {
      if (kind == DispatchKind::PropertyGet) {
        // A property get takes no arguments; a null result pointer still succeeds.
        if (!args.empty()) return DISP_E_BADPARAMCOUNT;
        if (result) *result = p->second;
        return S_OK;
      }
      if (kind == DispatchKind::PropertyPut) {
        // A put carries exactly the new value, which replaces the stored one, so the next get
        // returns it.
        if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
        p->second = args[0];
        return S_OK;
      }
      // Calling a plain property as a method is refused.
      return DISP_E_MEMBERNOTFOUND;
    } else {
      // Only names with a failure, a handler or a stored property are known.
      return DISP_E_UNKNOWNNAME;
    }
  }
  return handler(kind, args, result);
}

// Shared between the factory and its installed hook, which holds it weakly. The creations map
// counts attempts per ProgID, including failed and unregistered ones.
struct ScopedFakeDispatchFactory::State {
  std::mutex mutex;
  std::map<std::string, Creator, std::less<>> creators;
  std::map<std::string, HRESULT, std::less<>> failures;
  std::map<std::string, int, std::less<>> creations;
};

ScopedFakeDispatchFactory::ScopedFakeDispatchFactory() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  SetDispatchFactory([weak](std::string_view progId, std::shared_ptr<DispatchObject>* object) -> HRESULT {
    auto state = weak.lock();
    // Once the factory is destroyed its state is gone, and a hook still held elsewhere reports the
    // class as unregistered.
    if (!state) return REGDB_E_CLASSNOTREG;
    Creator creator;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Counted before the failure check and the lookup, so Creations includes failed attempts.
      state->creations[std::string(progId)]++;
      if (auto f = state->failures.find(progId); f != state->failures.end()) return f->second;
      auto c = state->creators.find(progId);
      if (c == state->creators.end()) return REGDB_E_CLASSNOTREG;
      creator = c->second;
    }
    *object = creator();
    // A creator that returns null is reported as a server start failure.
    return *object ? S_OK : CO_E_SERVER_EXEC_FAILURE;
  });
}

ScopedFakeDispatchFactory::~ScopedFakeDispatchFactory() { SetDispatchFactory(nullptr); }

void ScopedFakeDispatchFactory::Register(const std::string& progId, Creator creator) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Registering clears an earlier Fail for the same ProgID. Failures are checked first and would
  // otherwise hide the creator.
  state_->failures.erase(progId);
  state_->creators[progId] = std::move(creator);
}

void ScopedFakeDispatchFactory::Register(const std::string& progId, std::shared_ptr<DispatchObject> object) {
  // The lambda keeps the object alive and hands out that one instance on every creation.
  Register(progId, Creator([object] { return object; }));
}

void ScopedFakeDispatchFactory::Fail(const std::string& progId, HRESULT hr) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The failure takes precedence over any creator until Register or Remove erases it.
  state_->failures[progId] = hr;
}

void ScopedFakeDispatchFactory::Remove(const std::string& progId) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->failures.erase(progId);
  state_->creators.erase(progId);
}

int ScopedFakeDispatchFactory::Creations(const std::string& progId) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->creations.find(progId);
  // ProgIDs never requested count as zero.
  return it == state_->creations.end() ? 0 : it->second;
}

// ---- fan service model --------------------------------------------------

std::vector<std::shared_ptr<FakeDispatchObject>> FakeFanCurve::Points() const {
  // Returns a snapshot of the shared list; later AddPoint calls do not change the returned vector.
  std::lock_guard<std::mutex> lock(points->mutex);
  return points->points;
}

namespace {
std::shared_ptr<FakeDispatchObject> MakePoint(const std::string& label,
                                              const std::shared_ptr<FakeCallLog>& log, uint32_t temperature,
                                              uint32_t speed) {
  auto point = std::make_shared<FakeDispatchObject>(label, log);
  point->SetProperty("Temperature", Variant::UI4(temperature));
  point->SetProperty("Speed", Variant::UI4(speed));
  return point;
}

FakeFanCurve MakeCurve(const std::string& label, const std::shared_ptr<FakeCallLog>& log, uint32_t points,
                       bool withExtra) {
  FakeFanCurve curve;
  curve.object = std::make_shared<FakeDispatchObject>(label, log);
  curve.points = std::make_shared<FakeFanCurve::PointList>();
  // Point k gets temperature 30 + 10k and speed 50 + 40k; four points give (30,50), (40,90),
  // (50,130) and (60,170).
  for (uint32_t k = 0; k < points; ++k) {
    curve.points->points.push_back(
        MakePoint(label + ".point" + std::to_string(k), log, 30 + 10 * k, 50 + 40 * k));
  }
  // The handlers capture the shared list rather than the curve, so FakeFanCurve::Points and the
  // object's Count and Item see the same points.
  auto list = curve.points;
  curve.object->SetHandler("Count",
                           [list](DispatchKind kind, std::span<const Variant> args, Variant* result) {
                             if (kind != DispatchKind::PropertyGet || !args.empty())
                               return DISP_E_MEMBERNOTFOUND;
                             std::lock_guard<std::mutex> lock(list->mutex);
                             // Count is read from the live list, so it rises after each AddPoint.
                             if (result) *result = Variant::UI4(static_cast<uint32_t>(list->points.size()));
                             return S_OK;
                           });
  curve.object->SetHandler("Item", [list](DispatchKind kind, std::span<const Variant> args, Variant* result) {
    uint32_t index = 0;
    if (kind != DispatchKind::PropertyGet || !IndexArg(args, &index)) return DISP_E_TYPEMISMATCH;
    std::lock_guard<std::mutex> lock(list->mutex);
    // An index equal to the size is out of range; with four points, Item(4) answers E_INVALIDARG.
    if (index >= list->points.size()) return E_INVALIDARG;
    if (result) *result = Variant::Dispatch(list->points[index]);
    return S_OK;
  });
  // New points log to the same log while it exists. Once it is gone, lock() yields null and each
  // new point gets a private log from the constructor.
  std::weak_ptr<FakeCallLog> weakLog = log;
  curve.object->SetHandler(
      "AddPoint", [list, label, weakLog](DispatchKind kind, std::span<const Variant> args, Variant*) {
        if (kind != DispatchKind::Method) return DISP_E_MEMBERNOTFOUND;
        // Takes exactly a temperature and a speed, stored from their raw bits. The label continues
        // the numbering, so point4 follows four points.
        if (args.size() != 2) return DISP_E_BADPARAMCOUNT;
        std::lock_guard<std::mutex> lock(list->mutex);
        list->points.push_back(MakePoint(label + ".point" + std::to_string(list->points.size()),
                                         weakLog.lock(), args[0].bits, args[1].bits));
        return S_OK;
      });
  if (withExtra) {
    // The extra curve starts with the same number of points but has no extra of its own, so
    // nesting stops at one level.
    auto extra = MakeCurve(label + ".extra", log, points, false);
    curve.extra = extra.object;
    curve.object->SetProperty("FanCurve", Variant::Dispatch(extra.object));
  }
  return curve;
}

std::shared_ptr<FakeDispatchObject> MakeCollection(const std::string& label,
                                                   const std::shared_ptr<FakeCallLog>& log,
                                                   std::vector<std::shared_ptr<DispatchObject>> items) {
  auto collection = std::make_shared<FakeDispatchObject>(label, log);
  // Count here is a fixed I4 property, unlike the curve's live UI4 handler.
  collection->SetProperty("Count", Variant::I4(static_cast<int32_t>(items.size())));
  collection->SetHandler("Item", [items](DispatchKind kind, std::span<const Variant> args, Variant* result) {
    uint32_t index = 0;
    if (kind != DispatchKind::PropertyGet || !IndexArg(args, &index)) return DISP_E_TYPEMISMATCH;
    // Null slots are rejected like out-of-range indices, which is how the unfilled profile slots
    // answer.
    if (index >= items.size() || !items[index]) return E_INVALIDARG;
    if (result) *result = Variant::Dispatch(items[index]);
    return S_OK;
  });
  return collection;
}
}  // namespace

// Builds one control subtree per fan; a zero or negative fans count gives an empty controls
// collection.
FakeFanService FakeFanService::Make(const FakeFanServiceOptions& options) {
  FakeFanService service;
  service.log = std::make_shared<FakeCallLog>();
  const auto& log = service.log;
  std::vector<std::shared_ptr<DispatchObject>> controls;
  for (int i = 0; i < options.fans; ++i) {
    const std::string n = std::to_string(i);
    FakeFanControl fan;
    fan.control = std::make_shared<FakeDispatchObject>("control" + n, log);
    fan.control->SetProperty("StepUnitSupported", Variant::Bool(options.stepUnitSupported));
    fan.control->SetProperty("StepUnit", Variant::UI4(options.stepUnit));
    fan.control->SetProperty("StepUpTime", Variant::UI4(options.stepUpTime));
    fan.control->SetProperty("StepDownTime", Variant::UI4(options.stepDownTime));
    fan.control->SetProperty("T1DelayTime", Variant::UI4(options.t1DelayTime));
    fan.control->SetProperty("RpmTolerance", Variant::I4(0));
    fan.control->AddMethod("EnableRpmMode");
    fan.control->AddMethod("EnableManualMode");
    fan.control->AddMethod("ApplyFanCurve");
    // Each user curve also carries an extra curve, reachable as its FanCurve property.
    fan.userCurve = MakeCurve("curve" + n, log, options.curvePoints, true);
    fan.userProfile = std::make_shared<FakeDispatchObject>("profile" + n, log);
    fan.userProfile->SetProperty("FanCurve", Variant::Dispatch(fan.userCurve.object));
    // Every slot starts null except the one assigned next.
    std::vector<std::shared_ptr<DispatchObject>> profileItems(userProfileSlotForFakes + 1);
    profileItems[userProfileSlotForFakes] = fan.userProfile;
    fan.profiles = MakeCollection("profiles" + n, log, profileItems);
    fan.profiles->AddMethod("SaveUserProfile");
    fan.control->SetProperty("Profiles", Variant::Dispatch(fan.profiles));
    controls.push_back(fan.control);
    service.fans.push_back(std::move(fan));
  }
  // Controls keep fan order, so Item(i) returns control i.
  service.controls = MakeCollection("controls", log, controls);
  service.manager = std::make_shared<FakeDispatchObject>("manager", log);
  service.manager->SetProperty("Controls", Variant::Dispatch(service.controls));
  return service;
}

void FakeFanService::Install(ScopedFakeDispatchFactory& factory) const {
  // Registers the one manager instance, so every creation returns the same object tree and shares
  // its log.
  factory.Register("QorvFanControlService.FanControlManager", std::shared_ptr<DispatchObject>(manager));
}

FakeHmData FakeHmData::Make(const std::vector<FakeSensor>& sensors) {
  FakeHmData hm;
  hm.log = std::make_shared<FakeCallLog>();
  std::vector<std::shared_ptr<DispatchObject>> items;
  for (size_t k = 0; k < sensors.size(); ++k) {
    // Sensors keep input order, and sensor k is labelled "sensor<k>".
    auto item = std::make_shared<FakeDispatchObject>("sensor" + std::to_string(k), hm.log);
    item->SetProperty("current", Variant::I4(sensors[k].current));
    item->SetProperty("name", Variant::BStr(sensors[k].name));
    hm.items.push_back(item);
    items.push_back(item);
  }
  hm.sensors = MakeCollection("sensors", hm.log, items);
  hm.root = std::make_shared<FakeDispatchObject>("hm", hm.log);
  hm.root->SetProperty("Sensors", Variant::Dispatch(hm.sensors));
  return hm;
}

void FakeHmData::Install(ScopedFakeDispatchFactory& factory) const {
  // Every creation returns this same root.
  factory.Register("Ovam.acpiHmData", std::shared_ptr<DispatchObject>(root));
}

}  // namespace lw::test
