/*
 * Implements the fan report and the set-commands. Run copies the request's document into the
 * command object; Execute parses it, applies each fan element through the fan manager, then
 * refreshes the manager and rebuilds the full fan report as the answer. Numeric attributes are
 * read with ReadUnsignedAttribute and, for the time and step settings, turned back into signed
 * values.
 */
#include "commands/fan_commands.h"

#include <tinyxml2.h>

#include <cctype>
#include <cstdlib>
#include <functional>

#include "fan/fan_manager.h"
#include "fan/fan_profiles.h"
#include "fan/fan_service_access.h"

namespace lw {
namespace {

// Fan names in the report are cut to their first 10 bytes; profile names passed to ApplyProfile
// are cut to 50.
constexpr size_t kReportNameBytes = 10;
constexpr size_t kProfileNameBytes = 50;

using FanElementAction =
    std::function<void(FanManager& manager, const tinyxml2::XMLElement& element, const std::string& name)>;

uint32_t Attribute(const tinyxml2::XMLElement& element, const char* name) {
  return ReadUnsignedAttribute(element.Attribute(name));
}

// Runs action for the first FanInfo of HM > FanGroup and every element that
// follows it inside FanGroup, whatever its name; then refreshes and reports.
std::string RunForFanElements(const std::string& input, const FanElementAction& action) {
  tinyxml2::XMLDocument document;
  // The parse result is not checked: a document that fails to parse has no HM element, so no fan
  // is changed but the refreshed report is still returned.
  document.Parse(input.c_str(), input.size());
  const tinyxml2::XMLElement* hm = document.FirstChildElement("HM");
  const tinyxml2::XMLElement* group = hm ? hm->FirstChildElement("FanGroup") : nullptr;
  const tinyxml2::XMLElement* element = group ? group->FirstChildElement("FanInfo") : nullptr;
  for (; element; element = element->NextSiblingElement()) {
    const char* name = element->Attribute("name");
    // A missing name attribute is passed as an empty string; the manager is looked up again for
    // each element.
    action(FanManager::Instance(), *element, name ? name : "");
  }
  FanManager::Instance().Refresh();
  return BuildFanReport();
}

}  // namespace

uint32_t ReadUnsignedAttribute(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // A sign must be followed by a digit, so "-", "+x" and "abc" give 0, while "12x" gives 12.
  const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return 0;
  // strtoul handles the sign itself: "-1" yields the largest unsigned long, which becomes
  // 4294967295 after the cast.
  return static_cast<uint32_t>(std::strtoul(p, nullptr, 10));
}

std::string BuildFanReport() {
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration());
  tinyxml2::XMLElement* hm = document.NewElement("HM");
  tinyxml2::XMLElement* group = document.NewElement("FanGroup");
  for (const FanInfo& fan : FanManager::Instance().Snapshot()) {
    tinyxml2::XMLElement* info = document.NewElement("FanInfo");
    info->SetAttribute("name", fan.name.substr(0, kReportNameBytes).c_str());
    // Any nonzero isEnabled is written as the text true.
    info->SetAttribute("isEnabled", fan.isEnabled != 0 ? "true" : "false");
    info->SetAttribute("minRpm", fan.minRpm);
    info->SetAttribute("maxRpm", fan.maxRpm);
    info->SetAttribute("currentRpm", fan.currentRpm);
    info->SetAttribute("stopDelayTime", fan.stopDelayTime);
    info->SetAttribute("sensitivityUpTime", fan.sensitivityUpTime);
    info->SetAttribute("sensitivityDownTime", fan.sensitivityDownTime);
    info->SetAttribute("stepUpUnit", fan.stepUpUnit);
    info->SetAttribute("stepDownUnit", fan.stepDownUnit);
    group->InsertEndChild(info);
  }
  hm->InsertEndChild(group);
  document.InsertEndChild(hm);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return std::string(printer.CStr(),
                     static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

void SetCommandSeriesBase::Run(const std::string& postData, std::string& answerOut) {
  // The argument document is stored in the object before Execute runs, since Execute reads it from
  // input rather than from a parameter.
  input = postData;
  Execute();
  answerOut = answer;
}

void SetFanRpmCommand::Execute() {
  answer = RunForFanElements(input,
                             [](FanManager& manager, const tinyxml2::XMLElement& e, const std::string& name) {
                               manager.SetFanRpm(Attribute(e, "setValue"), name);
                             });
}

void SetFanStopDelayTimeCommand::Execute() {
  answer = RunForFanElements(
      input, [](FanManager& manager, const tinyxml2::XMLElement& e, const std::string& name) {
        // The unsigned reading is cast back to signed, so "-5" arrives as 4294967291 and is passed
        // on as -5.
        manager.SetFanStopDelayTime(static_cast<int32_t>(Attribute(e, "stopDelayTime")), name);
      });
}

void SetFanSensitivityTimeCommand::Execute() {
  answer = RunForFanElements(
      input, [](FanManager& manager, const tinyxml2::XMLElement& e, const std::string& name) {
        manager.SetFanSensitivityTime(static_cast<int32_t>(Attribute(e, "sensitivityUpTime")),
                                      static_cast<int32_t>(Attribute(e, "sensitivityDownTime")), name);
      });
}

void SetFanStepUnitCommand::Execute() {
  answer = RunForFanElements(
      input, [](FanManager& manager, const tinyxml2::XMLElement& e, const std::string& name) {
        manager.SetFanStepUnit(static_cast<int32_t>(Attribute(e, "stepUpUnit")),
                               static_cast<int32_t>(Attribute(e, "stepDownUnit")), name);
      });
}

void SetFanProfileCommand::Execute() {
  tinyxml2::XMLDocument document;
  document.Parse(input.c_str(), input.size());
  const tinyxml2::XMLElement* hm = document.FirstChildElement("HM");
  const tinyxml2::XMLElement* profile = hm ? hm->FirstChildElement("FanProfile") : nullptr;
  const char* name = profile ? profile->Attribute("name") : nullptr;
  // The manager is obtained and the fan service prepared before the profile is applied, in the
  // same order the calibration commands use.
  FanManager::Instance();
  PrepareFanService();
  // Without a profile name there is nothing to apply; the phone still gets
  // the fresh report.
  if (name) ApplyProfile(std::string(name).substr(0, kProfileNameBytes));
  FanManager::Instance().Refresh();
  answer = BuildFanReport();
}

}  // namespace lw
