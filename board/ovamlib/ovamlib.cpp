// The hardware-monitor library. Sensor records (value, alarm flag, name) are
// read from the board service ("Ovam.acpiHmData", object /Board, interface
// org.lookwatch.Board) on the bus named by LOOKWATCH_BUS ("session", the
// default, "system" or a bus address). The board service raises a sensor's
// alarm flag when its value leaves the limits of the board file.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hardware/hardware_monitor.h"

namespace {

using lw::SensorRecord;
using Reading = sdbus::Struct<int32_t, int32_t, std::string>;

constexpr const char* kService = "Ovam.acpiHmData";
constexpr const char* kObject = "/Board";
constexpr const char* kInterface = "org.lookwatch.Board";
// The caller's thread waits on every call; a stuck service must not hold it long.
constexpr auto kCallTimeout = std::chrono::seconds(2);

struct Library {
  std::mutex mutex;
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> proxy;
  // The count last reported per kind: the caller's buffer holds that many.
  std::map<uint32_t, int32_t> reported;
};

Library& Lib() {
  static Library lib;
  return lib;
}

bool Connect(Library& lib) {
  if (lib.proxy) return true;
  const char* env = std::getenv("LOOKWATCH_BUS");  // NOLINT(concurrency-mt-unsafe): read-only
  std::string choice = env && *env ? env : "session";
  try {
    if (choice == "system")
      lib.connection = sdbus::createSystemBusConnection();
    else if (choice == "session")
      lib.connection = sdbus::createSessionBusConnection();
    else
      lib.connection = sdbus::createSessionBusConnectionWithAddress(choice);
    lib.proxy = sdbus::createProxy(*lib.connection, kService, kObject);
    return true;
  } catch (const sdbus::Error&) {
    lib.proxy.reset();
    lib.connection.reset();
    return false;
  }
}

// The sensors of one kind, or false when the service cannot be reached. A
// broken connection (the bus or the service restarted) is made again once
// at once, so a restart costs no reading.
bool Read(Library& lib, uint32_t kind, std::vector<Reading>* out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Connect(lib)) return false;
    try {
      lib.proxy->callMethod("GetSensorRecords")
          .onInterface(kInterface)
          .withTimeout(kCallTimeout)
          .withArguments(kind)
          .storeResultsTo(*out);
      return true;
    } catch (const sdbus::Error&) {
      lib.proxy.reset();
      lib.connection.reset();
    }
  }
  return false;
}

bool Call(Library& lib, const char* method, const std::string& name, const int32_t* value) {
  if (!Connect(lib)) return false;
  try {
    // The invoker sends the call when the statement ends.
    if (value)
      lib.proxy->callMethod(method)
          .onInterface(kInterface)
          .withTimeout(kCallTimeout)
          .withArguments(name, *value);
    else
      lib.proxy->callMethod(method).onInterface(kInterface).withTimeout(kCallTimeout).withArguments(name);
    return true;
  } catch (const sdbus::Error& e) {
    // A refused name keeps the connection; a broken connection is made again next time.
    if (e.getName().rfind("org.lookwatch.", 0) != 0) {
      lib.proxy.reset();
      lib.connection.reset();
    }
    return false;
  }
}

}  // namespace

extern "C" {

// With a null buffer: the number of sensors of the kind (0 when the board
// service cannot be reached). With a buffer: fills one record per sensor,
// never more than the count last reported for that kind.
__attribute__((visibility("default"))) int32_t HM_GetData(uint32_t kind, SensorRecord* buffer) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  std::vector<Reading> readings;
  if (!Read(lib, kind, &readings)) readings.clear();
  auto count = static_cast<int32_t>(readings.size());
  if (!buffer) {
    lib.reported[kind] = count;
    return count;
  }
  auto it = lib.reported.find(kind);
  int32_t room = it == lib.reported.end() ? 0 : it->second;
  int32_t n = std::min(room, count);
  for (int32_t i = 0; i < n; ++i) {
    const Reading& r = readings[static_cast<size_t>(i)];
    SensorRecord rec{};
    rec.value = r.get<0>();
    rec.alarmFlag = r.get<1>() != 0 ? 1u : 0u;
    std::strncpy(rec.name, r.get<2>().c_str(), sizeof rec.name - 1);
    buffer[i] = rec;
  }
  return n;
}

// Forces each sensor of the kind (as many as last reported) to the value of
// its record, found by the record's name. Returns how many were forced.
__attribute__((visibility("default"))) int32_t HM_SetData(uint32_t kind, const SensorRecord* records) {
  if (!records) return 0;
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  auto it = lib.reported.find(kind);
  int32_t room = it == lib.reported.end() ? 0 : it->second;
  int32_t forced = 0;
  for (int32_t i = 0; i < room; ++i) {
    const SensorRecord& r = records[i];
    std::string name(r.name, strnlen(r.name, sizeof r.name));
    if (Call(lib, "ForceSensor", name, &r.value)) ++forced;
  }
  return forced;
}

// Gives every sensor of the kind back to the simulation. Returns how many
// sensors were released.
__attribute__((visibility("default"))) int32_t HM_SetDefault(uint32_t kind) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  std::vector<Reading> readings;
  if (!Read(lib, kind, &readings)) return 0;
  int32_t released = 0;
  for (const Reading& r : readings)
    if (Call(lib, "ReleaseSensor", r.get<2>(), nullptr)) ++released;
  return released;
}

}  // extern "C"
