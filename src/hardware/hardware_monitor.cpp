/*
 * Keeps one process-wide copy of the sensor library's records per kind, under one mutex.
 * Installing the exports sizes each kind's table once from the library's count and then fills it;
 * RefreshSensors refills the same buffers, SensorRecords hands out copies, and
 * ReleaseHardwareMonitor empties the tables until the next install.
 */
#include "hardware/hardware_monitor.h"

#include <cstring>
#include <mutex>

#include "platform/library_loader.h"
#include "platform/notices.h"
#include "platform/paths.h"

namespace lw {
namespace {

constexpr const char* kLibraryName = "OvamLib.dll";
// The order in which tables are built and refilled.
constexpr SensorKind kKinds[] = {kSensorVoltage, kSensorTemperature, kSensorFan};

struct SensorTable {
  int32_t count = 0;
  std::vector<SensorRecord> records;
};

// Loading, refreshing and releasing run on the shell's thread; the lock
// keeps readers on other threads (tests, diagnostics) consistent.
struct MonitorState {
  std::mutex mutex;
  HardwareMonitorExports exports;
  bool built = false;
  SensorTable tables[3];
};

MonitorState& State() {
  static MonitorState state;
  return state;
}

// Kinds outside the three give null, which SensorRecords answers with an empty list.
SensorTable* TableFor(MonitorState& s, SensorKind kind) {
  switch (kind) {
    case kSensorVoltage:
      return &s.tables[0];
    case kSensorTemperature:
      return &s.tables[1];
    case kSensorFan:
      return &s.tables[2];
  }
  return nullptr;
}

void RefreshLocked(MonitorState& s) {
  if (!s.built || !s.exports.getData) return;
  for (SensorKind kind : kKinds) {
    SensorTable* t = TableFor(s, kind);
    // Kinds with no sensors are skipped: an empty vector's buffer may be null, and a null buffer
    // asks for the count instead of filling.
    if (t->count > 0) s.exports.getData(kind, t->records.data());
  }
}

}  // namespace

std::string SensorName(const SensorRecord& record) {
  return std::string(record.name, strnlen(record.name, sizeof record.name));
}

void LoadHardwareMonitor() { LoadHardwareMonitor(Paths::Current().programFolder); }

void LoadHardwareMonitor(const std::filesystem::path& folder) {
  LibraryHandle library = LoadLibraryFrom(folder, kLibraryName);
  if (!library) {
    // The tables stay unbuilt, so refreshes and reads give nothing.
    ShowNotice("", "Failed to LoadLibraryW OvamLib.dll.");
    return;
  }
  HardwareMonitorExports exports;
  exports.getData = reinterpret_cast<HmGetDataFn>(GetLibrarySymbol(library, "HM_GetData"));
  exports.setData = reinterpret_cast<HmSetDataFn>(GetLibrarySymbol(library, "HM_SetData"));
  exports.setDefault = reinterpret_cast<HmSetDefaultFn>(GetLibrarySymbol(library, "HM_SetDefault"));
  InstallHardwareMonitor(exports);
}

void InstallHardwareMonitor(const HardwareMonitorExports& exports) {
  MonitorState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.exports = exports;
    // Only the first install with a data export sizes the tables; later ones replace the exports
    // but keep the sizes.
    if (exports.getData && !s.built) {
      for (SensorKind kind : kKinds) {
        SensorTable* t = TableFor(s, kind);
        int32_t count = exports.getData(kind, nullptr);
        // A negative count is taken as no sensors.
        t->count = count > 0 ? count : 0;
        t->records.assign(static_cast<size_t>(t->count), SensorRecord{});
      }
      s.built = true;
      RefreshLocked(s);
    }
  }
  // Reported after the lock is released; a missing export is reported even when the tables were
  // built.
  if (!exports.getData || !exports.setData || !exports.setDefault)
    ShowNotice("", "Failed to GetProcAddress OvamLib.dll.");
}

void RefreshSensors() {
  MonitorState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  RefreshLocked(s);
}

void ReleaseHardwareMonitor() {
  MonitorState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.built) return;
  // The exports stay installed; a later install builds the tables again.
  for (SensorTable& t : s.tables) t = SensorTable{};
  s.built = false;
}

bool HardwareMonitorTablesBuilt() {
  MonitorState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.built;
}

std::vector<SensorRecord> SensorRecords(SensorKind kind) {
  MonitorState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  SensorTable* t = TableFor(s, kind);
  if (!s.built || !t) return {};
  // A copy, so the caller reads it without holding the lock.
  return t->records;
}

}  // namespace lw
