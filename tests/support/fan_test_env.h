// A fan-side test environment: fake fan control service and hardware
// monitor, every file under a fresh folder, debug lines captured, and the
// process-wide fan state reset at both ends. Header-only: include it only
// from tests that link the fan library.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fan/fan_calibration.h"
#include "fan/fan_manager.h"
#include "fan/fan_service_access.h"
#include "platform/debug_output.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "support/fake_dispatch.h"
#include "support/temp_dir.h"

namespace lw::test {

using RpmTable = std::array<int, 11>;

// FanCalibrationData.xml with one rpmtable per entry.
inline std::string CalibrationXml(const std::map<int, RpmTable>& fans) {
  // Builds the document by plain string concatenation. The map gives the fans in ascending key
  // order, and an empty map yields a calibration element with no fans.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<calibration>\n";
  for (const auto& [fan, table] : fans) {
    xml += "  <fan key=\"" + std::to_string(fan) + "\">\n    <rpmtable>\n";
    for (size_t k = 0; k < table.size(); ++k) {
      // Step k becomes an element named rpm_k, so an 11-entry table yields rpm_0 through rpm_10.
      xml += "      <rpm_" + std::to_string(k) + ">" + std::to_string(table[k]) + "</rpm_" +
             std::to_string(k) + ">\n";
    }
    xml += "    </rpmtable>\n";
    // Only the fan with key 0 gets an rpmlimitation element, and its value is always 0.
    if (fan == 0) xml += "    <rpmlimitation>0</rpmlimitation>\n";
    xml += "  </fan>\n";
  }
  return xml + "</calibration>\n";
}

// 0 at the lowest step, then min .. max in ten equal steps.
inline RpmTable LinearTable(int minRpm, int maxRpm) {
  RpmTable t{};
  // Step 0 stays 0 from value-initialisation. Steps 1..10 interpolate with integer division:
  // LinearTable(1000, 1900) gives 1000, 1100, …, 1900. On uneven ranges the division truncates, so
  // LinearTable(0, 10) gives 1 at step 2.
  for (int k = 1; k <= 10; ++k) t[static_cast<size_t>(k)] = minRpm + (maxRpm - minRpm) * (k - 1) / 9;
  return t;
}

// Members are built in declaration order, so dir and factory exist before service and hm. The
// destructor body runs before any member is destroyed, so the global resets there happen while all
// four are still alive.
class FanTestEnv {
 public:
  explicit FanTestEnv(const FakeFanServiceOptions& options = {},
                      const std::vector<FakeSensor>& sensors = {{"CPU", 450},
                                                                {"CPU fan", 1500},
                                                                {"Chassis fan 1", 900},
                                                                {"Chassis fan 2", 1100}})
      : service(FakeFanService::Make(options)), hm(FakeHmData::Make(sensors)) {
    // Both arguments are the temp folder. Paths::Current(), which ProfileFolderPath reads, is
    // rooted there for the rest of the test.
    Paths::SetCurrent(Paths::WithStateDir(dir.path(), dir.path()));
    service.Install(factory);
    hm.Install(factory);
    // The fan service state is process-wide. It is cleared after the fakes are installed, so the
    // test starts from a reset state rather than one left by an earlier environment.
    ResetFanServiceStateForTest();
    // The sinks can be called from any thread, so every append and every snapshot goes through
    // mutex_. Lines accumulate for the environment's whole lifetime.
    SetDebugOutputSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      debugLines_.push_back(line);
    });
    SetNoticeSink([this](const Notice& notice) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(notice.text);
    });
  }
  ~FanTestEnv() {
    // Shuts the manager down first, while the fakes and the factory are still alive. The sinks,
    // profile folder and fanCount are reset afterwards.
    FanManager::Shutdown();
    SetCalibrationEntryPointsForTest(std::nullopt);
    SetDebugOutputSink(nullptr);
    SetNoticeSink(nullptr);
    SetProfileFolder({});
    fanCount.store(0);
  }
  FanTestEnv(const FanTestEnv&) = delete;
  FanTestEnv& operator=(const FanTestEnv&) = delete;

  std::filesystem::path ProfileFolderPath() const {
    return Paths::Current().commonAppDataFolder / "QORV" / "QTX" / "Brisvane" / "Profiles";
  }
  void WriteFile(const std::filesystem::path& path, const std::string& content) const {
    std::filesystem::create_directories(path.parent_path());
    // Parent folders are created first, because the temp folder starts empty. Binary mode writes
    // the content byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << content;
  }
  void WriteProfile(const std::string& relativeName, const std::string& content) const {
    WriteFile(ProfileFolderPath() / (relativeName + ".xml"), content);
  }
  void WriteCalibration(const std::map<int, RpmTable>& fans) const {
    WriteFile(CalibrationDataPath(), CalibrationXml(fans));
  }
  std::vector<std::string> DebugLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return debugLines_;
  }
  // Matches whole lines exactly. It scans a copied snapshot, so the mutex is not held during the
  // comparison.
  bool HasDebugLine(const std::string& line) const {
    for (const auto& l : DebugLines())
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> Notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  // The (temperature, speed) pairs a fan's user curve holds now.
  std::vector<std::pair<uint32_t, uint32_t>> Curve(int fan) const {
    std::vector<std::pair<uint32_t, uint32_t>> points;
    // Reads the raw bits of each point's Temperature and Speed properties from the fake service's
    // fan entry, in the order Points() returns them.
    for (const auto& p : service.fans[static_cast<size_t>(fan)].userCurve.Points()) {
      points.emplace_back(p->Property("Temperature").bits, p->Property("Speed").bits);
    }
    return points;
  }
  uint32_t ControlValue(int fan, const std::string& member) const {
    // Returns the raw bits of the named property on that fan's control object in the fake service.
    return service.fans[static_cast<size_t>(fan)].control->Property(member).bits;
  }

  TempDir dir;
  ScopedFakeDispatchFactory factory;
  FakeFanService service;
  FakeHmData hm;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> debugLines_;
  std::vector<std::string> notices_;
};

}  // namespace lw::test
