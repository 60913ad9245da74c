/*
 * Turns sensor readings into alarm-change lines and sends them as pushes to registered devices.
 * BuildAlertTexts compares each sensor's alarm flag with the one kept in an AlertState, files a
 * line on a change and updates the state; PackAlertPushes groups the lines into size-limited
 * pushes. AlertTick runs this on one process-wide state behind a mutex.
 */
#include "alerts/alert_monitor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "alerts/push_client.h"
#include "commands/device_store.h"
#include "platform/settings.h"

namespace lw {
namespace {

std::string Printf(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Only a flag of exactly 1 counts as alarm; any other value reads as normal.
bool InAlarm(const SensorRecord& r) { return r.alarmFlag == 1; }

// Moves one sensor's state and files its line when it changed.
void Track(std::vector<bool>& flags, size_t i, const SensorRecord& r, const std::string& line,
           AlertLines& out) {
  // New slots start as not in alarm, so a sensor first seen in alarm gives a new-alarm line and
  // one first seen normal gives none.
  if (flags.size() <= i) flags.resize(i + 1, false);
  if (InAlarm(r)) {
    if (!flags[i]) out.newAlarm.push_back(line);
    flags[i] = true;
  } else {
    if (flags[i]) out.recovered.push_back(line);
    flags[i] = false;
  }
}

int64_t ShownTenths(const SensorRecord& r, uint32_t tempUnit) {
  int64_t v = r.value;
  // Integer arithmetic, truncating toward zero, as the readings always were.
  if (tempUnit == kTempUnitFahrenheit) v = v * 9 / 5 + 320;
  return v;
}

struct MonitorState {
  std::mutex mutex;
  AlertState state;
};

MonitorState& Monitor() {
  static MonitorState m;
  return m;
}

}  // namespace

std::string VoltageLine(const SensorRecord& r) {
  // 3300 prints as "3.300 v".
  return SensorName(r) + " : " + Printf("%.3f v\r\n", static_cast<uint32_t>(r.value) / 1000.0);
}

std::string TemperatureLine(const SensorRecord& r, uint32_t tempUnit) {
  double shown = static_cast<double>(ShownTenths(r, tempUnit)) / 10.0;
  return SensorName(r) + " : " + Printf("%.1f", shown) +
         (tempUnit == kTempUnitFahrenheit ? " degree Fahrenheit\r\n" : " centigrade\r\n");
}

std::string FanLine(const SensorRecord& r) {
  return SensorName(r) + " : " + Printf("%.0f rpm\r\n", static_cast<double>(r.value));
}

AlertLines BuildAlertTexts(AlertState& state, const SensorSnapshot& sensors,
                           std::optional<uint32_t> tempUnitReading) {
  AlertLines out;
  for (size_t i = 0; i < sensors.voltages.size(); ++i)
    Track(state.voltage, i, sensors.voltages[i], VoltageLine(sensors.voltages[i]), out);

  // The unit changes before the temperatures are built, so this tick's lines already use it.
  if (tempUnitReading) state.tempUnit = *tempUnitReading;
  for (size_t i = 0; i < sensors.temperatures.size(); ++i) {
    const SensorRecord& r = sensors.temperatures[i];
    // Readings at or below absolute zero are not real: no line, no state change.
    if (!(static_cast<double>(ShownTenths(r, state.tempUnit)) / 10.0 > -273.0)) continue;
    Track(state.temperature, i, r, TemperatureLine(r, state.tempUnit), out);
  }

  for (size_t i = 0; i < sensors.fans.size(); ++i)
    Track(state.fan, i, sensors.fans[i], FanLine(sensors.fans[i]), out);
  return out;
}

std::vector<AlertPush> PackAlertPushes(const AlertLines& lines, size_t capacity) {
  auto chunk = [capacity](const std::vector<std::string>& in) {
    std::vector<std::string> texts;
    std::string current;
    for (const std::string& line : in) {
      // With capacity 259 and three 100-byte lines, the first two make one text and the third
      // starts the next, since 300 exceeds 259.
      if (!current.empty() && current.size() + line.size() > capacity) {
        texts.push_back(current);
        current.clear();
      }
      // A single line longer than a whole text still goes out whole.
      current += line;
    }
    if (!current.empty()) texts.push_back(current);
    return texts;
  };
  std::vector<std::string> titles = chunk(lines.recovered);
  std::vector<std::string> contents = chunk(lines.newAlarm);
  // When one side has more texts, the extra pushes carry an empty title or content.
  std::vector<AlertPush> pushes(std::max(titles.size(), contents.size()));
  for (size_t i = 0; i < pushes.size(); ++i) {
    if (i < titles.size()) pushes[i].title = titles[i];
    if (i < contents.size()) pushes[i].content = contents[i];
  }
  return pushes;
}

std::optional<uint32_t> ReadTempUnitSetting() {
  std::optional<std::string> text = Settings::Instance().Get(kTempUnitKey);
  if (!text || text->empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 also accepts forms such as "0x2"; a leading '-' is refused since strtoull would wrap
  // it, and *end refuses trailing characters.
  unsigned long long v = std::strtoull(text->c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text->front() == '-' || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

void AlertTick(PushSender* pushClient) {
  RefreshSensors();
  SensorSnapshot sensors{SensorRecords(kSensorVoltage), SensorRecords(kSensorTemperature),
                         SensorRecords(kSensorFan)};
  AlertLines lines;
  {
    MonitorState& m = Monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The sending below runs after the lock is released.
    lines = BuildAlertTexts(m.state, sensors, ReadTempUnitSetting());
  }
  if (lines.empty()) return;

  // The states have moved on whether or not anyone hears about it.
  std::shared_ptr<DeviceStore> store = DeviceStore::Instance();
  size_t n = store->Count();
  if (n < 1 || !pushClient) return;
  std::vector<DeviceRecord> devices(n);
  // Only the m records the store filled in are used; each device gets every push in order.
  size_t m = store->ListDevices(devices.data(), n);
  std::vector<AlertPush> pushes = PackAlertPushes(lines);
  for (size_t i = 0; i < m; ++i)
    for (const AlertPush& p : pushes) pushClient->SendPush(devices[i].id, p.title, p.content);
}

void ResetAlertState() {
  MonitorState& m = Monitor();
  std::lock_guard<std::mutex> lock(m.mutex);
  // This also sets the unit back to Celsius until a TempUnit setting is read.
  m.state = AlertState{};
}

}  // namespace lw
