// The simulated board behind board-service: fans driven by curves through
// the fan control objects, temperatures that follow load and airflow,
// voltages, alarm limits. Single-threaded: the service's loop owns it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace board {

// Sensor kinds as the hardware-monitor library numbers them.
enum class SensorKind : uint32_t { Voltage = 2, Temperature = 3, Fan = 4 };

struct CurvePoint {
  uint32_t temperature = 0;  // degrees Celsius
  uint32_t speed = 0;        // duty 0-255, or rpm / 50 in rpm mode
};

inline constexpr size_t kMaxCurvePoints = 8;
inline constexpr size_t kProfileCount = 5;  // 0-3 presets, 4 the user profile

struct Curve {
  std::vector<CurvePoint> points;
};

struct FanSpec {
  std::string name;  // the hardware-monitor sensor name, e.g. "CPU fan"
  int32_t minRpm = 600;
  int32_t maxRpm = 2000;
  uint32_t stallDuty = 40;  // below this duty the fan stops
  double inertia = 1.0;     // seconds, time constant of rpm changes
  std::string zone;         // the temperature sensor the curve reads
  int32_t low = 0;          // alarm limits in rpm
  int32_t high = 100000;
};

struct SensorSpec {
  std::string name;
  SensorKind kind = SensorKind::Voltage;
  // Voltages (millivolts): nominal - droop * load.
  int32_t nominal = 0;
  int32_t droop = 0;
  // Temperatures (tenths of a degree): ambient + (idle + load * loadRise) *
  // (1 - cooling * airflow), approached with timeConstant seconds.
  int32_t ambient = 250;
  int32_t idleRise = 100;
  int32_t loadRise = 300;
  double cooling = 0.5;
  double timeConstant = 10.0;
  std::vector<size_t> fans;  // indexes of the fans whose airflow cools it
  int32_t low = -1000000;
  int32_t high = 1000000;
};

// What a fan control holds; persisted across restarts.
struct FanSettings {
  bool stepUnitSupported = true;
  uint32_t stepUnit = 0x11;
  uint32_t stepUpTime = 1;
  uint32_t stepDownTime = 1;
  uint32_t t1DelayTime = 0;
  int32_t rpmTolerance = 0;
  bool rpmMode = false;
  bool manualMode = false;
  Curve active;
  Curve activeExtra;
  std::array<Curve, kProfileCount> profiles;
  std::array<Curve, kProfileCount> profileExtras;
};

struct FanDynamics {
  double setPoint = 0;       // speed units after step smoothing
  double stepTimer = 0;      // seconds since the last smoothing step
  double rpm = 0;            // measured speed
  double belowStallFor = 0;  // seconds the duty has been below stall
  double targetRpm = 0;
};

struct SensorReading {
  std::string name;
  SensorKind kind;
  int32_t value;
  bool alarm;
};

class Board {
 public:
  // Reads the "sensors" and "fans" sections of a board file; false with a
  // reason when the file is unusable.
  bool LoadBoardFile(const std::filesystem::path& file, std::string* error);
  // Restores fan settings saved by SaveState; a missing file is not an error.
  bool LoadState(const std::filesystem::path& file, std::string* error);
  // Written to a temporary file and renamed over the old one.
  bool SaveState(const std::filesystem::path& file, std::string* error) const;

  // Brings every dynamic value to its steady state for the current settings.
  void Settle();
  // Advances simulated time in steps of at most 0.1 s.
  void Advance(double seconds);

  size_t FanCount() const { return fans_.size(); }
  const FanSpec& Fan(size_t i) const { return fans_[i]; }
  FanSettings& Settings(size_t i) { return settings_[i]; }
  const FanDynamics& Dynamics(size_t i) const { return dynamics_[i]; }
  // The duty (or rpm/50) the curve asks for at the fan's current temperature.
  uint32_t CurveTarget(size_t fan) const;

  void SetLoad(double load);
  double Load() const { return load_; }

  // Sensors in the monitor's order: voltages, temperatures, fans.
  std::vector<SensorReading> Readings() const;
  std::vector<SensorReading> Readings(SensorKind kind) const;
  bool Force(const std::string& name, int32_t value);
  bool Release(const std::string& name);

 private:
  double TemperatureOf(const std::string& sensorName) const;
  void Step(double dt);
  double Airflow(const SensorSpec& desc) const;

  std::vector<FanSpec> fans_;
  std::vector<SensorSpec> sensors_;  // voltages and temperatures
  std::vector<FanSettings> settings_;
  std::vector<FanDynamics> dynamics_;
  std::vector<double> temperatures_;                   // per sensor (tenths), temperatures only
  std::vector<std::optional<int32_t>> forcedSensors_;  // by sensor index
  std::vector<std::optional<int32_t>> forcedFans_;     // by fan index
  double load_ = 0.25;
};

// The curve a fresh control starts with and the four presets.
Curve DefaultCurve(size_t profile);

}  // namespace board
