// board-service: serves the fan control service and the hardware-monitor
// class on D-Bus over a simulated board. See docs/board-service.md.
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board_model.h"
#include "platform/bus.h"
#include "platform/dispatch_dbus.h"

using lw::DispatchKind;
using lw::HRESULT;
using lw::Variant;
using lw::VarType;

namespace {

// Well-known bus names, each requested on its own connection once every object is registered.
constexpr char kFanName[] = "QorvFanControlService.FanControlManager";
constexpr char kHmName[] = "Ovam.acpiHmData";
constexpr char kBoardInterface[] = "org.lookwatch.Board";
constexpr char kBoardPath[] = "/Board";
// Returned when an Item index is out of range.
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);

// stateFile empty disables both loading and saving state; timeScale multiplies wall time into
// simulated time.
struct Options {
  std::string boardFile;
  std::string stateFile;
  std::string bus = "session";
  double timeScale = 1.0;
  bool verbose = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: board-service [--board FILE] [--state FILE] [--bus session|system|ADDRESS]\n"
               "                     [--time-scale X] [--verbose]\n"
               "  --board defaults to $LOOKWATCH_BOARD_FILE; --time-scale 0 stops the clock\n"
               "  (time then moves only through org.lookwatch.Board.Advance).\n");
}

// The environment variable only sets a default that --board overrides; any flag missing its value
// or any unknown argument fails, and so does a run with no board file at all.
bool ParseOptions(int argc, char** argv, Options* options) {
  if (const char* env = std::getenv("LOOKWATCH_BOARD_FILE")) options->boardFile = env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--board") {
      if (!value(&options->boardFile)) return false;
    } else if (arg == "--state") {
      if (!value(&options->stateFile)) return false;
    } else if (arg == "--bus") {
      if (!value(&options->bus)) return false;
    } else if (arg == "--time-scale") {
      if (!value(&text)) return false;
      char* end = nullptr;
      options->timeScale = std::strtod(text.c_str(), &end);
      // The negated test rejects NaN as well as negative scales, and end checks that the whole
      // text was a number.
      if (end == text.c_str() || *end != '\0' || !(options->timeScale >= 0) || options->timeScale > 1e6)
        return false;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else {
      return false;
    }
  }
  return !options->boardFile.empty();
}

// Accepts only I4, UI4 and Bool variants and copies their bits field, so a Bool counts as a number
// here.
bool NumberArg(const Variant& v, uint32_t* out) {
  if (v.type != VarType::I4 && v.type != VarType::UI4 && v.type != VarType::Bool) return false;
  *out = v.bits;
  return true;
}

// Which curve an object path names.
struct CurveRef {
  // Index into the board's fans.
  size_t fan;
  // Profile slot 0..4; 4 is the user profile.
  size_t profile;
  // True selects profileExtras instead of profiles.
  bool extra;
};

// Exposes the board through two dispatch servers and a plain D-Bus interface, marks it dirty on
// persisted changes and advances its clock on each Tick.
class Service {
 public:
  Service(Options options, board::Board& board, sdbus::IConnection& fanConnection,
          sdbus::IConnection& hmConnection)
      : options_(std::move(options)),
        board_(board),
        fanServer_(fanConnection),
        hmServer_(hmConnection),
        hmConnection_(hmConnection) {}

  bool Register();
  void Tick();
  // Saves at most once a second while changes arrive (a speed command makes
  // a dozen puts); final saves it whatever the time.
  void SaveIfDirty(bool final = false);
  bool dirty() const { return dirty_; }

 private:
  // Every child object a property hands out is returned as a Dispatch variant for a path built
  // here.
  HRESULT Object(const std::string& path, Variant* result) {
    *result = Variant::Dispatch(lw::DBusObjectReference({}, path));
    return lw::S_OK;
  }

  void Changed() { dirty_ = true; }
  // Curve objects always edit a stored profile slot, never the active curve; edits reach the fan
  // only once ApplyFanCurve copies the slot.
  board::Curve& CurveOf(const CurveRef& ref) {
    auto& s = board_.Settings(ref.fan);
    return ref.extra ? s.profileExtras[ref.profile] : s.profiles[ref.profile];
  }

  bool RegisterFan(size_t fan);
  bool RegisterCurve(const std::string& path, CurveRef ref);
  bool RegisterHm();
  void RegisterBoardInterface();

  Options options_;
  board::Board& board_;
  lw::DBusDispatchServer fanServer_;
  lw::DBusDispatchServer hmServer_;
  sdbus::IConnection& hmConnection_;
  std::unique_ptr<sdbus::IObject> boardObject_;
  std::map<std::string, CurveRef> curves_;
  // The first Tick advances by the time since the service was built.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool dirty_ = false;
  // Starts at the clock's epoch, so the first save is never held back by the one-second limit.
  std::chrono::steady_clock::time_point lastSave_{};
};

using Args = std::span<const Variant>;

// Builds the tree / then /Controls, /Controls/N and each fan's profiles and curves, then the
// monitor objects and /Board; the first failure stops the chain and makes Register return false.
bool Service::Register() {
  const size_t fans = board_.FanCount();
  bool ok = fanServer_.AddObject(
      "/", [this](DispatchKind kind, std::string_view member, Args args, Variant* result) {
        if (member == "Controls" && kind == DispatchKind::PropertyGet && args.empty())
          return Object("/Controls", result);
        return lw::DISP_E_UNKNOWNNAME;
      });
  ok = ok && fanServer_.AddObject("/Controls",
                                  [this, fans](DispatchKind kind, std::string_view member, Args args,
                                               Variant* result) -> HRESULT {
                                    // Count is fixed at registration; only property gets are
                                    // served.
                                    if (kind != DispatchKind::PropertyGet) return lw::DISP_E_MEMBERNOTFOUND;
                                    if (member == "Count") {
                                      *result = Variant::I4(static_cast<int32_t>(fans));
                                      return lw::S_OK;
                                    }
                                    if (member == "Item") {
                                      uint32_t index = 0;
                                      if (args.size() != 1 || !NumberArg(args[0], &index))
                                        return lw::DISP_E_TYPEMISMATCH;
                                      if (index >= fans) return DISP_E_BADINDEX;
                                      return Object("/Controls/" + std::to_string(index), result);
                                    }
                                    return lw::DISP_E_UNKNOWNNAME;
                                  });
  for (size_t i = 0; ok && i < fans; ++i) ok = RegisterFan(i);
  ok = ok && RegisterHm();
  if (ok) RegisterBoardInterface();
  return ok;
}

bool Service::RegisterFan(size_t fan) {
  const std::string base = "/Controls/" + std::to_string(fan);
  // Settings are looked up on every call, so the handler always sees the current values; a put
  // whose value is not a number fails with a type mismatch before the member is even looked up.
  auto control = [this, fan, base](DispatchKind kind, std::string_view member, Args args,
                                   Variant* result) -> HRESULT {
    board::FanSettings& s = board_.Settings(fan);
    const bool get = kind == DispatchKind::PropertyGet && args.empty();
    const bool put = kind == DispatchKind::PropertyPut && args.size() == 1;
    uint32_t value = 0;
    if (put && !NumberArg(args[0], &value)) return lw::DISP_E_TYPEMISMATCH;
    struct Field {
      const char* name;
      uint32_t* field;
    };
    // The four unsigned fields share one get/put path through pointers into this fan's settings.
    const Field fields[] = {{"StepUnit", &s.stepUnit},
                            {"StepUpTime", &s.stepUpTime},
                            {"StepDownTime", &s.stepDownTime},
                            {"T1DelayTime", &s.t1DelayTime}};
    for (const auto& f : fields) {
      if (member != f.name) continue;
      if (get) {
        *result = Variant::UI4(*f.field);
        return lw::S_OK;
      }
      if (put) {
        *f.field = member == "StepUnit" ? (value & 0xFF) : value;
        Changed();
        return lw::S_OK;
      }
      // The member exists but the call was neither a get without arguments nor a put with one.
      return lw::DISP_E_BADPARAMCOUNT;
    }
    if (member == "StepUnitSupported" && get) {
      *result = Variant::Bool(s.stepUnitSupported);
      return lw::S_OK;
    }
    if (member == "RpmTolerance") {
      if (get) {
        *result = Variant::I4(s.rpmTolerance);
        return lw::S_OK;
      }
      if (put) {
        // Stored from the unsigned value NumberArg produced.
        s.rpmTolerance = static_cast<int32_t>(value);
        Changed();
        return lw::S_OK;
      }
      return lw::DISP_E_BADPARAMCOUNT;
    }
    if (member == "Profiles" && get) return Object(base + "/Profiles", result);
    // Read-only views of what the simulated fan does, for calibration and tests.
    if (member == "RpmMode" && get) {
      *result = Variant::Bool(s.rpmMode);
      return lw::S_OK;
    }
    if (member == "ManualMode" && get) {
      *result = Variant::Bool(s.manualMode);
      return lw::S_OK;
    }
    // Reads the simulated speed directly, so a value forced through ForceSensor does not show
    // here.
    if (member == "CurrentRpm" && get) {
      *result = Variant::I4(static_cast<int32_t>(std::lround(board_.Dynamics(fan).rpm)));
      return lw::S_OK;
    }
    if (member == "TargetRpm" && get) {
      *result = Variant::I4(static_cast<int32_t>(std::lround(board_.Dynamics(fan).targetRpm)));
      return lw::S_OK;
    }
    // What the curve asks for right now, before step smoothing.
    if (member == "CurveSpeed" && get) {
      *result = Variant::UI4(board_.CurveTarget(fan));
      return lw::S_OK;
    }
    if (member == "Name" && get) {
      *result = Variant::BStr(board_.Fan(fan).name);
      return lw::S_OK;
    }
    if (kind == DispatchKind::Method) {
      if (member == "EnableRpmMode") {
        if (args.size() != 1 || !NumberArg(args[0], &value)) return lw::DISP_E_BADPARAMCOUNT;
        // Any nonzero number enables rpm mode, 0 disables it.
        s.rpmMode = value != 0;
        Changed();
        return lw::S_OK;
      }
      if (member == "EnableManualMode") {
        // Takes no value and ignores any arguments.
        s.manualMode = true;
        Changed();
        return lw::S_OK;
      }
      if (member == "ApplyFanCurve") {
        if (args.size() != 1 || args[0].type != VarType::Dispatch) return lw::DISP_E_TYPEMISMATCH;
        // The argument must be a curve object registered for this same fan; one from another fan
        // is rejected.
        auto it = curves_.find(lw::DBusObjectPath(args[0].object.get()));
        if (it == curves_.end() || it->second.fan != fan) return lw::E_INVALIDARG;
        const CurveRef ref = it->second;
        // Applying a curve applies its extra curve with it.
        s.active = s.profiles[ref.profile];
        s.activeExtra = s.profileExtras[ref.profile];
        if (ref.extra) s.active = s.profileExtras[ref.profile];
        Changed();
        return lw::S_OK;
      }
    }
    return lw::DISP_E_UNKNOWNNAME;
  };
  bool ok = fanServer_.AddObject(base, control);
  ok = ok &&
       fanServer_.AddObject(base + "/Profiles",
                            [this, fan, base](DispatchKind kind, std::string_view member, Args args,
                                              Variant* result) -> HRESULT {
                              if (member == "Count" && kind == DispatchKind::PropertyGet && args.empty()) {
                                *result = Variant::I4(static_cast<int32_t>(board::kProfileCount));
                                return lw::S_OK;
                              }
                              if (member == "Item" && kind == DispatchKind::PropertyGet) {
                                uint32_t index = 0;
                                if (args.size() != 1 || !NumberArg(args[0], &index))
                                  return lw::DISP_E_TYPEMISMATCH;
                                if (index >= board::kProfileCount) return DISP_E_BADINDEX;
                                return Object(base + "/Profiles/" + std::to_string(index), result);
                              }
                              // Copies into the user slot 4: an extra curve copies only the extra,
                              // a main curve copies both; passing a user curve copies it onto
                              // itself.
                              if (member == "SaveUserProfile" && kind == DispatchKind::Method) {
                                if (args.size() != 1 || args[0].type != VarType::Dispatch)
                                  return lw::DISP_E_TYPEMISMATCH;
                                auto it = curves_.find(lw::DBusObjectPath(args[0].object.get()));
                                if (it == curves_.end() || it->second.fan != fan) return lw::E_INVALIDARG;
                                auto& s = board_.Settings(fan);
                                const size_t p = it->second.profile;
                                if (it->second.extra) {
                                  s.profileExtras[4] = s.profileExtras[p];
                                } else {
                                  s.profiles[4] = s.profiles[p];
                                  s.profileExtras[4] = s.profileExtras[p];
                                }
                                Changed();
                                return lw::S_OK;
                              }
                              return lw::DISP_E_UNKNOWNNAME;
                            });
  // Indexed by profile slot in DefaultCurve's order; being static, the lambdas below reach it
  // without a capture.
  static const char* const names[board::kProfileCount] = {"Silent", "Standard", "Turbo", "Full Speed",
                                                          "User"};
  for (size_t p = 0; ok && p < board::kProfileCount; ++p) {
    const std::string profile = base + "/Profiles/" + std::to_string(p);
    // Profile objects answer property gets only: a name, and FanCurve, which leads to the main
    // curve.
    ok = fanServer_.AddObject(profile,
                              [this, profile, p](DispatchKind kind, std::string_view member, Args args,
                                                 Variant* result) -> HRESULT {
                                if (kind != DispatchKind::PropertyGet || !args.empty())
                                  return lw::DISP_E_MEMBERNOTFOUND;
                                if (member == "FanCurve") return Object(profile + "/Curve", result);
                                if (member == "Name") {
                                  *result = Variant::BStr(names[p]);
                                  return lw::S_OK;
                                }
                                return lw::DISP_E_UNKNOWNNAME;
                              });
    // Each profile gets a main curve object and an extra curve object below it.
    ok = ok && RegisterCurve(profile + "/Curve", {fan, p, false});
    ok = ok && RegisterCurve(profile + "/Curve/Extra", {fan, p, true});
  }
  return ok;
}

bool Service::RegisterCurve(const std::string& path, CurveRef ref) {
  // The map lets ApplyFanCurve and SaveUserProfile turn an object argument back into a fan,
  // profile and kind.
  curves_[path] = ref;
  bool ok = fanServer_.AddObject(
      path,
      [this, path, ref](DispatchKind kind, std::string_view member, Args args, Variant* result) -> HRESULT {
        // The curve is found anew on each call, so a curve replaced by LoadState or
        // SaveUserProfile is still reached.
        board::Curve& curve = CurveOf(ref);
        if (member == "Count" && kind == DispatchKind::PropertyGet && args.empty()) {
          *result = Variant::UI4(static_cast<uint32_t>(curve.points.size()));
          return lw::S_OK;
        }
        if (member == "Item" && kind == DispatchKind::PropertyGet) {
          uint32_t index = 0;
          if (args.size() != 1 || !NumberArg(args[0], &index)) return lw::DISP_E_TYPEMISMATCH;
          if (index >= curve.points.size()) return DISP_E_BADINDEX;
          return Object(path + "/Points/" + std::to_string(index), result);
        }
        // AddPoint appends at the end without sorting and fails with E_FAIL once kMaxCurvePoints
        // points exist.
        if (member == "AddPoint" && kind == DispatchKind::Method) {
          uint32_t t = 0;
          uint32_t speed = 0;
          if (args.size() != 2 || !NumberArg(args[0], &t) || !NumberArg(args[1], &speed))
            return lw::DISP_E_BADPARAMCOUNT;
          if (curve.points.size() >= board::kMaxCurvePoints) return lw::E_FAIL;
          curve.points.push_back({t, speed});
          Changed();
          return lw::S_OK;
        }
        // Only a main curve offers FanCurve, leading to its extra curve.
        if (member == "FanCurve" && kind == DispatchKind::PropertyGet && args.empty() && !ref.extra) {
          return Object(path + "/Extra", result);
        }
        return lw::DISP_E_UNKNOWNNAME;
      });
  // Point objects exist for every possible slot from the start, because AddPoint grows curves
  // later; a slot past the current size answers RPC_E_DISCONNECTED.
  for (size_t j = 0; ok && j < board::kMaxCurvePoints; ++j) {
    ok = fanServer_.AddObject(
        path + "/Points/" + std::to_string(j),
        [this, ref, j](DispatchKind kind, std::string_view member, Args args, Variant* result) -> HRESULT {
          board::Curve& curve = CurveOf(ref);
          if (j >= curve.points.size()) return lw::RPC_E_DISCONNECTED;  // the point no longer exists
          uint32_t* field = member == "Temperature" ? &curve.points[j].temperature
                            : member == "Speed"     ? &curve.points[j].speed
                                                    : nullptr;
          if (!field) return lw::DISP_E_UNKNOWNNAME;
          if (kind == DispatchKind::PropertyGet && args.empty()) {
            *result = Variant::UI4(*field);
            return lw::S_OK;
          }
          if (kind == DispatchKind::PropertyPut && args.size() == 1) {
            // NumberArg writes straight into the point, and leaves it untouched when the type is
            // wrong.
            if (!NumberArg(args[0], field)) return lw::DISP_E_TYPEMISMATCH;
            Changed();
            return lw::S_OK;
          }
          return lw::DISP_E_MEMBERNOTFOUND;
        });
  }
  return ok;
}

bool Service::RegisterHm() {
  // The sensor count is fixed here; Readings' size depends only on the loaded specs, so it stays
  // valid.
  const size_t count = board_.Readings().size();
  bool ok = hmServer_.AddObject(
      "/", [this](DispatchKind kind, std::string_view member, Args args, Variant* result) {
        if (member == "Sensors" && kind == DispatchKind::PropertyGet && args.empty())
          return Object("/Sensors", result);
        return lw::DISP_E_UNKNOWNNAME;
      });
  ok = ok && hmServer_.AddObject("/Sensors",
                                 [this, count](DispatchKind kind, std::string_view member, Args args,
                                               Variant* result) -> HRESULT {
                                   if (kind != DispatchKind::PropertyGet) return lw::DISP_E_MEMBERNOTFOUND;
                                   if (member == "Count" && args.empty()) {
                                     *result = Variant::I4(static_cast<int32_t>(count));
                                     return lw::S_OK;
                                   }
                                   if (member == "Item") {
                                     uint32_t index = 0;
                                     if (args.size() != 1 || !NumberArg(args[0], &index))
                                       return lw::DISP_E_TYPEMISMATCH;
                                     if (index >= count) return DISP_E_BADINDEX;
                                     return Object("/Sensors/" + std::to_string(index), result);
                                   }
                                   return lw::DISP_E_UNKNOWNNAME;
                                 });
  for (size_t k = 0; ok && k < count; ++k) {
    ok = hmServer_.AddObject(
        "/Sensors/" + std::to_string(k),
        [this, k](DispatchKind kind, std::string_view member, Args args, Variant* result) -> HRESULT {
          if (kind != DispatchKind::PropertyGet || !args.empty()) return lw::DISP_E_MEMBERNOTFOUND;
          // Each property call rebuilds every reading to pick index k, which is below count by
          // registration.
          const auto readings = board_.Readings();
          const auto& r = readings.at(k);
          if (member == "current") {
            *result = Variant::I4(r.value);
          } else if (member == "name") {
            *result = Variant::BStr(r.name);
          } else if (member == "alarm") {
            *result = Variant::Bool(r.alarm);
          } else if (member == "kind") {
            *result = Variant::UI4(static_cast<uint32_t>(r.kind));
          } else {
            return lw::DISP_E_UNKNOWNNAME;
          }
          return lw::S_OK;
        });
  }
  return ok;
}

void Service::RegisterBoardInterface() {
  // A plain sdbus-c++ object on the monitor connection at /Board, with methods that control the
  // simulation.
  boardObject_ = sdbus::createObject(hmConnection_, kBoardPath);
  boardObject_->registerMethod("GetSensorRecords")
      .onInterface(kBoardInterface)
      .withInputParamNames("kind")
      .withOutputParamNames("records")
      .implementedAs([this](uint32_t kind) {
        std::vector<sdbus::Struct<int32_t, int32_t, std::string>> records;
        // The kind is cast without a check, so an unknown number returns an empty list; each
        // record is value, alarm as 1 or 0, and name.
        for (const auto& r : board_.Readings(static_cast<board::SensorKind>(kind))) {
          records.emplace_back(r.value, r.alarm ? 1 : 0, r.name);
        }
        return records;
      });
  boardObject_->registerMethod("ForceSensor")
      .onInterface(kBoardInterface)
      .withInputParamNames("name", "value")
      .implementedAs([this](const std::string& name, int32_t value) {
        // Thrown sdbus errors reach the caller as D-Bus error replies.
        if (!board_.Force(name, value)) throw sdbus::Error("org.lookwatch.Board.Error.UnknownSensor", name);
      });
  boardObject_->registerMethod("ReleaseSensor")
      .onInterface(kBoardInterface)
      .withInputParamNames("name")
      .implementedAs([this](const std::string& name) {
        if (!board_.Release(name)) throw sdbus::Error("org.lookwatch.Board.Error.UnknownSensor", name);
      });
  boardObject_->registerMethod("SetLoad")
      .onInterface(kBoardInterface)
      .withInputParamNames("load")
      .implementedAs([this](double load) {
        // The negated range test also rejects NaN.
        if (!(load >= 0.0 && load <= 1.0))
          throw sdbus::Error("org.lookwatch.Board.Error.InvalidValue", "0..1");
        board_.SetLoad(load);
        // Load is part of the saved state, hence the dirty mark; forced values and Advance are not
        // saved and mark nothing.
        Changed();
      });
  boardObject_->registerMethod("Advance")
      .onInterface(kBoardInterface)
      .withInputParamNames("seconds")
      .implementedAs([this](double seconds) {
        // Accepts up to a day, though Board::Advance simulates at most 600 s of it.
        if (!(seconds >= 0.0 && seconds <= 86400.0)) {
          throw sdbus::Error("org.lookwatch.Board.Error.InvalidValue", "0..86400");
        }
        board_.Advance(seconds);
      });
  boardObject_->finishRegistration();
}

// Wall time between Ticks times the scale: 2 s at scale 10 advances 20 s; at scale 0 only last_
// moves.
void Service::Tick() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (options_.timeScale > 0) board_.Advance(elapsed * options_.timeScale);
}

// The dirty mark is cleared even after a failed save, so a failure is retried only after the next
// change.
void Service::SaveIfDirty(bool final) {
  if (!dirty_ || options_.stateFile.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!final && now - lastSave_ < std::chrono::seconds(1)) return;
  lastSave_ = now;
  std::string error;
  if (!board_.SaveState(options_.stateFile, &error))
    std::fprintf(stderr, "board-service: %s\n", error.c_str());
  dirty_ = false;
}

// The relative timeout count is divided by 1000 for milliseconds and capped at one minute; no
// timeout gives -1, which makes poll wait without limit.
int PollTimeoutMs(const sdbus::IConnection::PollData& data) {
  auto relative = data.getRelativeTimeout();
  if (!relative) return -1;
  return static_cast<int>(std::min<int64_t>(relative->count() / 1000, 60000));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 2;
  }
  board::Board board;
  std::string error;
  if (!board.LoadBoardFile(options.boardFile, &error)) {
    std::fprintf(stderr, "board-service: %s\n", error.c_str());
    return 1;
  }
  // An unreadable state file only warns; the board keeps its defaults.
  if (!options.stateFile.empty() && !board.LoadState(options.stateFile, &error)) {
    std::fprintf(stderr, "board-service: %s\n", error.c_str());
  }
  // Settling first makes the earliest readings steady-state values instead of ambient temperatures
  // and stopped fans.
  board.Settle();

  // Blocked signals are read through signalfd, so they wake poll and the loop can end with a final
  // save instead of being killed mid-write.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  lw::SetBusChoice(options.bus);
  // One connection per name: each name's root object is its class instance.
  auto fanConnection = lw::OpenBusConnection({}, &error);
  // The second connection is opened only when the first succeeded; error holds the reason for
  // whichever failed.
  auto hmConnection = fanConnection ? lw::OpenBusConnection({}, &error) : nullptr;
  if (!fanConnection || !hmConnection) {
    std::fprintf(stderr, "board-service: cannot reach the %s bus: %s\n", options.bus.c_str(), error.c_str());
    return 1;
  }
  int rc = 0;
  {
    // The service lives in an inner block so it and its objects are destroyed before the
    // connections they refer to.
    Service service(options, board, *fanConnection, *hmConnection);
    if (!service.Register()) {
      std::fprintf(stderr, "board-service: cannot register the objects\n");
      return 1;
    }
    // Names last: a client that sees a name finds every object in place.
    try {
      hmConnection->requestName(kHmName);
      fanConnection->requestName(kFanName);
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "board-service: cannot own the bus names: %s\n", e.what());
      return 1;
    }
    if (options.verbose) std::fprintf(stderr, "board-service: serving %s and %s\n", kFanName, kHmName);

    bool running = true;
    while (running) {
      const auto fanPoll = fanConnection->getEventLoopPollData();
      const auto hmPoll = hmConnection->getEventLoopPollData();
      pollfd fds[3] = {{fanPoll.fd, fanPoll.events, 0}, {hmPoll.fd, hmPoll.events, 0}, {signalFd, POLLIN, 0}};
      int timeout = PollTimeoutMs(fanPoll);
      const int hmTimeout = PollTimeoutMs(hmPoll);
      // Waits for the sooner of the two connections' timeouts, where -1 means none.
      if (timeout < 0 || (hmTimeout >= 0 && hmTimeout < timeout)) timeout = hmTimeout;
      // Unsaved changes are written within about a second.
      if (service.dirty() && (timeout < 0 || timeout > 250)) timeout = 250;
      // An interrupted poll just runs the loop again; any other failure ends it with status 1.
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        rc = 1;
        break;
      }
      if (fds[2].revents & POLLIN) {
        signalfd_siginfo info;
        // Every queued signal is drained; the descriptor is non-blocking, so the loop ends once
        // the queue is empty.
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        running = false;
      }
      // Time advances on every wakeup, whatever woke the loop, so each answer below sees an
      // up-to-date board.
      service.Tick();
      try {
        // Each connection is drained until it reports no more pending work, so no request waits
        // for the next poll.
        while (fanConnection->processPendingRequest()) {
        }
        while (hmConnection->processPendingRequest()) {
        }
      } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "board-service: bus connection lost: %s\n", e.what());
        rc = 1;
        running = false;
      }
      // Throttled to one save a second while changes arrive.
      service.SaveIfDirty();
    }
    // Whether the loop ended by signal or by a lost connection, the final save skips the
    // one-second limit.
    service.SaveIfDirty(true);
  }
  ::close(signalFd);
  return rc;
}
