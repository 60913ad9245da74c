/*
 * Tests the fan command layer against FanTestEnv. BuildFanReport must produce exact XML, and each
 * set command parses postData, applies it to the fans, and answers with a freshly built report.
 * Further tests pin down how ReadUnsignedAttribute reads numbers, how broken documents are
 * handled, the profile command's built-in curves and name cutting, and the calibration progress
 * document.
 */
#include "commands/fan_commands.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "commands/calibration_commands.h"
#include "fan/fan_profiles.h"
#include "support/fan_test_env.h"

namespace lw::test {
namespace {

using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// A new command object is used for each run, so no state carries over between commands.
template <typename Command>
std::string RunCommand(const std::string& postData) {
  std::string answer;
  Command().Run(postData, answer);
  return answer;
}

std::string RpmRequest(const std::string& fanElements) {
  return "<?xml version=\"1.0\"?><HM><FanGroup>" + fanElements + "</FanGroup></HM>";
}

TEST(FanReport, TwoFansOneCalibratedExactBytes) {
  // stepUnit 0x12 splits into stepUpUnit 1 from the high nibble and stepDownUnit 2 from the low
  // nibble. t1DelayTime 5 is reported as stopDelayTime. Fan 1 has no calibration, so it reports
  // false and -1 everywhere despite its sensor reading of 700.
  FanTestEnv env({.fans = 2, .stepUnit = 0x12, .stepUpTime = 3, .stepDownTime = 4, .t1DelayTime = 5},
                 {{"CPU fan", 1480}, {"Chassis fan 1", 700}});
  env.WriteCalibration({{0, LinearTable(600, 2000)}});
  EXPECT_EQ(
      BuildFanReport(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<HM>\n"
      "    <FanGroup>\n"
      "        <FanInfo name=\"0\" isEnabled=\"true\" minRpm=\"600\" maxRpm=\"2000\" currentRpm=\"1480\" "
      "stopDelayTime=\"5\" sensitivityUpTime=\"3\" sensitivityDownTime=\"4\" stepUpUnit=\"1\" "
      "stepDownUnit=\"2\"/>\n"
      "        <FanInfo name=\"1\" isEnabled=\"false\" minRpm=\"-1\" maxRpm=\"-1\" currentRpm=\"-1\" "
      "stopDelayTime=\"-1\" sensitivityUpTime=\"-1\" sensitivityDownTime=\"-1\" stepUpUnit=\"-1\" "
      "stepDownUnit=\"-1\"/>\n"
      "    </FanGroup>\n"
      "</HM>\n");
}

TEST(FanReport, NoFansGiveAnEmptyGroup) {
  FanTestEnv env({.fans = 0});
  // With zero fans the group is written as a self-closing FanGroup.
  EXPECT_EQ(BuildFanReport(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HM>\n    <FanGroup/>\n</HM>\n");
}

TEST(FanSetCommands, RpmForEveryFanElementThenOneFreshReport) {
  FanTestEnv env({.fans = 3});
  env.WriteCalibration(
      {{0, LinearTable(600, 2000)}, {1, LinearTable(600, 2000)}, {2, LinearTable(600, 2000)}});
  // The manager is created before the log is cleared, so its startup calls are not counted.
  FanManager::Instance();
  env.service.log->Clear();
  // The element of another name between two FanInfo elements is a fan element too;
  // the one without setValue gets the lowest speed.
  const std::string answer = RunCommand<SetFanRpmCommand>(
      RpmRequest("<FanInfo name=\"0\" setValue=\"5000\"/><Other name=\"1\" setValue=\"1000\"/>"
                 "<FanInfo name=\"2\"/><FanInfo name=\"7\" setValue=\"900\"/>"));
  // The first point of each curve shows the target. Fan 0 asked for 5000, fan 1 for 1000, and fan
  // 2, with no setValue, falls back to the lowest speed.
  EXPECT_EQ(env.Curve(0)[0], (std::pair<uint32_t, uint32_t>{255, 40}));
  EXPECT_EQ(env.Curve(1)[0], (std::pair<uint32_t, uint32_t>{255, 20}));
  EXPECT_EQ(env.Curve(2)[0], (std::pair<uint32_t, uint32_t>{255, 12}));
  std::vector<std::string> order;
  for (const auto& call : env.service.log->Find("", DispatchKind::Method, "SaveUserProfile"))
    order.push_back(call.object);
  // Profiles are saved in the order their elements appear.
  EXPECT_EQ(order, (std::vector<std::string>{"profiles0", "profiles1", "profiles2"}));
  // The answer is the report after a refresh: current speeds are read again, not the targets.
  EXPECT_EQ(answer, BuildFanReport());
  // currentRpm is 1500, a fresh reading, and not the requested 5000.
  EXPECT_NE(answer.find("name=\"0\" isEnabled=\"true\" minRpm=\"600\" maxRpm=\"2000\" currentRpm=\"1500\""),
            std::string::npos);
}

TEST(FanSetCommands, StepCommandsReadTheirAttributes) {
  FanTestEnv env({.fans = 1});
  env.WriteCalibration({{0, LinearTable(600, 2000)}});
  // A leading blank in " 25" is skipped, and "8x" below is read as 8.
  RunCommand<SetFanStopDelayTimeCommand>(RpmRequest("<FanInfo name=\"0\" stopDelayTime=\" 25\"/>"));
  RunCommand<SetFanSensitivityTimeCommand>(
      RpmRequest("<FanInfo name=\"0\" sensitivityUpTime=\"6\" sensitivityDownTime=\"8x\"/>"));
  const std::string answer = RunCommand<SetFanStepUnitCommand>(
      RpmRequest("<FanInfo name=\"0\" stepUpUnit=\"7\" stepDownUnit=\"7\"/>"));
  EXPECT_EQ(env.ControlValue(0, "T1DelayTime"), 25u);
  EXPECT_EQ(env.ControlValue(0, "StepUpTime"), 6u);
  EXPECT_EQ(env.ControlValue(0, "StepDownTime"), 8u);
  // Up and down units of 7 are packed into one byte as 0x77, high nibble up and low nibble down.
  EXPECT_EQ(env.ControlValue(0, "StepUnit"), 0x77u);
  EXPECT_NE(
      answer.find("stopDelayTime=\"25\" sensitivityUpTime=\"6\" sensitivityDownTime=\"8\" stepUpUnit=\"7\" "
                  "stepDownUnit=\"7\""),
      std::string::npos);
}

TEST(FanSetCommands, UnsignedAttributeScan) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // Leading blanks and tabs are skipped and a '+' sign is accepted. "-1" wraps to 0xFFFFFFFF,
  // trailing text is ignored, and 4294967297 (2^32 + 1) wraps to 1. Text without digits and "- 5"
  // give 0.
  const Case cases[] = {{"1234", 1234}, {"  77", 77}, {"-1", 0xFFFFFFFFu}, {"12abc", 12}, {"abc", 0},
                        {"", 0},        {"+5", 5},    {"4294967297", 1},   {"- 5", 0},    {"\t9", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadUnsignedAttribute(c.text), c.value);
  }
  EXPECT_EQ(ReadUnsignedAttribute(nullptr), 0u);
}

TEST(FanSetCommands, BrokenArgumentDocumentsChangeNothingAndAnswerTheReport) {
  FanTestEnv env({.fans = 2});
  env.WriteCalibration({{0, LinearTable(600, 2000)}});
  FanManager::Instance();
  // The documents are empty, not XML, cut short, under the wrong root, with an Other element but
  // no FanInfo in the group, and with a FanInfo lacking a name. Together with the earlier test,
  // this shows an Other element counts only alongside FanInfo elements.
  const char* documents[] = {
      "",
      "not xml",
      "<HM><FanGroup><FanInfo name=\"0\" setValue=\"900\"",  // cut short
      "<?xml version=\"1.0\"?><Other><FanGroup><FanInfo name=\"0\" setValue=\"900\"/></FanGroup></Other>",
      "<?xml version=\"1.0\"?><HM><FanGroup><Other name=\"0\" setValue=\"900\"/></FanGroup></HM>",
      "<?xml version=\"1.0\"?><HM><FanGroup><FanInfo setValue=\"900\"/></FanGroup></HM>",
  };
  for (const char* doc : documents) {
    SCOPED_TRACE(doc);
    env.service.log->Clear();
    const std::string answer = RunCommand<SetFanRpmCommand>(doc);
    EXPECT_EQ(env.service.log->Count("", DispatchKind::Method, "ApplyFanCurve"), 0u);
    // Even with nothing applied, the answer is still a full, parseable report.
    EXPECT_EQ(answer, BuildFanReport());
    tinyxml2::XMLDocument parsed;
    ASSERT_EQ(parsed.Parse(answer.c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_NE(parsed.FirstChildElement("HM")->FirstChildElement("FanGroup"), nullptr);
  }
  // Profile documents without a name apply no curve and still answer with the report.
  for (const char* doc : {"", "<HM/>", "<HM><FanProfile/></HM>"}) {
    SCOPED_TRACE(doc);
    env.service.log->Clear();
    EXPECT_EQ(RunCommand<SetFanProfileCommand>(doc), BuildFanReport());
    EXPECT_EQ(env.service.log->Count("", DispatchKind::Method, "ApplyFanCurve"), 0u);
  }
}

TEST(FanSetCommands, ProfileCommandAppliesBuiltInCurvesWithoutFiles) {
  FanTestEnv env({.fans = 2});
  // No profile files exist, so the curves come from the built-in profiles.
  const std::string answer = RunCommand<SetFanProfileCommand>(
      "<?xml version=\"1.0\"?><HM><FanProfile name=\"Silent (QORV)\"/></HM>");
  EXPECT_EQ(env.Curve(1), (Points{{0, 153}, {50, 153}, {70, 204}, {75, 255}}));
  EXPECT_EQ(answer, BuildFanReport());
  RunCommand<SetFanProfileCommand>("<HM><FanProfile name=\"Full Speed (QORV)\"/></HM>");
  EXPECT_EQ(env.Curve(0), (Points{{0, 255}, {5, 255}, {10, 255}, {15, 255}}));
  // Names are cut at 50 bytes before they are looked up.
  const std::string longName(60, 'a');
  // The profile file is saved under the 50-byte cut of the 60-byte name, so finding it proves the
  // cut. Fan 0's curve then starts at point (1, 2).
  env.WriteProfile(std::string(50, 'a'),
                   "<?xml version=\"1.0\"?><p><fan key=\"0\"><curvedata>"
                   "<point key=\"0\"><x>1</x><y>2</y></point></curvedata></fan>"
                   "<fan key=\"1\"><curvedata/></fan></p>");
  RunCommand<SetFanProfileCommand>("<HM><FanProfile name=\"" + longName + "\"/></HM>");
  EXPECT_EQ(env.Curve(0)[0], (std::pair<uint32_t, uint32_t>{1, 2}));
}

TEST(CalibrationCommands, ProgressDocumentOnAFreshStart) {
  FanTestEnv env({.fans = 1});
  // Progress starts at 0, then mirrors the last value passed to CalibrationProgressCallback.
  EXPECT_EQ(
      BuildCalibrationProgress(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HM>\n    <FanCalibration progress=\"0\"/>\n</HM>\n");
  CalibrationProgressCallback(42, 0);
  EXPECT_NE(BuildCalibrationProgress().find("progress=\"42\""), std::string::npos);
}

}  // namespace
}  // namespace lw::test
