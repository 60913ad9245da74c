/*
 * Tests alert text formatting, change detection, push packing and the hardware-monitor tick.
 * Formatting and BuildAlertTexts are checked directly on SensorSnapshot values, with one
 * AlertState carried between calls. The fixture tests install a fake board whose data function
 * serves records from the global FakeBoard. The fixture also points Paths at a temporary folder,
 * captures notices, and resets the monitor, device store and alert state around each test.
 * RecordingPush stands in for the push client, so the tests can see which phone got which title
 * and content.
 */
#include "alerts/alert_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "alerts/push_client.h"
#include "commands/device_store.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

SensorRecord Sensor(const char* name, int32_t value, uint32_t alarm = 0) {
  SensorRecord r{};
  r.value = value;
  r.alarmFlag = alarm;
  // The field holds up to its full size without a terminator, as the library fills it.
  std::memcpy(r.name, name, std::min(std::strlen(name), sizeof r.name));
  return r;
}

TEST(AlertLineTest, Formats) {
  SensorRecord longName = Sensor("", 5);
  std::memset(longName.name, 'N', sizeof longName.name);  // no terminator in the field
  struct Case {
    std::string got, want;
  } cases[] = {
      {VoltageLine(Sensor("Vcore", 1250)), "Vcore : 1.250 v\r\n"},
      {VoltageLine(Sensor("V", static_cast<int32_t>(0xFFFFFFFFu))), "V : 4294967.295 v\r\n"},
      {TemperatureLine(Sensor("CPU", 455), 0), "CPU : 45.5 centigrade\r\n"},
      {TemperatureLine(Sensor("CPU", 455), 2), "CPU : 113.9 degree Fahrenheit\r\n"},
      {TemperatureLine(Sensor("CPU", -55), 0), "CPU : -5.5 centigrade\r\n"},
      {TemperatureLine(Sensor("CPU", -57), 2),
       "CPU : 21.8 degree Fahrenheit\r\n"},  // -513/5 = -102 (toward zero)
      {FanLine(Sensor("CPU Fan", 0)), "CPU Fan : 0 rpm\r\n"},
      {FanLine(Sensor("SYS Fan", 1432)), "SYS Fan : 1432 rpm\r\n"},
      {FanLine(longName), std::string(32, 'N') + " : 5 rpm\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BuildAlertTextsTest, OnlyChangesAreReported) {
  AlertState state;
  SensorSnapshot s;
  s.voltages = {Sensor("Vcore", 1250, 1), Sensor("V12", 12000, 0)};
  s.fans = {Sensor("CPU Fan", 0, 1)};
  AlertLines l = BuildAlertTexts(state, s, std::nullopt);
  // Only flag 1 counts as an alarm, so V12 with flag 0 adds no line; new alarms are listed with
  // voltages before fans.
  EXPECT_EQ(l.newAlarm, (std::vector<std::string>{"Vcore : 1.250 v\r\n", "CPU Fan : 0 rpm\r\n"}));
  EXPECT_TRUE(l.recovered.empty());

  s.voltages[0].value = 1260;
  // state remembers each sensor's alarm status, so a new value while still in alarm reports
  // nothing.
  EXPECT_TRUE(BuildAlertTexts(state, s, std::nullopt).empty());  // still in alarm

  s.voltages[0] = Sensor("Vcore", 1200, 2);  // any value but 1 is "not in alarm"
  l = BuildAlertTexts(state, s, std::nullopt);
  EXPECT_EQ(l.recovered, (std::vector<std::string>{"Vcore : 1.200 v\r\n"}));
  EXPECT_TRUE(l.newAlarm.empty());
  EXPECT_TRUE(BuildAlertTexts(state, s, std::nullopt).empty());
}

TEST(BuildAlertTextsTest, TemperaturesAtOrBelowAbsoluteZeroAreIgnoredAndUnitIsKept) {
  AlertState state;
  SensorSnapshot s;
  // -2730 tenths is -273.0 and is treated as no reading; -2729, just above it, is reported.
  s.temperatures = {Sensor("T0", -2730, 1), Sensor("T1", -2729, 1), Sensor("T2", 455, 1)};
  AlertLines l = BuildAlertTexts(state, s, std::nullopt);
  EXPECT_EQ(l.newAlarm, (std::vector<std::string>{"T1 : -272.9 centigrade\r\n", "T2 : 45.5 centigrade\r\n"}));
  // T0 had no state change: when it reads a real value in alarm it is new.
  s.temperatures[0].value = 300;
  s.temperatures[2].alarmFlag = 0;
  // Unit 2 selects Fahrenheit: 300 tenths, 30.0 centigrade, becomes 86.0, and T2 dropping to flag
  // 0 is a recovery.
  l = BuildAlertTexts(state, s, 2u);
  EXPECT_EQ(l.newAlarm, (std::vector<std::string>{"T0 : 86.0 degree Fahrenheit\r\n"}));
  EXPECT_EQ(l.recovered, (std::vector<std::string>{"T2 : 113.9 degree Fahrenheit\r\n"}));
  // An unreadable setting keeps Fahrenheit.
  s.temperatures[0].alarmFlag = 0;
  EXPECT_EQ(BuildAlertTexts(state, s, std::nullopt).recovered,
            (std::vector<std::string>{"T0 : 86.0 degree Fahrenheit\r\n"}));
}

TEST(BuildAlertTextsTest, SensorsBeyondTheTwentiethAreWatched) {
  AlertState state;
  SensorSnapshot s;
  // Fan i reads 100*i rpm, so F24 shows 2400.
  for (int i = 0; i < 25; ++i) s.fans.push_back(Sensor(("F" + std::to_string(i)).c_str(), 100 * i));
  EXPECT_TRUE(BuildAlertTexts(state, s, std::nullopt).empty());
  s.fans[24].alarmFlag = 1;
  EXPECT_EQ(BuildAlertTexts(state, s, std::nullopt).newAlarm,
            (std::vector<std::string>{"F24 : 2400 rpm\r\n"}));
  s.fans[24].alarmFlag = 0;
  EXPECT_EQ(BuildAlertTexts(state, s, std::nullopt).recovered,
            (std::vector<std::string>{"F24 : 2400 rpm\r\n"}));
}

TEST(PackAlertPushesTest, WholeLinesSplitAcrossPushes) {
  AlertLines lines;
  for (int i = 0; i < 30; ++i)
    lines.newAlarm.push_back("Sensor number " + std::to_string(i) + " : 1.250 v\r\n");
  lines.recovered = {"Vcore : 1.200 v\r\n"};
  // Recovered lines go into the first push's title; new-alarm lines fill the content, split only
  // at whole lines and never beyond kAlertTextCapacity.
  std::vector<AlertPush> pushes = PackAlertPushes(lines);
  ASSERT_GT(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].title, "Vcore : 1.200 v\r\n");
  std::string all;
  for (size_t i = 0; i < pushes.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(pushes[i].title, "");
    }
    EXPECT_LE(pushes[i].content.size(), kAlertTextCapacity);
    ASSERT_GE(pushes[i].content.size(), 2u);
    EXPECT_EQ(pushes[i].content.substr(pushes[i].content.size() - 2), "\r\n");
    all += pushes[i].content;
  }
  std::string want;
  for (const auto& l : lines.newAlarm) want += l;
  EXPECT_EQ(all, want);

  // Exactly full fits in one; a recovered-only tick has an empty content.
  AlertLines exact{{std::string(257, 'x') + "\r\n"}, {}};
  pushes = PackAlertPushes(exact);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].content, "");
  // No lines at all produce no pushes.
  EXPECT_TRUE(PackAlertPushes(AlertLines{}).empty());
}

// A hardware-monitor library in the test process.
struct FakeBoard {
  std::mutex mutex;
  // Indexed by kind minus 2; in these tests kinds 2, 3 and 4 hold voltages, temperatures and fans,
  // and SetBoard uses the same offset.
  std::vector<SensorRecord> kinds[3];
  int getDataCalls = 0;
} board;

int32_t FakeGetData(uint32_t kind, SensorRecord* buffer) {
  std::lock_guard<std::mutex> lock(board.mutex);
  if (kind < 2 || kind > 4) return 0;
  auto& v = board.kinds[kind - 2];
  // A null buffer is a count query and is not counted in getDataCalls; only fill calls are.
  if (!buffer) return static_cast<int32_t>(v.size());
  ++board.getDataCalls;
  // The caller's buffer must hold at least the count returned by its earlier query.
  std::copy(v.begin(), v.end(), buffer);
  return static_cast<int32_t>(v.size());
}
int32_t FakeSetData(uint32_t, const SensorRecord*) { return 0; }
int32_t FakeSetDefault(uint32_t) { return 0; }

class RecordingPush : public PushSender {
 public:
  struct Sent {
    std::string id, title, content;
  };
  // Every call is kept in order, so tests can check recipients and texts.
  void SendPush(const std::string& id, const std::string& title, const std::string& content) override {
    sent.push_back({id, title, content});
  }
  std::vector<Sent> sent;
};

class HardwareMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Paths::Current();
    Paths::SetCurrent(Paths::WithStateDir(dir_.path(), dir_.path()));
    SetNoticeSink([this](const Notice& n) { notices_.push_back(n); });
    // The global monitor, device store and alert state are released first, so nothing left by an
    // earlier test can leak in.
    ReleaseHardwareMonitor();
    DeviceStore::Release();
    ResetAlertState();
    // board is shared by all tests and read by FakeGetData under its mutex, so it is reset under
    // the same lock.
    std::lock_guard<std::mutex> lock(board.mutex);
    for (auto& k : board.kinds) k.clear();
    board.getDataCalls = 0;
  }
  void TearDown() override {
    ReleaseHardwareMonitor();
    DeviceStore::Release();
    ResetAlertState();
    SetNoticeSink(nullptr);
    Paths::SetCurrent(saved_);
  }
  void SetBoard(int kind, std::vector<SensorRecord> v) {
    std::lock_guard<std::mutex> lock(board.mutex);
    board.kinds[kind - 2] = std::move(v);
  }

  TempDir dir_;
  Paths saved_;
  std::vector<Notice> notices_;
};

TEST_F(HardwareMonitorTest, MissingLibraryOrExportsAreReportedOnceAndLeaveNoTables) {
  LoadHardwareMonitor(dir_.path());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].caption, "");
  EXPECT_EQ(notices_[0].text, "Failed to LoadLibraryW OvamLib.dll.");
  EXPECT_FALSE(HardwareMonitorTablesBuilt());

  // A loadable library without the three exports.
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", dir_.path() / "OvamLib.so");
  LoadHardwareMonitor(dir_.path());
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].text, "Failed to GetProcAddress OvamLib.dll.");
  EXPECT_FALSE(HardwareMonitorTablesBuilt());
  // Refreshing, and releasing twice, with no tables must not crash, and reading then gives an
  // empty list.
  RefreshSensors();
  ReleaseHardwareMonitor();
  ReleaseHardwareMonitor();
  EXPECT_TRUE(SensorRecords(kSensorFan).empty());
}

TEST_F(HardwareMonitorTest, TablesAreSizedOnceAndRefilled) {
  SetBoard(2, {Sensor("Vcore", 1250)});
  SetBoard(4, {Sensor("F1", 900), Sensor("F2", 1000)});
  InstallHardwareMonitor({FakeGetData, FakeSetData, FakeSetDefault});
  EXPECT_TRUE(notices_.empty());
  ASSERT_TRUE(HardwareMonitorTablesBuilt());
  EXPECT_EQ(board.getDataCalls, 2);  // the kind without sensors is not asked to fill
  EXPECT_TRUE(SensorRecords(kSensorTemperature).empty());
  ASSERT_EQ(SensorRecords(kSensorFan).size(), 2u);
  EXPECT_EQ(SensorRecords(kSensorFan)[1].value, 1000);

  SetBoard(4, {Sensor("F1", 950), Sensor("F2", 1100)});
  // The refresh rereads values into the tables built at install time.
  RefreshSensors();
  EXPECT_EQ(SensorRecords(kSensorFan)[0].value, 950);
  ReleaseHardwareMonitor();
  EXPECT_FALSE(HardwareMonitorTablesBuilt());
  RefreshSensors();
  EXPECT_TRUE(SensorRecords(kSensorVoltage).empty());
}

TEST_F(HardwareMonitorTest, TickPushesEachChangeOnceToEveryPhone) {
  SetBoard(2, {Sensor("Vcore", 1250)});
  SetBoard(3, {Sensor("CPU", 455)});
  InstallHardwareMonitor({FakeGetData, FakeSetData, FakeSetDefault});
  RecordingPush push;

  // A change seen while no phone is registered is not reported later.
  SetBoard(3, {Sensor("CPU", 455, 1)});
  AlertTick(&push);
  EXPECT_TRUE(push.sent.empty());

  DeviceStore::Instance()->AddDevice("phone-b", "phone", "android");
  DeviceStore::Instance()->AddDevice("phone-a", "phone", "ios");
  AlertTick(&push);
  EXPECT_TRUE(push.sent.empty());  // nothing changed

  SetBoard(2, {Sensor("Vcore", 1250, 1)});
  AlertTick(&push);
  // One change and two phones give two sends, ordered by id: phone-a comes first although phone-b
  // was added first.
  ASSERT_EQ(push.sent.size(), 2u);
  EXPECT_EQ(push.sent[0].id, "phone-a");
  EXPECT_EQ(push.sent[1].id, "phone-b");
  for (const auto& s : push.sent) {
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.content, "Vcore : 1.250 v\r\n");
  }
  // Nothing changed, so nothing new is sent.
  AlertTick(&push);
  EXPECT_EQ(push.sent.size(), 2u);

  SetBoard(2, {Sensor("Vcore", 1200)});
  SetBoard(3, {Sensor("CPU", 455)});
  AlertTick(&push);
  ASSERT_EQ(push.sent.size(), 4u);
  // Both recoveries go into the title of one push per phone, voltage before temperature, with
  // empty content; sent[3] is the second phone's copy.
  EXPECT_EQ(push.sent[3].title, "Vcore : 1.200 v\r\nCPU : 45.5 centigrade\r\n");
  EXPECT_EQ(push.sent[3].content, "");
}

TEST_F(HardwareMonitorTest, TickReadsTheTempUnitSetting) {
  SetBoard(3, {Sensor("CPU", 455, 1)});
  InstallHardwareMonitor({FakeGetData, FakeSetData, FakeSetDefault});
  DeviceStore::Instance()->AddDevice("p", "phone", "android");
  Settings::Instance().Set(kTempUnitKey, "2");
  RecordingPush push;
  AlertTick(&push);
  // The setting is cleared before the assertions, so a failure cannot leave Fahrenheit set for
  // later tests.
  Settings::Instance().Set(kTempUnitKey, "");
  ASSERT_EQ(push.sent.size(), 1u);
  EXPECT_EQ(push.sent[0].content, "CPU : 113.9 degree Fahrenheit\r\n");
}

}  // namespace
}  // namespace lw
