// The hardware-monitor library (OvamLib.dll, here OvamLib.so in the program
// folder): one table of sensor records per kind, refilled on request. The
// alert monitor reads the tables on every tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lw {

// Sensor kinds as the library numbers them.
enum SensorKind : uint32_t {
  kSensorVoltage = 2,      // value: millivolts (unsigned)
  kSensorTemperature = 3,  // value: tenths of a degree Celsius (signed)
  kSensorFan = 4,          // value: revolutions per minute (signed)
};

// The library's 68-byte record; only value, alarmFlag and name are ours to read.
struct SensorRecord {
  uint32_t reserved0;
  int32_t value;
  uint32_t alarmFlag;  // 1: in alarm; anything else: not
  uint8_t reserved1[24];
  char name[32];  // NUL-terminated narrow text (may fill all 32 bytes)
};
static_assert(sizeof(SensorRecord) == 68);
static_assert(offsetof(SensorRecord, value) == 4);
static_assert(offsetof(SensorRecord, alarmFlag) == 8);
static_assert(offsetof(SensorRecord, name) == 36);

// The name, up to its NUL or the end of the field.
std::string SensorName(const SensorRecord& record);

// The library's exports. HM_GetData with a null buffer returns the number of
// sensors of the kind; with a buffer it fills one record per sensor.
using HmGetDataFn = int32_t (*)(uint32_t kind, SensorRecord* buffer);
using HmSetDataFn = int32_t (*)(uint32_t kind, const SensorRecord* records);
using HmSetDefaultFn = int32_t (*)(uint32_t kind);

struct HardwareMonitorExports {
  HmGetDataFn getData = nullptr;
  HmSetDataFn setData = nullptr;
  HmSetDefaultFn setDefault = nullptr;
};

// Loads OvamLib from the folder (default: the program folder), resolves the
// three exports and builds and fills the tables. A missing library or export
// is reported once with a notice ("Failed to LoadLibraryW OvamLib.dll." /
// "Failed to GetProcAddress OvamLib.dll.", empty caption); the system goes
// on without sensors. The library stays loaded until the process ends.
void LoadHardwareMonitor();
void LoadHardwareMonitor(const std::filesystem::path& folder);
// The same from already resolved exports (tests, other sources of records).
void InstallHardwareMonitor(const HardwareMonitorExports& exports);

// Refills every table (voltages, temperatures, fans in that order); nothing
// when the tables are not built.
void RefreshSensors();

// Frees the tables; harmless when they are not built.
void ReleaseHardwareMonitor();

bool HardwareMonitorTablesBuilt();
// A copy of one kind's records (empty when not built or the kind is unknown).
std::vector<SensorRecord> SensorRecords(SensorKind kind);

}  // namespace lw
