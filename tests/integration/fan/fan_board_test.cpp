// The fan commands, profiles and a whole calibration with our calibration
// library against board-service on a private bus, its clock running fast.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "commands/command_handlers.h"
#include "fan/fan_calibration.h"
#include "fan/fan_manager.h"
#include "fan/fan_service_access.h"
#include "platform/bus.h"
#include "platform/dispatch_dbus.h"
#include "platform/paths.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

using namespace std::chrono_literals;
using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// One fan as the FanInfo report gives it; isEnabled stays text so tests compare it with "true" and
// "false", and minRpm and currentRpm read -1 before calibration.
struct ReportFan {
  std::string name, isEnabled;
  int minRpm, maxRpm, currentRpm;
};

// Returns an empty list when the answer is not well-formed XML, otherwise one entry per FanInfo
// child of HM/FanGroup in document order, so index k is the k-th listed fan.
std::vector<ReportFan> ParseReport(const std::string& answer) {
  std::vector<ReportFan> fans;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(answer.c_str(), answer.size()) != tinyxml2::XML_SUCCESS) return fans;
  const auto* group = doc.FirstChildElement("HM")->FirstChildElement("FanGroup");
  for (const auto* e = group->FirstChildElement("FanInfo"); e; e = e->NextSiblingElement("FanInfo")) {
    fans.push_back({e->Attribute("name"), e->Attribute("isEnabled"), e->IntAttribute("minRpm"),
                    e->IntAttribute("maxRpm"), e->IntAttribute("currentRpm")});
  }
  return fans;
}

int Progress(const std::string& answer) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(answer.c_str(), answer.size()) != tinyxml2::XML_SUCCESS) return -1;
  // The -1 default means a missing progress attribute never reads as 0 or 100, so WaitForProgress
  // cannot mistake it for a real value.
  return doc.FirstChildElement("HM")->FirstChildElement("FanCalibration")->IntAttribute("progress", -1);
}

// Walks the fan's control object to its Profiles, then to the item in userProfileSlot and its
// FanCurve, and reads Count points as (Temperature, Speed) pairs in item order, so comparisons
// with Points literals depend on that order.
Points UserCurve(int32_t fan) {
  auto curve = DispatchGetObject(DispatchGetObject(DispatchGetObject(ReachFanControl(fan), "Profiles"),
                                                   "Item", {Variant::I4(userProfileSlot)}),
                                 "FanCurve");
  Points points;
  const uint32_t n = DispatchGetUInt32(curve, "Count");
  for (uint32_t k = 0; k < n; ++k) {
    auto point = DispatchGetObject(curve, "Item", {Variant::I4(static_cast<int32_t>(k))});
    points.emplace_back(DispatchGetUInt32(point, "Temperature"), DispatchGetUInt32(point, "Speed"));
  }
  return points;
}

class FanBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the board and the handlers start, overwriting any inherited value.
    setenv("LOOKWATCH_CALIBRATION_SAMPLE_MS", "40", 1);
    ASSERT_TRUE(bus_.ok());
    // Exported before the board process starts and before any handler connects, so both use the
    // private bus.
    bus_.Export();
    saved_ = Paths::Current();
    // Every state file of the test, calibration data included, lands under the temporary
    // directory; the previous Paths stay in saved_ for TearDown.
    Paths paths = Paths::WithStateDir(LW_BIN_DIR, dir_.path());
    Paths::SetCurrent(paths);
    ResetFanServiceStateForTest();
    test::BoardServiceOptions options;
    // The board's clock runs 100 times fast: 1.5 s of real waiting is 150 simulated seconds.
    options.timeScale = 100;
    board_ = std::make_unique<test::BoardServiceProcess>(bus_, options);
    ASSERT_TRUE(board_->Start());
    handlers_ = MakeCommandHandlers();
  }
  void TearDown() override {
    // The fan manager is shut down while the board process still runs; only then is the board
    // ended and the shared state, bus connection, bus choice and paths put back.
    FanManager::Shutdown();
    board_.reset();
    ResetFanServiceStateForTest();
    ResetThreadBusConnection();
    SetBusChoice("session");
    Paths::SetCurrent(saved_);
  }

  std::string SetRpm(const std::string& fanElements) {
    std::string answer;
    handlers_.setFanRpm("<HM><FanGroup>" + fanElements + "</FanGroup></HM>", answer);
    return answer;
  }
  std::string SetProfile(const std::string& name) {
    std::string answer;
    handlers_.setFanProfile("<HM><FanProfile name=\"" + name + "\"/></HM>", answer);
    return answer;
  }
  // Polls every 50 ms until progress equals wanted or limit passes, with no last check after the
  // deadline. seen gets a value only when it differs from the previous one, so 0,0,12,12,40,100 is
  // recorded as 0,12,40,100, and a sorted seen means progress never fell.
  bool WaitForProgress(int wanted, std::chrono::seconds limit, std::vector<int>* seen = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const int p = Progress(handlers_.queryFanCalibrationProgress());
      if (seen && (seen->empty() || seen->back() != p)) seen->push_back(p);
      if (p == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::PrivateBus bus_;
  TempDir dir_;
  Paths saved_;
  std::unique_ptr<test::BoardServiceProcess> board_;
  CommandHandlers handlers_;
};

TEST_F(FanBoardTest, CalibrationMeasuresEveryFanAndLeavesTheCurvesAsTheyWere) {
  const std::vector<ReportFan> fresh = ParseReport(handlers_.queryFanInfo());
  // The board has six fans; before calibration each one reports disabled with -1 RPM.
  ASSERT_EQ(fresh.size(), 6u);
  for (const ReportFan& fan : fresh) {
    EXPECT_EQ(fan.isEnabled, "false");
    EXPECT_EQ(fan.minRpm, -1);
    EXPECT_EQ(fan.currentRpm, -1);
  }
  EXPECT_EQ(Progress(handlers_.queryFanCalibrationProgress()), 0);
  // Curves of the first and last fan are saved to prove that calibration restores them.
  const Points before0 = UserCurve(0), before5 = UserCurve(5);

  // A second calibrateFans while the first runs must not start another worker: the counter rises
  // by exactly one.
  const int workers = CalibrationWorkersStarted();
  handlers_.calibrateFans();
  handlers_.calibrateFans();
  std::vector<int> seen;
  // 120 s bounds the whole calibration; seen collects the distinct progress values met on the way.
  ASSERT_TRUE(WaitForProgress(100, 120s, &seen));
  EXPECT_EQ(CalibrationWorkersStarted() - workers, 1);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.size(), 3u);  // it climbed through intermediate values
  // Calibration writes its data file under the temporary state directory.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "ProgramData/QORV/Qtx/Brisvane/FanCalibrationData.xml"));

  // The board's fans: CPU 600..2200 (stall duty 40), chassis 5 300..1200 (stall duty 70).
  const std::vector<ReportFan> calibrated = ParseReport(handlers_.queryFanInfo());
  ASSERT_EQ(calibrated.size(), 6u);
  for (const ReportFan& fan : calibrated) EXPECT_EQ(fan.isEnabled, "true") << fan.name;
  // Tolerances: maxRpm within 60 of 2200 for the CPU fan and within 40 of 1200 for fan 5; minRpm
  // lies at or above the fan's lowest speed.
  EXPECT_NEAR(calibrated[0].maxRpm, 2200, 60);
  EXPECT_GE(calibrated[0].minRpm, 600);
  EXPECT_LT(calibrated[0].minRpm, 1000);
  EXPECT_NEAR(calibrated[5].maxRpm, 1200, 40);
  EXPECT_GE(calibrated[5].minRpm, 300);
  EXPECT_EQ(UserCurve(0), before0);
  EXPECT_EQ(UserCurve(5), before5);
}

TEST_F(FanBoardTest, StopDuringCalibrationAnswersAfterTheEndWithTheStandardProfile) {
  handlers_.calibrateFans();
  const auto end = std::chrono::steady_clock::now() + 30s;
  int p = 0;
  // Waits up to 30 s, polling every 20 ms, for progress to leave 0, so the stop lands mid-run; the
  // asserts then require 0 < p < 100.
  while ((p = Progress(handlers_.queryFanCalibrationProgress())) == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(p, 0);
  ASSERT_LT(p, 100);
  handlers_.stopCalibrateFans();
  // stopCalibrateFans answers only after the run has ended, so the progress read right after is
  // already 0.
  EXPECT_EQ(Progress(handlers_.queryFanCalibrationProgress()), 0);
  // No profile files: the standard built-in curve; the chassis fans at 60 %.
  EXPECT_EQ(UserCurve(1), (Points{{0, 153}, {40, 153}, {60, 204}, {75, 255}}));
  // A stopped calibration leaves no data file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "ProgramData/QORV/Qtx/Brisvane/FanCalibrationData.xml"));
}

class CalibratedFanBoardTest : public FanBoardTest {
 protected:
  void SetUp() override {
    FanBoardTest::SetUp();
    // Gives all six fans calibration data before each test, written to CalibrationDataPath().
    std::string xml = "<?xml version=\"1.0\"?>\n<fancalibration>";
    const int maxima[6] = {2200, 1800, 1800, 1500, 2600, 1200};
    for (int f = 0; f < 6; ++f) {
      xml += "<fan key=\"" + std::to_string(f) + "\"><rpmtable>";
      for (int k = 0; k <= 10; ++k) {
        // Entries 0 and 1 are 0; entries 2 to 10 climb from 600 to the fan's maximum with integer
        // division, e.g. for 2200: k=2 gives 600, k=6 gives 600 + 1600*4/8 = 1400, k=10 gives
        // 2200.
        const int rpm = k < 2 ? 0 : 600 + (maxima[f] - 600) * (k - 2) / 8;
        xml += "<rpm_" + std::to_string(k) + ">" + std::to_string(rpm) + "</rpm_" + std::to_string(k) + ">";
      }
      xml += "</rpmtable></fan>";
    }
    // Taken after the base SetUp, so the path resolves inside the temporary state directory.
    const auto file = CalibrationDataPath();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // test body runs.
    std::ofstream(file) << xml << "</fancalibration>\n";
  }
};

TEST_F(CalibratedFanBoardTest, SetFanRpmClampsAndTheFanFollows) {
  // The element of another name between FanInfo elements is a fan element too.
  const std::vector<ReportFan> answer =
      ParseReport(SetRpm("<FanInfo name=\"0\" setValue=\"5000\"/><Other name=\"1\" setValue=\"1200\"/>"));
  ASSERT_EQ(answer.size(), 6u);
  // 5000 exceeds fan 0's table maximum of 2200, so the answer reports the clamped maximum.
  EXPECT_EQ(answer[0].maxRpm, 2200);
  std::this_thread::sleep_for(1500ms);  // 150 simulated seconds
  const std::vector<ReportFan> settled = ParseReport(handlers_.queryFanInfo());
  EXPECT_NEAR(settled[0].currentRpm, 2200, 60);
  // Fan 1, named by the non-FanInfo element, also reaches its requested 1200.
  EXPECT_NEAR(settled[1].currentRpm, 1200, 60);
}

TEST_F(CalibratedFanBoardTest, ProfilesWithoutFilesUseBuiltInCurvesAndFullSpeed) {
  SetProfile("Silent (QORV)");
  // Chassis fan 2 takes the built-in Silent curve; CPU fan 0 shares its 50 and 70 breakpoints.
  EXPECT_EQ(UserCurve(2), (Points{{0, 153}, {50, 153}, {70, 204}, {75, 255}}));
  const Points cpu = UserCurve(0);
  ASSERT_EQ(cpu.size(), 4u);
  EXPECT_EQ(cpu[1].first, 50u);
  EXPECT_EQ(cpu[2].first, 70u);

  SetProfile("Full Speed (QORV)");
  const Points full = UserCurve(3);
  ASSERT_FALSE(full.empty());
  // Full Speed gives point k the temperature 5k and speed 255, e.g. the third point is (10, 255).
  for (size_t k = 0; k < full.size(); ++k) EXPECT_EQ(full[k], (std::pair<uint32_t, uint32_t>{5 * k, 255}));
}

}  // namespace
}  // namespace lw
