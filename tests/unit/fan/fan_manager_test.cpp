/*
 * Tests FanManager's fan table against the fake fan service in FanTestEnv, which records every
 * call in a log. Snapshot and Find read the table, Refresh reads the service again, and the Set
 * methods write control values, curves and profiles, but only for calibrated fans. The log counts
 * show which service objects each operation touches.
 */
#include "fan/fan_manager.h"

#include <gtest/gtest.h>

#include "support/fan_test_env.h"

namespace lw::test {
namespace {

using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// Counts every logged call on one object.
size_t CallsOn(const FakeCallLog& log, const std::string& object) {
  size_t n = 0;
  for (const auto& call : log.Calls()) n += call.object == object ? 1 : 0;
  return n;
}

// Counts the calls on one object that are not property reads, such as puts and method calls.
size_t WritesOn(const FakeCallLog& log, const std::string& object) {
  size_t n = 0;
  for (const auto& call : log.Calls()) n += call.object == object && call.kind != DispatchKind::PropertyGet;
  return n;
}

TEST(FanManager, RefreshReadsCalibratedFansAndLeavesOthersUnasked) {
  // The packed step unit 0xA5 splits in two: the high nibble gives a step-up unit of 10 and the
  // low nibble a step-down unit of 5.
  FanTestEnv env({.fans = 3, .stepUnit = 0xA5, .stepUpTime = 11, .stepDownTime = 12, .t1DelayTime = 13});
  env.WriteCalibration(
      {{0, RpmTable{0, 0, 350, 400, 600, 800, 1000, 1300, 1600, 1900, 2100}}, {2, LinearTable(600, 2000)}});
  env.service.log->Clear();
  const std::vector<FanInfo> fans = FanManager::Instance().Snapshot();
  ASSERT_EQ(fans.size(), 3u);
  const FanInfo& cpu = fans[0];
  EXPECT_EQ(cpu.name, "0");
  EXPECT_EQ(cpu.isEnabled, 1);
  EXPECT_EQ(cpu.minRpm, 350);
  EXPECT_EQ(cpu.maxRpm, 2100);
  EXPECT_EQ(cpu.currentRpm, 1500);  // "CPU fan"
  EXPECT_EQ(cpu.stopDelayTime, 13);
  EXPECT_EQ(cpu.sensitivityUpTime, 11);
  EXPECT_EQ(cpu.sensitivityDownTime, 12);
  EXPECT_EQ(cpu.stepUpUnit, 10);
  EXPECT_EQ(cpu.stepDownUnit, 5);

  // Fan 1 has no calibration entry, so every numeric field is -1 and its control object is never
  // queried.
  const FanInfo& off = fans[1];
  EXPECT_EQ(off.name, "1");
  EXPECT_EQ(off.isEnabled, 0);
  for (int32_t v : {off.minRpm, off.maxRpm, off.currentRpm, off.stopDelayTime, off.sensitivityUpTime,
                    off.sensitivityDownTime, off.stepUpUnit, off.stepDownUnit}) {
    EXPECT_EQ(v, -1);
  }
  EXPECT_EQ(CallsOn(*env.service.log, "control1"), 0u);

  EXPECT_EQ(fans[2].minRpm, 600);
  EXPECT_EQ(fans[2].currentRpm, 1100);  // "Chassis fan 2"
  // Names are exact decimal indexes: 01 is not fan 1, and 3 is past the last fan.
  EXPECT_FALSE(FanManager::Instance().Find("01"));
  EXPECT_FALSE(FanManager::Instance().Find("3"));
}

TEST(FanManager, FanSpeedSensorNamesMatchExactly) {
  // A trailing space or a lowercase first letter stops a match, so fan 1 has no reading. Once the
  // monitor class is removed, even fan 0 reads -1.
  FanTestEnv env({.fans = 3}, {{"CPU fan ", 1}, {"chassis fan 1", 2}, {"Chassis fan 2", 3}, {"CPU fan", 4}});
  EXPECT_EQ(FanManager::ReadFanSpeed("0"), 4);
  EXPECT_EQ(FanManager::ReadFanSpeed("1"), -1);
  EXPECT_EQ(FanManager::ReadFanSpeed("2"), 3);
  env.factory.Remove("Ovam.acpiHmData");
  EXPECT_EQ(FanManager::ReadFanSpeed("0"), -1);
}

TEST(FanManager, SetFanRpmClampsAndFlattensTheUserCurveInRpmMode) {
  struct Case {
    uint32_t rpm;
    int32_t target;
    uint32_t speed;
  };
  // The calibrated range is 600 to 2000, and 0 and 0xFFFFFFFF clamp like any other value. The
  // curve speeds fit the target divided by 50 and rounded down, so 1234 gives 24.
  const Case cases[] = {
      {100, 600, 12}, {5000, 2000, 40}, {1234, 1234, 24}, {0, 600, 12}, {0xFFFFFFFFu, 2000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpm);
    FanTestEnv env({.fans = 2});
    env.WriteCalibration({{0, LinearTable(600, 2000)}, {1, LinearTable(600, 2000)}});
    FanManager& manager = FanManager::Instance();
    env.service.log->Clear();
    manager.SetFanRpm(c.rpm, "1");
    EXPECT_EQ(manager.Find("1")->currentRpm, c.target);
    EXPECT_EQ(env.Curve(1), (Points{{255, c.speed}, {255, c.speed}, {255, c.speed}, {255, c.speed}}));
    EXPECT_EQ(env.ControlValue(1, "StepUpTime"), 10u);
    EXPECT_EQ(env.ControlValue(1, "StepDownTime"), 10u);
    EXPECT_EQ(env.ControlValue(1, "T1DelayTime"), 0u);
    EXPECT_EQ(env.ControlValue(1, "StepUnit"), 255u);
    EXPECT_EQ(env.ControlValue(1, "RpmTolerance"), 1u);
    const auto rpmMode = env.service.log->Find("control1", DispatchKind::Method, "EnableRpmMode");
    ASSERT_EQ(rpmMode.size(), 1u);
    EXPECT_EQ(rpmMode[0].args.at(0).bits, 1u);
    EXPECT_EQ(env.service.log->Count("profiles1", DispatchKind::Method, "SaveUserProfile"), 1u);
    EXPECT_EQ(env.service.log->Count("control1", DispatchKind::Method, "ApplyFanCurve"), 1u);
    // Only fan 1 changes; fan 0's control object gets no writes.
    EXPECT_EQ(WritesOn(*env.service.log, "control0"), 0u);
  }
}

TEST(FanManager, ShortCurvesGrowToFourPointsLongOnesKeepTheRest) {
  struct Case {
    uint32_t points;
    size_t addPoints;
    Points curve;
  };
  // A two-point curve gets two AddPoint calls to reach four points. A five-point curve has its
  // first four points overwritten and keeps the fifth. 1000 rpm gives speed 20 in every case.
  const Case cases[] = {
      {2, 2, {{255, 20}, {255, 20}, {255, 20}, {255, 20}}},
      {4, 0, {{255, 20}, {255, 20}, {255, 20}, {255, 20}}},
      {5, 0, {{255, 20}, {255, 20}, {255, 20}, {255, 20}, {70, 210}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    FanTestEnv env({.fans = 1, .curvePoints = c.points});
    env.WriteCalibration({{0, LinearTable(600, 2000)}});
    FanManager::Instance().SetFanRpm(1000, "0");
    EXPECT_EQ(env.service.log->Count("curve0", DispatchKind::Method, "AddPoint"), c.addPoints);
    EXPECT_EQ(env.Curve(0), c.curve);
  }
}

TEST(FanManager, SetOperationsIgnoreUnknownAndUncalibratedFans) {
  FanTestEnv env({.fans = 3});
  env.WriteCalibration({{0, LinearTable(600, 2000)}});
  FanManager& manager = FanManager::Instance();
  env.service.log->Clear();
  // 7, 01, the empty string and -0 name no fan, and fan 1 is not calibrated. None of them may
  // cause a property write or a method call.
  for (const char* name : {"7", "01", "1", "", "-0"}) {
    SCOPED_TRACE(name);
    manager.SetFanRpm(1000, name);
    manager.SetFanStopDelayTime(5, name);
    manager.SetFanSensitivityTime(1, 2, name);
    manager.SetFanStepUnit(7, 7, name);
  }
  for (const auto& call : env.service.log->Calls()) {
    EXPECT_NE(call.kind, DispatchKind::PropertyPut) << call.object << " " << call.member;
    EXPECT_NE(call.kind, DispatchKind::Method) << call.object << " " << call.member;
  }
  EXPECT_EQ(manager.Find("1")->stopDelayTime, -1);
}

TEST(FanManager, StepSettingsAreStoredAndPassedOn) {
  FanTestEnv env({.fans = 1});
  env.WriteCalibration({{0, LinearTable(600, 2000)}});
  FanManager& manager = FanManager::Instance();
  manager.SetFanStopDelayTime(30, "0");
  manager.SetFanSensitivityTime(4, 6, "0");
  manager.SetFanStepUnit(7, 7, "0");
  const FanInfo fan = *manager.Find("0");
  EXPECT_EQ(fan.stopDelayTime, 30);
  EXPECT_EQ(fan.sensitivityUpTime, 4);
  EXPECT_EQ(fan.sensitivityDownTime, 6);
  EXPECT_EQ(fan.stepUpUnit, 7);
  EXPECT_EQ(env.ControlValue(0, "T1DelayTime"), 30u);
  EXPECT_EQ(env.ControlValue(0, "StepUpTime"), 4u);
  EXPECT_EQ(env.ControlValue(0, "StepDownTime"), 6u);
  // Up and down units of 7 and 7 pack into one byte, with the up unit in the high nibble.
  EXPECT_EQ(env.ControlValue(0, "StepUnit"), 0x77u);
  manager.Refresh();  // the table reads the service again
  EXPECT_EQ(manager.Find("0")->stepUpUnit, 7);
}

TEST(FanManager, ConcurrentRefreshesAndSetsKeepTheTableWhole) {
  FanTestEnv env({.fans = 4});
  env.WriteCalibration({{0, LinearTable(600, 2000)}, {2, LinearTable(500, 1500)}});
  FanManager& manager = FanManager::Instance();
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  // Threads 0, 3 and 6 refresh. Threads 1, 4 and 7 set speeds on names that cycle through all four
  // fans. Every thread takes snapshots, and each snapshot must hold fans 0 to 3 in order.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        if (t % 3 == 0) manager.Refresh();
        if (t % 3 == 1) manager.SetFanRpm(static_cast<uint32_t>(700 + i), std::to_string(i % 4));
        const auto fans = manager.Snapshot();
        if (fans.size() != 4) bad = true;
        for (size_t k = 0; k < fans.size(); ++k) {
          if (fans[k].name != std::to_string(k)) bad = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace lw::test
