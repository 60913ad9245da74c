/*
 * Builds the hardware report: an HM document with one Param per recognised sensor, followed by a
 * cpu_freq Param. Sensors come from ForEachHmSensor and are matched by their name text; the clock
 * values come from a reader that is consulted only when the server's acpiAvailable flag is set.
 * Every number is formatted into a small fixed buffer before becoming an attribute.
 */
#include "commands/hardware_report.h"

#include <tinyxml2.h>

#include <cstdio>
#include <memory>

#include "commands/my_win_http_server.h"
#include "fan/fan_service_access.h"
#include "hardware/cpu_data.h"
#include "platform/dispatch.h"

namespace lw {
namespace {

// Every number goes through a 10-character buffer; a reading too long for it
// is cut rather than overflowing.
struct Number {
  // snprintf keeps the last byte for the terminating null, so at most 9 characters survive:
  // 123456.789 with "%4.3f" comes out as "123456.78".
  char text[10];
};

template <typename... Args>
Number Format(const char* format, Args... args) {
  Number n;
  std::snprintf(n.text, sizeof n.text, format, args...);
  return n;
}

// Sensor names are copied as plain text of at most 259 bytes.
std::string RepName(const std::string& name) { return name.size() > 259 ? name.substr(0, 259) : name; }

void AddParam(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* hm, const char* name,
              const std::string& repName, const char* value) {
  tinyxml2::XMLElement* param = document.NewElement("Param");
  param->SetAttribute("name", name);
  param->SetAttribute("rep_name", repName.c_str());
  param->SetAttribute("value", value);
  hm->InsertEndChild(param);
}

void AddSensorParam(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* hm, const Variant& current,
                    const Variant& name) {
  // A name that is not a BStr variant is treated as empty text and matches none of the cases
  // below, so that sensor adds nothing.
  const std::string& text = name.type == VarType::BStr ? name.str : std::string();
  const uint32_t value = current.Low32();
  if (text.find("CPU Core") != std::string::npos && text.find("Voltage") != std::string::npos) {
    // The reading is divided by 1000 and shown with three decimals, so 1250 becomes "1.250".
    const float volts = static_cast<float>(value) / 1000.0f;
    AddParam(document, hm, "volt", RepName(text), Format("%.3f", static_cast<double>(volts)).text);
  } else if (text == "CPU fan") {
    AddParam(document, hm, "fan_speed", RepName(text), Format("%d", static_cast<int32_t>(value)).text);
  } else if (text == "CPU") {
    // Integer division drops the last digit, so 452 becomes 45; this Param uses a fixed rep_name
    // instead of the sensor name.
    AddParam(document, hm, "cpu_temp", "CPU Temperature",
             Format("%d", static_cast<int32_t>(value / 10)).text);
  }
}

void AddSensorParams(tinyxml2::XMLDocument& document, tinyxml2::XMLElement* hm) {
  ForEachHmSensor(
      [&](const Variant& current, const Variant& name) { AddSensorParam(document, hm, current, name); });
}

}  // namespace

std::string BuildHardwareReport(bool acpiAvailable, const CpuClockReader& clock) {
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration());
  tinyxml2::XMLElement* hm = document.NewElement("HM");
  AddSensorParams(document, hm);

  tinyxml2::XMLElement* freq = document.NewElement("Param");
  freq->SetAttribute("name", "cpu_freq");
  freq->SetAttribute("rep_name", "CPU Frequency");
  float ratio = 0;
  float maxRatio = 0;
  float frequency = 0;
  // An empty reader, a reader returning false or a cleared acpiAvailable flag all give N/A for
  // value, bclk and ratio.
  if (acpiAvailable && clock && clock(&ratio, &maxRatio, &frequency)) {
    freq->SetAttribute("value", Format("%4.3f", static_cast<double>(frequency)).text);
    // A ratio of 0 has no base clock to show.
    const std::string bclk =
        ratio != 0.0f ? Format("%3.1f", static_cast<double>(frequency / ratio)).text : "N/A";
    freq->SetAttribute("bclk", bclk.c_str());
    freq->SetAttribute("ratio", Format("%3.1f", static_cast<double>(ratio)).text);
  } else {
    freq->SetAttribute("value", "N/A");
    freq->SetAttribute("bclk", "N/A");
    freq->SetAttribute("ratio", "N/A");
  }
  hm->InsertEndChild(freq);
  document.InsertEndChild(hm);

  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return std::string(printer.CStr(),
                     static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

std::string BuildHardwareReport(CMyWinHttpServer& server) {
  return BuildHardwareReport(server.acpiAvailable != 0, [](float* ratio, float* maxRatio, float* frequency) {
    return hw::QueryCpuClock(ratio, maxRatio, frequency);
  });
}

}  // namespace lw
