/*
 * Loads a board description and saved fan settings from JSON, simulates fan speeds and
 * temperatures over time, and reports sensor readings with alarm flags. LoadBoardFile has to run
 * first: it fills the fan and sensor specs and sizes every per-fan and per-sensor vector that the
 * other methods index without checks. LoadState then overwrites fan settings by position, and
 * SaveState writes them back through a temporary file and a rename. Advance cuts time into steps
 * of at most kStep; each Step moves every fan's set point and speed from its curve, then moves
 * each temperature toward a target set by load and the speed of its cooling fans. Forced values
 * replace readings and the temperatures the curves read, while the simulated state keeps evolving
 * underneath.
 */
#include "board_model.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace board {
namespace {

// Largest simulated step in seconds; Advance cuts longer intervals into steps of this size.
constexpr double kStep = 0.1;

// Reads the whole file as bytes; false only when it cannot be opened.
bool ReadFile(const std::filesystem::path& file, std::string* text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

// These helpers return the fallback when the key is missing or holds another JSON type, so one bad
// value never stops a load; for example 3.0 is not an int and leaves the fallback.
int32_t IntOr(const rapidjson::Value& object, const char* key, int32_t fallback) {
  auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : fallback;
}

uint32_t UintOr(const rapidjson::Value& object, const char* key, uint32_t fallback) {
  auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsUint() ? it->value.GetUint() : fallback;
}

// Accepts any JSON number, integers included.
double DoubleOr(const rapidjson::Value& object, const char* key, double fallback) {
  auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsNumber() ? it->value.GetDouble() : fallback;
}

bool BoolOr(const rapidjson::Value& object, const char* key, bool fallback) {
  auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsBool() ? it->value.GetBool() : fallback;
}

std::string StringOr(const rapidjson::Value& object, const char* key, const std::string& fallback) {
  auto it = object.FindMember(key);
  return it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : fallback;
}

// Keeps only [temperature, speed] pairs of two unsigned integers and skips other entries; the size
// check before each point caps the curve at kMaxCurvePoints, and a non-array gives an empty curve.
Curve CurveFromJson(const rapidjson::Value& value) {
  Curve curve;
  if (!value.IsArray()) return curve;
  for (const auto& point : value.GetArray()) {
    if (curve.points.size() >= kMaxCurvePoints) break;
    if (point.IsArray() && point.Size() == 2 && point[0].IsUint() && point[1].IsUint()) {
      curve.points.push_back({point[0].GetUint(), point[1].GetUint()});
    }
  }
  return curve;
}

// Writes the points as nested [temperature, speed] arrays, the shape CurveFromJson reads back.
template <typename Writer>
void CurveToJson(Writer& writer, const Curve& curve) {
  writer.StartArray();
  for (const auto& p : curve.points) {
    writer.StartArray();
    writer.Uint(p.temperature);
    writer.Uint(p.speed);
    writer.EndArray();
  }
  writer.EndArray();
}

// First-order lag that covers 1 - e^(-dt/tau) of the gap per call: with dt 0.1 and tau 1 a fan at
// 0 aiming for 1000 rpm reaches about 95. A tau of zero or below jumps straight to the target.
double Approach(double value, double target, double dt, double tau) {
  if (tau <= 0) return target;
  return value + (target - value) * (1.0 - std::exp(-dt / tau));
}

}  // namespace

// Profile 1, profile 4 and any index above 3 all get the Standard curve below.
Curve DefaultCurve(size_t profile) {
  // Silent, Standard, Turbo, Full speed; the user slot starts as Standard.
  switch (profile) {
    case 0:
      // Points are {temperature in degrees, speed}.
      return Curve{{{30, 40}, {50, 90}, {70, 160}, {85, 255}}};
    case 2:
      return Curve{{{25, 120}, {45, 180}, {60, 230}, {75, 255}}};
    case 3:
      // Full speed: 255 at every temperature.
      return Curve{{{0, 255}, {5, 255}, {10, 255}, {15, 255}}};
    default:
      return Curve{{{30, 60}, {45, 110}, {60, 180}, {80, 255}}};
  }
}

// Errors found before the vectors are cleared leave the board as it was.
bool Board::LoadBoardFile(const std::filesystem::path& file, std::string* error) {
  std::string text;
  if (!ReadFile(file, &text)) {
    *error = "cannot read " + file.string();
    return false;
  }
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    *error = file.string() + ": " +
             (doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError()) : "not an object");
    return false;
  }
  // Both sections must be arrays, though either may be empty.
  auto fans = doc.FindMember("fans");
  auto sensors = doc.FindMember("sensors");
  if (fans == doc.MemberEnd() || !fans->value.IsArray() || sensors == doc.MemberEnd() ||
      !sensors->value.IsArray()) {
    *error = file.string() + ": the \"fans\" and \"sensors\" sections are missing";
    return false;
  }
  fans_.clear();
  sensors_.clear();
  for (const auto& f : fans->value.GetArray()) {
    // Non-object entries are skipped, so fan indexes count only object entries and the default
    // name follows that count: "Fan 0", "Fan 1".
    if (!f.IsObject()) continue;
    FanSpec desc;
    desc.name = StringOr(f, "name", "Fan " + std::to_string(fans_.size()));
    desc.minRpm = IntOr(f, "minRpm", desc.minRpm);
    // maxRpm stays above minRpm so the duty-to-rpm range in Step is positive; minRpm 600 with
    // maxRpm 500 gives 601.
    desc.maxRpm = std::max(IntOr(f, "maxRpm", desc.maxRpm), desc.minRpm + 1);
    // Capped at 254 so the divisor 255 - stallDuty in Step is never zero.
    desc.stallDuty = std::min<uint32_t>(UintOr(f, "stallDuty", desc.stallDuty), 254);
    desc.inertia = DoubleOr(f, "inertia", desc.inertia);
    // The zone must name a temperature sensor, or TemperatureOf gives the 40 degree fallback.
    desc.zone = StringOr(f, "zone", "CPU");
    desc.low = IntOr(f, "low", desc.low);
    desc.high = IntOr(f, "high", desc.high);
    fans_.push_back(desc);
  }
  // After this loop the sensors are sorted by kind; the stable sort keeps file order within each
  // kind, and voltages go first because Voltage is 2 and Temperature 3.
  for (const auto& s : sensors->value.GetArray()) {
    if (!s.IsObject()) continue;
    SensorSpec desc;
    desc.name = StringOr(s, "name", "Sensor");
    // A missing kind means voltage; an unknown one fails the whole load.
    const std::string kind = StringOr(s, "kind", "voltage");
    if (kind == "voltage") {
      desc.kind = SensorKind::Voltage;
    } else if (kind == "temperature") {
      desc.kind = SensorKind::Temperature;
    } else {
      *error = file.string() + ": sensor \"" + desc.name + "\" has unknown kind \"" + kind + "\"";
      return false;
    }
    desc.nominal = IntOr(s, "nominal", desc.nominal);
    desc.droop = IntOr(s, "droop", desc.droop);
    desc.ambient = IntOr(s, "ambient", desc.ambient);
    desc.idleRise = IntOr(s, "idleRise", desc.idleRise);
    desc.loadRise = IntOr(s, "loadRise", desc.loadRise);
    // Capped at 0.95 so even full airflow leaves 5% of the rise.
    desc.cooling = std::clamp(DoubleOr(s, "cooling", desc.cooling), 0.0, 0.95);
    desc.timeConstant = DoubleOr(s, "timeConstant", desc.timeConstant);
    desc.low = IntOr(s, "low", desc.low);
    desc.high = IntOr(s, "high", desc.high);
    // Fans are loaded before sensors, so indexes can be checked here; entries that are out of
    // range or not unsigned integers are dropped.
    if (auto cf = s.FindMember("coolingFans"); cf != s.MemberEnd() && cf->value.IsArray()) {
      for (const auto& i : cf->value.GetArray()) {
        if (i.IsUint() && i.GetUint() < fans_.size()) desc.fans.push_back(i.GetUint());
      }
    }
    sensors_.push_back(desc);
  }
  // Voltages first, then temperatures: the monitor's order.
  std::stable_sort(sensors_.begin(), sensors_.end(),
                   [](const SensorSpec& a, const SensorSpec& b) { return a.kind < b.kind; });
  load_ = std::clamp(DoubleOr(doc, "load", load_), 0.0, 1.0);
  // Each fan gets all five profiles from DefaultCurve, and both active curves come from slot 4,
  // the user slot, which starts as Standard; extra curves start equal to the main ones.
  settings_.assign(fans_.size(), FanSettings{});
  for (auto& settings : settings_) {
    for (size_t p = 0; p < kProfileCount; ++p) {
      settings.profiles[p] = DefaultCurve(p);
      settings.profileExtras[p] = DefaultCurve(p);
    }
    settings.active = settings.profiles[4];
    settings.activeExtra = settings.profileExtras[4];
  }
  dynamics_.assign(fans_.size(), FanDynamics{});
  temperatures_.assign(sensors_.size(), 0.0);
  // Temperatures start at ambient until Advance or Settle moves them.
  for (size_t i = 0; i < sensors_.size(); ++i) temperatures_[i] = sensors_[i].ambient;
  // A load clears every forced value.
  forcedSensors_.assign(sensors_.size(), std::nullopt);
  forcedFans_.assign(fans_.size(), std::nullopt);
  return true;
}

// A missing file returns true with the board's defaults; a file that does not parse returns false,
// yet the board stays usable with those defaults.
bool Board::LoadState(const std::filesystem::path& file, std::string* error) {
  std::string text;
  if (!ReadFile(file, &text)) return true;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    *error = file.string() + ": unreadable state, starting from the board's defaults";
    return false;
  }
  load_ = std::clamp(DoubleOr(doc, "load", load_), 0.0, 1.0);
  auto fans = doc.FindMember("fans");
  if (fans == doc.MemberEnd() || !fans->value.IsArray()) return true;
  size_t i = 0;
  for (const auto& f : fans->value.GetArray()) {
    // Entries match fans by position: entries beyond the fan count are ignored, and a non-object
    // entry keeps its slot and leaves that fan's settings as they were.
    if (i >= settings_.size()) break;
    if (!f.IsObject()) {
      ++i;
      continue;
    }
    FanSettings& s = settings_[i++];
    // Keeps the low byte, the two nibbles Step reads as up and down step sizes.
    s.stepUnit = UintOr(f, "stepUnit", s.stepUnit) & 0xFF;
    s.stepUpTime = UintOr(f, "stepUpTime", s.stepUpTime);
    s.stepDownTime = UintOr(f, "stepDownTime", s.stepDownTime);
    s.t1DelayTime = UintOr(f, "t1DelayTime", s.t1DelayTime);
    s.rpmTolerance = IntOr(f, "rpmTolerance", s.rpmTolerance);
    s.rpmMode = BoolOr(f, "rpmMode", s.rpmMode);
    s.manualMode = BoolOr(f, "manualMode", s.manualMode);
    // A present but malformed curve becomes an empty one, which CurveTarget treats as full speed.
    if (auto c = f.FindMember("curve"); c != f.MemberEnd()) s.active = CurveFromJson(c->value);
    if (auto c = f.FindMember("extraCurve"); c != f.MemberEnd()) s.activeExtra = CurveFromJson(c->value);
    if (auto p = f.FindMember("profiles"); p != f.MemberEnd() && p->value.IsArray()) {
      size_t k = 0;
      for (const auto& profile : p->value.GetArray()) {
        // Profiles also match by position; a non-object entry leaves that slot's curves.
        if (k >= kProfileCount) break;
        if (profile.IsObject()) {
          if (auto c = profile.FindMember("curve"); c != profile.MemberEnd())
            s.profiles[k] = CurveFromJson(c->value);
          if (auto c = profile.FindMember("extraCurve"); c != profile.MemberEnd()) {
            s.profileExtras[k] = CurveFromJson(c->value);
          }
        }
        ++k;
      }
    }
  }
  return true;
}

// Writes load and each fan's settings in the shape LoadState reads; stepUnitSupported is neither
// saved nor restored.
bool Board::SaveState(const std::filesystem::path& file, std::string* error) const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("load");
  writer.Double(load_);
  writer.Key("fans");
  writer.StartArray();
  for (const auto& s : settings_) {
    writer.StartObject();
    writer.Key("stepUnit");
    writer.Uint(s.stepUnit);
    writer.Key("stepUpTime");
    writer.Uint(s.stepUpTime);
    writer.Key("stepDownTime");
    writer.Uint(s.stepDownTime);
    writer.Key("t1DelayTime");
    writer.Uint(s.t1DelayTime);
    writer.Key("rpmTolerance");
    writer.Int(s.rpmTolerance);
    writer.Key("rpmMode");
    writer.Bool(s.rpmMode);
    writer.Key("manualMode");
    writer.Bool(s.manualMode);
    writer.Key("curve");
    CurveToJson(writer, s.active);
    writer.Key("extraCurve");
    CurveToJson(writer, s.activeExtra);
    writer.Key("profiles");
    writer.StartArray();
    for (size_t k = 0; k < kProfileCount; ++k) {
      writer.StartObject();
      writer.Key("curve");
      CurveToJson(writer, s.profiles[k]);
      writer.Key("extraCurve");
      CurveToJson(writer, s.profileExtras[k]);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();

  // Writing to a sibling file, syncing it and renaming it over the target means a reader finds
  // either the old file or the complete new one.
  const std::filesystem::path temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + temp.string();
    return false;
  }
  const char* data = buffer.GetString();
  size_t left = buffer.GetSize();
  bool ok = true;
  // write may take fewer bytes than asked, so the loop resumes after what was written; 0 or an
  // error ends it as a failure.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close runs even after a failed write, so the descriptor is always released, and its own
  // failure also fails the save.
  ok = (::close(fd) == 0) && ok;
  // On any failure the temporary file is removed and the old state file stays as it was.
  if (!ok || std::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

// Only temperature sensors match, and a forced value wins; the result is in tenths of a degree.
double Board::TemperatureOf(const std::string& sensorName) const {
  for (size_t i = 0; i < sensors_.size(); ++i) {
    if (sensors_[i].kind == SensorKind::Temperature && sensors_[i].name == sensorName) {
      return forcedSensors_[i] ? *forcedSensors_[i] : temperatures_[i];
    }
  }
  return 400;  // a fan without a zone reads 40 degrees
}

uint32_t Board::CurveTarget(size_t fan) const {
  const auto& points = settings_[fan].active.points;
  // No curve is no guidance: run at full speed rather than stop.
  if (points.empty()) return settings_[fan].rpmMode ? static_cast<uint32_t>(fans_[fan].maxRpm / 50) : 255;
  // Sensors read tenths of a degree, curve points whole degrees.
  const double t = TemperatureOf(fans_[fan].zone) / 10.0;
  // Below the first point the first speed holds, past the last point the last speed, and between
  // points the speed is interpolated: points {30, 60} and {45, 110} at 37.5 degrees give 85.
  if (t <= points.front().temperature) return points.front().speed;
  for (size_t k = 1; k < points.size(); ++k) {
    const auto& a = points[k - 1];
    const auto& b = points[k];
    if (t <= b.temperature) {
      // A point whose temperature is not above the previous one takes its own speed, which also
      // avoids dividing by zero.
      if (b.temperature <= a.temperature) return b.speed;
      const double f = (t - a.temperature) / (static_cast<double>(b.temperature) - a.temperature);
      return static_cast<uint32_t>(std::lround(a.speed + f * (static_cast<double>(b.speed) - a.speed)));
    }
  }
  return points.back().speed;
}

// Mean fraction of full speed over the sensor's cooling fans, each clamped to 0..1; no fans means
// no airflow and the full rise.
double Board::Airflow(const SensorSpec& desc) const {
  if (desc.fans.empty()) return 0.0;
  double sum = 0;
  for (size_t f : desc.fans) sum += std::clamp(dynamics_[f].rpm / fans_[f].maxRpm, 0.0, 1.0);
  return sum / desc.fans.size();
}

void Board::Step(double dt) {
  for (size_t i = 0; i < fans_.size(); ++i) {
    const FanSpec& desc = fans_[i];
    const FanSettings& s = settings_[i];
    FanDynamics& d = dynamics_[i];
    const double target = CurveTarget(i);
    // Step smoothing: the set point moves by the step unit once per step
    // time (tenths of a second); a time of 0 follows the curve at once.
    const bool up = target > d.setPoint;
    // The high nibble of stepUnit is the step upward, the low nibble downward; the default 0x11
    // moves one unit each way.
    const uint32_t time = up ? s.stepUpTime : s.stepDownTime;
    const uint32_t unit = up ? (s.stepUnit >> 4) & 0xF : s.stepUnit & 0xF;
    if (time == 0) {
      d.setPoint = target;
      d.stepTimer = 0;
    } else {
      // The timer keeps leftover time between calls: with stepUpTime 1 the period is 0.1 s, so one
      // full kStep allows one step.
      d.stepTimer += dt;
      const double period = time * 0.1;
      while (d.stepTimer >= period && d.setPoint != target) {
        d.stepTimer -= period;
        // A step unit of 0 still moves one unit, so the set point always reaches the target.
        const double delta = std::max<uint32_t>(unit, 1);
        // Each step stops at the target, never past it.
        d.setPoint = up ? std::min(target, d.setPoint + delta) : std::max(target, d.setPoint - delta);
      }
      // Capping the leftover time at one period keeps a long rest at the target from releasing a
      // burst of steps when the target next moves.
      if (d.setPoint == target) d.stepTimer = std::min(d.stepTimer, period);
    }
    double wanted;
    if (s.rpmMode) {
      // rpm mode: the set point times 50, clamped into minRpm..maxRpm unless it is 0, which stops
      // the fan; 30 gives 1500 rpm.
      wanted = d.setPoint * 50.0;
      if (wanted > 0) wanted = std::clamp<double>(wanted, desc.minRpm, desc.maxRpm);
      d.belowStallFor = 0;
    } else if (d.setPoint < desc.stallDuty) {
      // The stop delay keeps the fan at its lowest speed before it stops.
      d.belowStallFor += dt;
      // belowStallFor counts seconds; with the default t1DelayTime of 0 the fan stops at once.
      wanted = d.belowStallFor < s.t1DelayTime ? desc.minRpm : 0.0;
    } else {
      d.belowStallFor = 0;
      // Stall duty maps to minRpm and 255 to maxRpm: with stallDuty 55, minRpm 600 and maxRpm
      // 2000, duty 155 gives 600 + 1400 * 100 / 200 = 1300.
      wanted = desc.minRpm +
               (desc.maxRpm - desc.minRpm) * (d.setPoint - desc.stallDuty) / (255.0 - desc.stallDuty);
    }
    // The speed before the lag is kept for the TargetRpm view; rpm itself follows with the fan's
    // inertia.
    d.targetRpm = wanted;
    d.rpm = Approach(d.rpm, wanted, dt, desc.inertia);
  }
  // Temperatures move after every fan has moved, so airflow uses this step's speeds.
  for (size_t i = 0; i < sensors_.size(); ++i) {
    const SensorSpec& desc = sensors_[i];
    if (desc.kind != SensorKind::Temperature) continue;
    // With idleRise 100, loadRise 300, load 0.25, cooling 0.5 and airflow 0.5 the rise is (100 +
    // 75) * 0.75 = 131.25 tenths, so from ambient 250 the sensor heads for 38.1 degrees.
    const double rise = (desc.idleRise + load_ * desc.loadRise) * (1.0 - desc.cooling * Airflow(desc));
    temperatures_[i] = Approach(temperatures_[i], desc.ambient + rise, dt, desc.timeConstant);
  }
}

void Board::Advance(double seconds) {
  // The negated test also rejects NaN, not only zero and negative times.
  if (!(seconds > 0)) return;
  // Long gaps (a suspended process) are capped: ten simulated minutes reach
  // the steady state anyway.
  seconds = std::min(seconds, 600.0);
  // The small tolerance keeps floating-point leftovers from making an extra tiny step; 0.25 s runs
  // as 0.1, 0.1 and 0.05.
  while (seconds > 1e-9) {
    const double dt = std::min(seconds, kStep);
    Step(dt);
    seconds -= dt;
  }
}

// Runs the capped maximum of 600 s, which is 6000 steps.
void Board::Settle() { Advance(600.0); }

void Board::SetLoad(double load) { load_ = std::clamp(load, 0.0, 1.0); }

// Voltages and temperatures come in sorted sensor order, then fans; a value flags an alarm only
// when strictly outside low..high.
std::vector<SensorReading> Board::Readings() const {
  std::vector<SensorReading> out;
  for (size_t i = 0; i < sensors_.size(); ++i) {
    const SensorSpec& desc = sensors_[i];
    int32_t value;
    if (forcedSensors_[i]) {
      value = *forcedSensors_[i];
    } else if (desc.kind == SensorKind::Voltage) {
      // Voltage droops linearly with load: nominal 1200 and droop 100 at load 0.25 read 1175.
      value = static_cast<int32_t>(std::lround(desc.nominal - desc.droop * load_));
    } else {
      value = static_cast<int32_t>(std::lround(temperatures_[i]));
    }
    out.push_back({desc.name, desc.kind, value, value < desc.low || value > desc.high});
  }
  for (size_t i = 0; i < fans_.size(); ++i) {
    const int32_t value =
        forcedFans_[i] ? *forcedFans_[i] : static_cast<int32_t>(std::lround(dynamics_[i].rpm));
    out.push_back({fans_[i].name, SensorKind::Fan, value, value < fans_[i].low || value > fans_[i].high});
  }
  return out;
}

// Builds the full list and filters it, so it costs as much as Readings().
std::vector<SensorReading> Board::Readings(SensorKind kind) const {
  std::vector<SensorReading> out;
  for (auto& r : Readings()) {
    if (r.kind == kind) out.push_back(std::move(r));
  }
  return out;
}

// Every sensor and fan carrying the name is forced, so a shared name forces all of them; false
// only when nothing matches.
bool Board::Force(const std::string& name, int32_t value) {
  bool found = false;
  for (size_t i = 0; i < sensors_.size(); ++i) {
    if (sensors_[i].name == name) forcedSensors_[i] = value, found = true;
  }
  for (size_t i = 0; i < fans_.size(); ++i) {
    if (fans_[i].name == name) forcedFans_[i] = value, found = true;
  }
  return found;
}

// Releasing a name that matches but is not forced still returns true.
bool Board::Release(const std::string& name) {
  bool found = false;
  for (size_t i = 0; i < sensors_.size(); ++i) {
    if (sensors_[i].name == name) forcedSensors_[i].reset(), found = true;
  }
  for (size_t i = 0; i < fans_.size(); ++i) {
    if (fans_[i].name == name) forcedFans_[i].reset(), found = true;
  }
  return found;
}

}  // namespace board
