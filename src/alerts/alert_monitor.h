// The alert monitor: every tick compares each voltage, temperature and fan
// sensor's alarm flag with the previous tick and pushes the changes to every
// registered phone: sensors that left their alarm state in the title,
// sensors that entered it in the content, one line per sensor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hardware/hardware_monitor.h"

namespace lw {

class PushSender;

// A text of one push holds at most this many bytes.
constexpr size_t kAlertTextCapacity = 259;
constexpr uint32_t kTempUnitFahrenheit = 2;

// What the monitor remembers between ticks. The state grows with the
// sensor tables, so every sensor of a kind is watched.
struct AlertState {
  std::vector<bool> voltage;
  std::vector<bool> temperature;
  std::vector<bool> fan;
  uint32_t tempUnit = 0;  // 2: Fahrenheit; any other value: Celsius
};

struct SensorSnapshot {
  std::vector<SensorRecord> voltages;
  std::vector<SensorRecord> temperatures;
  std::vector<SensorRecord> fans;
};

// The changed lines of one tick, each ending in "\r\n".
struct AlertLines {
  std::vector<std::string> recovered;  // left alarm: the title
  std::vector<std::string> newAlarm;   // entered alarm: the content
  bool empty() const { return recovered.empty() && newAlarm.empty(); }
};

struct AlertPush {
  std::string title;
  std::string content;
};

// One sensor's line in the given unit (temperatures in tenths of a degree
// Celsius are converted for Fahrenheit).
std::string VoltageLine(const SensorRecord& r);
std::string TemperatureLine(const SensorRecord& r, uint32_t tempUnit);
std::string FanLine(const SensorRecord& r);

// Compares the sensors with `state`, records their new alarm states and
// returns the lines of the sensors that changed. tempUnitReading: the value
// of the "TempUnit" setting when it could be read (otherwise the unit stays).
AlertLines BuildAlertTexts(AlertState& state, const SensorSnapshot& sensors,
                           std::optional<uint32_t> tempUnitReading);

// Packs the lines into pushes whose title and content each hold at most
// `capacity` bytes of whole lines: lines are never cut, and what does not
// fit goes into the next push.
std::vector<AlertPush> PackAlertPushes(const AlertLines& lines, size_t capacity = kAlertTextCapacity);

// The "TempUnit" setting as an unsigned 32-bit value, when set and valid.
std::optional<uint32_t> ReadTempUnitSetting();

// The alert timer's tick: refresh the sensors, build the texts, send each
// push to every registered phone. Uses the process-wide state.
void AlertTick(PushSender* pushClient);
// Clears the process-wide state (start of a run; tests).
void ResetAlertState();

}  // namespace lw
