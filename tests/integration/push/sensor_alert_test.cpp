// The hardware-monitor library against the simulated board, and alert ticks
// delivering to a real push-sink.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "alerts/alert_monitor.h"
#include "alerts/push_client.h"
#include "commands/device_store.h"
#include "hardware/hardware_monitor.h"
#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "support/private_bus.h"
#include "support/push_sink_process.h"
#include "support/temp_dir.h"

namespace lw {
namespace {

class SensorAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private bus is exported before the board starts, so the board and the library in this
    // process share it.
    ASSERT_TRUE(bus_.ok());
    bus_.Export();
    ASSERT_TRUE(board_.Start());
    ASSERT_TRUE(sink_.Start());
    saved_ = Paths::Current();
    // The previous Paths are kept in saved_ for TearDown.
    Paths::SetCurrent(Paths::WithStateDir(LW_BIN_DIR, dir_.path()));
    // Notices raised during a test are collected in notices_, so a test can demand that none came.
    SetNoticeSink([this](const Notice& n) { notices_.push_back(n); });
    // Released and reset in both SetUp and TearDown, so each test starts without a monitor, alert
    // state or device list left by another.
    ReleaseHardwareMonitor();
    ResetAlertState();
    DeviceStore::Release();
  }
  void TearDown() override {
    ReleaseHardwareMonitor();
    ResetAlertState();
    DeviceStore::Release();
    // One test switches the unit to "2"; clearing it keeps later tests on the default unit.
    Settings::Instance().Set(kTempUnitKey, "");
    SetNoticeSink(nullptr);
    Paths::SetCurrent(saved_);
  }
  // A push client aimed at the sink on loopback.
  CWinHttpClient Client() {
    PushClientOptions o;
    o.host = "127.0.0.1";
    o.port = sink_.port();
    return CWinHttpClient(o);
  }

  test::PrivateBus bus_;
  test::BoardServiceProcess board_{bus_};
  test::PushSinkProcess sink_;
  TempDir dir_;
  Paths saved_;
  std::vector<Notice> notices_;
};

TEST_F(SensorAlertTest, LibraryReadsEverySensorOfTheBoard) {
  LoadHardwareMonitor(LW_BIN_DIR);
  EXPECT_TRUE(notices_.empty());
  ASSERT_TRUE(HardwareMonitorTablesBuilt());
  // For sensor kinds 2, 3 and 4 the library's records must match the board's own in count, order,
  // name and value; element 2 of the board's tuple is the name and element 0 the value.
  for (uint32_t kind : {2u, 3u, 4u}) {
    std::vector<SensorRecord> ours = SensorRecords(static_cast<SensorKind>(kind));
    std::vector<test::SensorRecord> theirs = board_.Records(kind);
    ASSERT_EQ(ours.size(), theirs.size()) << kind;
    ASSERT_FALSE(ours.empty());
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(SensorName(ours[i]), std::get<2>(theirs[i]));
      EXPECT_EQ(ours[i].value, std::get<0>(theirs[i]));
    }
  }
  // 950 is in tenths of a degree, as the pushed "95.0" below shows; after RefreshSensors the
  // forced value appears with its alarm flag set.
  ASSERT_TRUE(board_.Force("CPU", 950));
  RefreshSensors();
  auto temps = SensorRecords(kSensorTemperature);
  auto cpu =
      std::find_if(temps.begin(), temps.end(), [](const SensorRecord& r) { return SensorName(r) == "CPU"; });
  ASSERT_NE(cpu, temps.end());
  EXPECT_EQ(cpu->value, 950);
  EXPECT_EQ(cpu->alarmFlag, 1u);
}

TEST_F(SensorAlertTest, SetDataAndSetDefaultDriveTheBoard) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so the functions are reached
  // only through dlsym.
  void* lib = dlopen((std::string(LW_BIN_DIR) + "/OvamLib.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto get = reinterpret_cast<HmGetDataFn>(dlsym(lib, "HM_GetData"));
  auto set = reinterpret_cast<HmSetDataFn>(dlsym(lib, "HM_SetData"));
  auto reset = reinterpret_cast<HmSetDefaultFn>(dlsym(lib, "HM_SetDefault"));
  ASSERT_TRUE(get && set && reset);
  // A null buffer makes get return only the record count, which sizes the vector before the second
  // call fills it.
  int32_t n = get(kSensorFan, nullptr);
  ASSERT_GT(n, 0);
  std::vector<SensorRecord> fans(static_cast<size_t>(n));
  get(kSensorFan, fans.data());
  fans[0].value = 0;  // below the fan's low limit
  // set returns the number of records it took, here all n.
  EXPECT_EQ(set(kSensorFan, fans.data()), n);
  std::vector<SensorRecord> again(static_cast<size_t>(n));
  get(kSensorFan, again.data());
  EXPECT_EQ(again[0].value, 0);
  EXPECT_EQ(again[0].alarmFlag, 1u);
  // After HM_SetDefault the first fan is no longer in alarm.
  EXPECT_EQ(reset(kSensorFan), n);
  get(kSensorFan, again.data());
  EXPECT_NE(again[0].alarmFlag, 1u);
  dlclose(lib);
}

TEST_F(SensorAlertTest, AlarmEnteringAndLeavingReachEveryPhoneOnce) {
  LoadHardwareMonitor(LW_BIN_DIR);
  CWinHttpClient client = Client();
  // This tick runs before any phone is registered, so alarms the board already has are absorbed
  // without a push.
  AlertTick(&client);  // whatever the settled board starts with
  ASSERT_EQ(DeviceStore::Instance()->AddDevice("phone-1", "phone", "android"), AddDeviceResult::kAdded);
  ASSERT_EQ(DeviceStore::Instance()->AddDevice("phone-2", "phone", "ios"), AddDeviceResult::kAdded);
  AlertTick(&client);
  const size_t base = sink_.Pushes().size();
  // Nothing changed since the previous tick, so no push goes out.
  EXPECT_EQ(base, 0u);

  ASSERT_TRUE(board_.Force("CPU", 950));
  AlertTick(&client);
  // One push per registered phone, each naming only its own id, in registration order.
  ASSERT_TRUE(sink_.WaitForPushes(2, 5000));
  auto pushes = sink_.Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pushes[i].path, "/Gravelhorn/PagePushGravelhorn.aspx");
    EXPECT_EQ(pushes[i].contentType, "application/json");
    EXPECT_EQ(pushes[i].deviceIds, std::vector<std::string>{"phone-" + std::to_string(i + 1)});
    EXPECT_EQ(pushes[i].title, "");
    // Entering alarm puts the text in content with an empty title; leaving puts it in title with
    // empty content.
    EXPECT_EQ(pushes[i].content, "CPU : 95.0 centigrade\r\n");
  }
  AlertTick(&client);  // still in alarm: nothing new
  EXPECT_EQ(sink_.Pushes().size(), 2u);

  ASSERT_TRUE(board_.Release("CPU"));
  AlertTick(&client);
  ASSERT_TRUE(sink_.WaitForPushes(4, 5000));
  pushes = sink_.Pushes();
  EXPECT_EQ(pushes[3].title.rfind("CPU : ", 0), 0u) << pushes[3].title;
  EXPECT_NE(pushes[3].title.find(" centigrade\r\n"), std::string::npos);
  EXPECT_EQ(pushes[3].content, "");

  Settings::Instance().Set(kTempUnitKey, "2");
  ASSERT_TRUE(board_.Force("CPU", 950));
  AlertTick(&client);
  ASSERT_TRUE(sink_.WaitForPushes(6, 5000));
  // With unit "2" the same 95.0 degrees go out as 95 × 9/5 + 32 = 203.0 Fahrenheit.
  EXPECT_EQ(sink_.Pushes()[5].content, "CPU : 203.0 degree Fahrenheit\r\n");
}

}  // namespace
}  // namespace lw
