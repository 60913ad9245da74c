// The hardware report against a fake hardware-monitor class and a fake clock.
#include "commands/hardware_report.h"

#include <gtest/gtest.h>

#include "support/fake_dispatch.h"

namespace lw {
namespace {

using test::FakeHmData;
using test::FakeSensor;
using test::ScopedFakeDispatchFactory;

// Returns a reader that always succeeds, reporting the given ratio and frequency with a maximum
// ratio of 0. The report divides one by the other, so 3600 over 36 prints as bclk 100.0.
CpuClockReader Clock(float ratio, float frequency) {
  return [=](float* r, float* maxRatio, float* f) {
    *r = ratio;
    *maxRatio = 0;
    *f = frequency;
    return true;
  };
}

// Each search restarts one character past the last hit, so overlapping matches are each counted.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The factory, and the fake monitor installed in it, live only for this one report. A false acpi
// flag turns the clock row into N/A.
std::string Report(const std::vector<FakeSensor>& sensors, bool acpi, const CpuClockReader& clock) {
  ScopedFakeDispatchFactory factory;
  auto hm = FakeHmData::Make(sensors);
  hm.Install(factory);
  return BuildHardwareReport(acpi, clock);
}

// Of the four sensors only Motherboard yields no row. 1200 prints as 1.200 volts, 455 prints as a
// temperature of 45, and the clock row comes after the sensor rows.
TEST(HardwareReportTest, WorkedExampleBytes) {
  const std::string report =
      Report({{"CPU Core Voltage", 1200}, {"CPU", 455}, {"Motherboard", 380}, {"CPU fan", 1800}}, true,
             Clock(36, 3600));
  EXPECT_EQ(report,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<HM>\n"
            "    <Param name=\"volt\" rep_name=\"CPU Core Voltage\" value=\"1.200\"/>\n"
            "    <Param name=\"cpu_temp\" rep_name=\"CPU Temperature\" value=\"45\"/>\n"
            "    <Param name=\"fan_speed\" rep_name=\"CPU fan\" value=\"1800\"/>\n"
            "    <Param name=\"cpu_freq\" rep_name=\"CPU Frequency\" value=\"3600.000\" bclk=\"100.0\" "
            "ratio=\"36.0\"/>\n"
            "</HM>\n");
}

// Matching is case-sensitive. The voltage row also accepts a reordered name, but the fan row needs
// the exact name. Temperatures are cut, not rounded, so 456 gives 45, and a reading of -1 prints
// as is.
TEST(HardwareReportTest, NameRulesAndValues) {
  const struct {
    const char* name;
    int32_t current;
    const char* expected;  // the Param element, or nullptr for none
  } cases[] = {
      {"CPU Core Voltage", 1234, "<Param name=\"volt\" rep_name=\"CPU Core Voltage\" value=\"1.234\"/>"},
      {"Voltage of CPU Core", 900, "<Param name=\"volt\" rep_name=\"Voltage of CPU Core\" value=\"0.900\"/>"},
      {"CPU", 456, "<Param name=\"cpu_temp\" rep_name=\"CPU Temperature\" value=\"45\"/>"},
      {"CPU fan", 1520, "<Param name=\"fan_speed\" rep_name=\"CPU fan\" value=\"1520\"/>"},
      {"CPU fan", -1, "<Param name=\"fan_speed\" rep_name=\"CPU fan\" value=\"-1\"/>"},
      {"CPU fan 2", 1520, nullptr},
      {"cpu", 456, nullptr},
      {"CPU core voltage", 1200, nullptr},
      {"CPU Core", 1200, nullptr},
  };
  for (const auto& c : cases) {
    // Without acpi the report still holds the N/A clock row. A matching sensor therefore makes two
    // Param elements, and a rejected one leaves just that one.
    const std::string report = Report({{c.name, c.current}}, false, nullptr);
    const size_t params = Occurrences(report, "<Param");
    if (c.expected) {
      EXPECT_NE(report.find(c.expected), std::string::npos) << c.name << "\n" << report;
      EXPECT_EQ(params, 2u) << c.name;
    } else {
      EXPECT_EQ(params, 1u) << c.name << "\n" << report;
    }
  }
}

TEST(HardwareReportTest, ManySensorsKeepTheMonitorsOrder) {
  // Sensors are read in batches; a long list must come out whole and in order.
  std::vector<FakeSensor> sensors;
  std::string expected;
  // Every seventh index is a fan, 22 of the 150. Each reading equals its index, so the fan values
  // show any loss or reordering across batches.
  for (int32_t i = 0; i < 150; ++i) {
    const bool fan = i % 7 == 0;
    sensors.push_back({fan ? "CPU fan" : "Motherboard", i});
    if (fan) expected += "value=\"" + std::to_string(i) + "\"/>\n";
  }
  const std::string report = Report(sensors, false, nullptr);
  std::string got;
  for (size_t at = report.find("rep_name=\"CPU fan\" "); at != std::string::npos;
       at = report.find("rep_name=\"CPU fan\" ", at + 1)) {
    const size_t value = report.find("value=", at);
    got += report.substr(value, report.find('\n', value) + 1 - value);
  }
  EXPECT_EQ(got, expected);
}

// A false acpi flag hides even a good reading. In the last case, the float nearest 123456789 is
// 123456792, and only those nine digits are printed.
TEST(HardwareReportTest, ClockValues) {
  const char* na =
      "<Param name=\"cpu_freq\" rep_name=\"CPU Frequency\" value=\"N/A\" bclk=\"N/A\" ratio=\"N/A\"/>";
  EXPECT_NE(Report({}, true, Clock(34, 3400)).find("value=\"3400.000\" bclk=\"100.0\" ratio=\"34.0\""),
            std::string::npos);
  EXPECT_NE(Report({}, false, Clock(34, 3400)).find(na), std::string::npos);
  // No reading at all, and a ratio of 0 (no base clock to divide out).
  EXPECT_NE(Report({}, true, [](float*, float*, float*) { return false; }).find(na), std::string::npos);
  EXPECT_NE(Report({}, true, Clock(0, 800)).find("value=\"800.000\" bclk=\"N/A\" ratio=\"0.0\""),
            std::string::npos);
  // A frequency too long for its 10-character buffer is cut, not overrun.
  EXPECT_NE(Report({}, true, Clock(1, 123456789.0f)).find("value=\"123456792\""), std::string::npos);
}

TEST(HardwareReportTest, WithoutTheMonitorOnlyTheClock) {
  ScopedFakeDispatchFactory factory;
  // Creating the monitor object fails, so the report holds nothing but the clock row.
  factory.Fail("Ovam.acpiHmData", CO_E_SERVER_EXEC_FAILURE);
  const std::string report = BuildHardwareReport(true, Clock(36, 3600));
  EXPECT_EQ(report,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<HM>\n"
            "    <Param name=\"cpu_freq\" rep_name=\"CPU Frequency\" value=\"3600.000\" bclk=\"100.0\" "
            "ratio=\"36.0\"/>\n"
            "</HM>\n");
  // A monitor whose collection cannot be read is the same.
  auto hm = FakeHmData::Make({{"CPU", 400}});
  // This time the object exists, but reading its Sensors member fails with E_FAIL. The report must
  // still match the monitor-less one byte for byte.
  hm.root->FailMember("Sensors", E_FAIL);
  hm.Install(factory);
  EXPECT_EQ(BuildHardwareReport(true, Clock(36, 3600)), report);
}

}  // namespace
}  // namespace lw
