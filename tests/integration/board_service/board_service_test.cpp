// The fan primitives, the fan manager's speed sequence and the hardware
// report against board-service on a private bus, with the clock stopped so
// the simulation moves only when a test advances it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/hardware_report.h"
#include "fan/fan_manager.h"
#include "fan/fan_service_access.h"
#include "platform/bus.h"
#include "platform/dispatch_dbus.h"
#include "platform/paths.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

// Each test gets a private bus, a temporary ProgramData folder and its own board-service process.
// TearDown stops the process, resets the fan-service state and this thread's bus connection, goes
// back to the session bus and restores the saved paths.
class BoardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion ends SetUp, and googletest then skips the test body.
    ASSERT_TRUE(bus_.ok());
    bus_.Export();
    saved_ = Paths::Current();
    Paths paths = saved_;
    paths.commonAppDataFolder = dir_.path() / "ProgramData";
    Paths::SetCurrent(paths);
    // Resetting before the start means fan counts and flags from an earlier test cannot carry
    // over.
    ResetFanServiceStateForTest();
    board_ = std::make_unique<test::BoardServiceProcess>(bus_);
    ASSERT_TRUE(board_->Start());
  }
  void TearDown() override {
    board_.reset();
    ResetFanServiceStateForTest();
    ResetThreadBusConnection();
    SetBusChoice("session");
    Paths::SetCurrent(saved_);
  }

  static uint32_t ControlValue(int32_t fan, const char* member) {
    return DispatchGetUInt32(ReachFanControl(fan), member, 0xDEADBEEF);
  }
  // Finds a record by name, or returns -99999 when there is none, a value no test expects.
  static int32_t SensorValue(const std::vector<test::SensorRecord>& records, const std::string& name) {
    for (const auto& [value, alarm, n] : records) {
      if (n == name) return value;
    }
    return -99999;
  }
  // Finds a record's alarm by name, or returns -1 when there is none.
  static int32_t AlarmOf(const std::vector<test::SensorRecord>& records, const std::string& name) {
    for (const auto& [value, alarm, n] : records) {
      if (n == name) return alarm;
    }
    return -1;
  }

  test::PrivateBus bus_;
  TempDir dir_;
  Paths saved_;
  std::unique_ptr<test::BoardServiceProcess> board_;
};

TEST_F(BoardServiceTest, PrimitivesChangeWhatTheServiceHoldsAndItPersists) {
  PrepareFanService();
  EXPECT_EQ(fanCount.load(), 6);
  EXPECT_TRUE(stepUnitSupported.load());

  SetStepUnits(1, 7, 7);
  SetSensitivityTimes(1, 12, 34);
  SetStopDelay(1, 5);
  SetRpmMode(2, true);
  // Step units of 7 and 7 read back as one value, 0x77, with one unit in each nibble.
  EXPECT_EQ(ControlValue(1, "StepUnit"), 0x77u);
  EXPECT_EQ(ControlValue(1, "StepUpTime"), 12u);
  EXPECT_EQ(ControlValue(1, "StepDownTime"), 34u);
  EXPECT_EQ(ControlValue(1, "T1DelayTime"), 5u);
  uint32_t up = 0, down = 0;
  GetStepUnits(1, &up, &down);
  EXPECT_EQ(up, 7u);
  EXPECT_EQ(down, 7u);
  // Setting rpm mode on fan 2 sets the low 16 bits of RpmMode and also reads back as StepUpTime 0
  // and RpmTolerance 1.
  EXPECT_EQ(ControlValue(2, "RpmMode") & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(ControlValue(2, "StepUpTime"), 0u);
  EXPECT_EQ(ControlValue(2, "RpmTolerance"), 1u);
  // Another control is untouched.
  EXPECT_EQ(ControlValue(3, "StepUnit"), 0x11u);

  // A restart keeps the settings; while it is down nothing is reachable.
  ASSERT_TRUE(board_->Stop());
  PrepareFanService();
  // With the process stopped, PrepareFanService finds no fans.
  EXPECT_EQ(fanCount.load(), 0);
  ASSERT_TRUE(board_->Start());
  // After the restart, the values set before the stop read back unchanged.
  EXPECT_EQ(ControlValue(1, "StepUnit"), 0x77u);
  EXPECT_EQ(ControlValue(1, "StepUpTime"), 12u);
  EXPECT_EQ(ControlValue(2, "RpmMode") & 0xFFFF, 0xFFFFu);
}

TEST_F(BoardServiceTest, SpeedSequenceDrivesTheSimulatedFan) {
  PrepareFanService();
  FanManager::ApplyFanRpm(1, 1234);  // speed 24: 1200 rpm in rpm mode
  auto curve = DispatchGetObject(DispatchGetObject(DispatchGetObject(ReachFanControl(1), "Profiles"), "Item",
                                                   {Variant::I4(userProfileSlot)}),
                                 "FanCurve");
  // All four points of the user profile's curve get temperature 255 and speed 24, a flat curve.
  ASSERT_TRUE(curve);
  ASSERT_EQ(DispatchGetUInt32(curve, "Count"), 4u);
  for (int32_t k = 0; k < 4; ++k) {
    auto point = DispatchGetObject(curve, "Item", {Variant::I4(k)});
    EXPECT_EQ(DispatchGetUInt32(point, "Temperature"), 255u);
    EXPECT_EQ(DispatchGetUInt32(point, "Speed"), 24u);
  }
  // Simulated time moves only here: 60 steps let the fan settle within 5 rpm of 1200.
  ASSERT_TRUE(board_->Advance(60));
  EXPECT_NEAR(SensorValue(board_->Records(4), "Chassis fan 1"), 1200, 5);
  // The other fans keep following their own curves.
  EXPECT_EQ(ControlValue(2, "RpmMode") & 0xFFFF, 0u);
}

TEST_F(BoardServiceTest, ForcedSensorsRaiseAndClearAlarmsAndDriveCurves) {
  PrepareFanService();
  const int32_t before = SensorValue(board_->Records(4), "CPU fan");
  // The forced reading 950 is what the records show for CPU; the comment below calls it 95
  // degrees.
  ASSERT_TRUE(board_->Force("CPU", 950));
  ASSERT_TRUE(board_->Advance(30));
  auto temperatures = board_->Records(3);
  EXPECT_EQ(SensorValue(temperatures, "CPU"), 950);
  EXPECT_EQ(AlarmOf(temperatures, "CPU"), 1);
  EXPECT_EQ(AlarmOf(temperatures, "Motherboard"), 0);
  // At 95 degrees the CPU fan's curve asks for full speed.
  const int32_t hot = SensorValue(board_->Records(4), "CPU fan");
  EXPECT_GT(hot, before);
  EXPECT_NEAR(hot, 2200, 10);

  ASSERT_TRUE(board_->Release("CPU"));
  ASSERT_TRUE(board_->Force("CPU fan", 0));
  // After the release, the CPU alarm is clear without advancing time; a forced 0 rpm on the CPU
  // fan raises its alarm.
  EXPECT_EQ(AlarmOf(board_->Records(3), "CPU"), 0);
  EXPECT_EQ(AlarmOf(board_->Records(4), "CPU fan"), 1);  // below its 300 rpm limit
  // Forcing an unknown sensor name fails.
  EXPECT_FALSE(board_->Force("No such sensor", 1));
}

TEST_F(BoardServiceTest, HardwareReportFromTheSimulatedBoard) {
  const std::string report = BuildHardwareReport(false, nullptr);
  const size_t volt = report.find("<Param name=\"volt\" rep_name=\"CPU Core Voltage\" value=\"1.21");
  const size_t temp = report.find("<Param name=\"cpu_temp\" rep_name=\"CPU Temperature\" value=\"");
  const size_t fan = report.find("<Param name=\"fan_speed\" rep_name=\"CPU fan\" value=\"");
  const size_t freq = report.find("<Param name=\"cpu_freq\" rep_name=\"CPU Frequency\" value=\"N/A\"");
  ASSERT_NE(volt, std::string::npos) << report;
  ASSERT_NE(temp, std::string::npos) << report;
  ASSERT_NE(fan, std::string::npos) << report;
  ASSERT_NE(freq, std::string::npos) << report;
  // Elements appear in the order volt, temperature, fan, then frequency.
  EXPECT_LT(volt, temp);
  EXPECT_LT(temp, fan);
  EXPECT_LT(fan, freq);
  // Only the three rules' sensors and the clock: four elements.
  EXPECT_EQ(report.find("<Param", freq + 1), std::string::npos);

  ASSERT_TRUE(board_->Stop());
  // With the process stopped, only the frequency element is left, with N/A values.
  EXPECT_EQ(
      BuildHardwareReport(false, nullptr),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HM>\n"
      "    <Param name=\"cpu_freq\" rep_name=\"CPU Frequency\" value=\"N/A\" bclk=\"N/A\" ratio=\"N/A\"/>\n"
      "</HM>\n");
}

}  // namespace
}  // namespace lw
