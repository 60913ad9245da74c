/*
 * Tests how ApplyProfile turns a profile name into fan curves and control values, using
 * FanTestEnv's fake fan service and profile folder. A name has no file (the full-speed profile), a
 * file in the profile folder, or a file in its temp subfolder. A missing or unusable file falls
 * back to the Standard file and then to built-in curves chosen through profileIndex. Each test
 * calls PrepareFanService before ApplyProfile so the fan count and folder are known. It then
 * checks curves, control properties, logged dispatch calls, debug lines and whether a profile
 * document stays loaded.
 */
#include "fan/fan_profiles.h"

#include <gtest/gtest.h>

#include "support/fan_test_env.h"

namespace lw::test {
namespace {

using Points = std::vector<std::pair<uint32_t, uint32_t>>;

// A profile file: per fan, four points and the fan-level values given.
std::string ProfileXml(int fans, const std::string& fanExtra = "", int points = 4, int speedBase = 100) {
  // Point p of fan f gets x = 20 + 10p and y = speedBase + f + p, so with the defaults fan 1's
  // third point is (40, 103); fanExtra is pasted after curvedata inside every fan element.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<profile>\n";
  for (int f = 0; f < fans; ++f) {
    xml += "<fan key=\"" + std::to_string(f) + "\"><curvedata>";
    for (int p = 0; p < points; ++p) {
      xml += "<point key=\"" + std::to_string(p) + "\"><x>" + std::to_string(20 + 10 * p) + "</x><y>" +
             std::to_string(speedBase + f + p) + "</y></point>";
    }
    xml += "</curvedata>" + fanExtra + "</fan>\n";
  }
  return xml + "</profile>\n";
}

// Step values most tests use: StepUnit is expected as 0x25, with the up unit 2 in the high nibble
// and the down unit 5 in the low one; rpmmode 0 keeps the file's step times.
const char kStepValues[] =
    "<rpmmode>0</rpmmode><stepuptime>3</stepuptime><stepdowntime>4</stepdowntime>"
    "<stepupunit>2</stepupunit><stepdownunit>5</stepdownunit><t1delaytime>6</t1delaytime>";

// Only these three exact spellings get an index; changed case, a trailing space and any other
// name, including the temp-folder profile, give 0.
TEST(FanProfiles, ProfileIndexIsExactAndCaseSensitive) {
  EXPECT_EQ(profileIndex("Silent (QORV)"), 1);
  EXPECT_EQ(profileIndex("Standard (QORV)"), 2);
  EXPECT_EQ(profileIndex("Turbo (QORV)"), 3);
  EXPECT_EQ(profileIndex("silent (QORV)"), 0);
  EXPECT_EQ(profileIndex("Silent (QORV) "), 0);
  EXPECT_EQ(profileIndex("Normal (QORV)"), 0);
}

TEST(FanProfiles, BuiltInCurvesWithoutAnyFile) {
  struct Case {
    const char* name;
    Points cpuFan;
    Points chassisFan;
  };
  // The last case shows that an unknown name gets the same curves as Standard. CPU points start at
  // speed 51 and chassis points at 153, and the profiles differ only in the temperatures of the
  // two middle points.
  const Case cases[] = {
      {"Silent (QORV)",
       {{0, 51}, {50, 51}, {70, 153}, {75, 255}},
       {{0, 153}, {50, 153}, {70, 204}, {75, 255}}},
      {"Turbo (QORV)",
       {{0, 51}, {25, 51}, {45, 153}, {75, 255}},
       {{0, 153}, {25, 153}, {45, 204}, {75, 255}}},
      {"Standard (QORV)",
       {{0, 51}, {40, 51}, {60, 153}, {75, 255}},
       {{0, 153}, {40, 153}, {60, 204}, {75, 255}}},
      {"Whatever", {{0, 51}, {40, 51}, {60, 153}, {75, 255}}, {{0, 153}, {40, 153}, {60, 204}, {75, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment per case, so no profile file exists and nothing carries over from the
    // previous case.
    FanTestEnv env;
    PrepareFanService();
    ASSERT_EQ(DualModeItemValue(), 1u);  // no firmware item: the CPU fan uses the low base
    ApplyProfile(c.name);
    EXPECT_EQ(env.Curve(0), c.cpuFan);
    EXPECT_EQ(env.Curve(1), c.chassisFan);
    EXPECT_EQ(env.Curve(2), c.chassisFan);
    // Built-in step values: both step times 1, StepUnit 0xFF and no stop delay.
    EXPECT_EQ(env.ControlValue(1, "StepUpTime"), 1u);
    EXPECT_EQ(env.ControlValue(1, "StepDownTime"), 1u);
    EXPECT_EQ(env.ControlValue(1, "StepUnit"), 0xFFu);
    EXPECT_EQ(env.ControlValue(1, "T1DelayTime"), 0u);
    // The target had no file, so the Standard file was tried next, and it was missing too.
    EXPECT_TRUE(env.HasDebugLine("Fan : not exist standard.xml"));
    EXPECT_TRUE(env.HasDebugLine("Fan : Apply Default Success"));
    EXPECT_FALSE(ProfileDocumentLoaded());
  }
  EXPECT_EQ(DefaultCurve(2, 0, 0)[0].speed, 153u);  // dual-mode item 0: the CPU fan uses the high base too
}

TEST(FanProfiles, FullSpeedReadsNoFile) {
  FanTestEnv env({.fans = 2, .curvePoints = 5});
  PrepareFanService();
  // The file is written but must not be read, because the full-speed profile has no file name.
  env.WriteProfile("Full Speed (QORV)", ProfileXml(2));
  ApplyProfile("Full Speed (QORV)");
  // Each of the five service points gets speed 255.
  EXPECT_EQ(env.Curve(0), (Points{{0, 255}, {5, 255}, {10, 255}, {15, 255}, {20, 255}}));
  EXPECT_EQ(env.Curve(1), (Points{{0, 255}, {5, 255}, {10, 255}, {15, 255}, {20, 255}}));
  EXPECT_EQ(env.ControlValue(0, "StepUpTime"), 0u);
  // One ApplyFanCurve per fan, counted across all controls.
  EXPECT_EQ(env.service.log->Count("", DispatchKind::Method, "ApplyFanCurve"), 2u);
  EXPECT_FALSE(ProfileDocumentLoaded());
}

TEST(FanProfiles, AppliesFileCurvesAndStepValues) {
  FanTestEnv env({.fans = 2});
  PrepareFanService();
  env.WriteProfile("Silent (QORV)", ProfileXml(2, kStepValues));
  ApplyProfile("Silent (QORV)");
  // Fan 1's speeds are one higher because of the f term in ProfileXml.
  EXPECT_EQ(env.Curve(0), (Points{{20, 100}, {30, 101}, {40, 102}, {50, 103}}));
  EXPECT_EQ(env.Curve(1), (Points{{20, 101}, {30, 102}, {40, 103}, {50, 104}}));
  for (int fan = 0; fan < 2; ++fan) {
    EXPECT_EQ(env.ControlValue(fan, "StepUpTime"), 3u);
    EXPECT_EQ(env.ControlValue(fan, "StepDownTime"), 4u);
    EXPECT_EQ(env.ControlValue(fan, "StepUnit"), 0x25u);
    EXPECT_EQ(env.ControlValue(fan, "T1DelayTime"), 6u);
  }
  const auto rpmMode = env.service.log->Find("control1", DispatchKind::Method, "EnableRpmMode");
  ASSERT_EQ(rpmMode.size(), 2u);  // off first, then the file's rpmmode
  EXPECT_EQ(rpmMode[1].args.at(0).bits, 0u);
  EXPECT_TRUE(env.HasDebugLine("Fan : target profile has exist"));
  EXPECT_TRUE(env.HasDebugLine("Fan : Enter Succeess"));
  // After a successful apply, the file stays loaded as the profile document.
  EXPECT_TRUE(ProfileDocumentLoaded());
}

TEST(FanProfiles, RpmModeUsesFixedStepTimesAndNoStepUnit) {
  FanTestEnv env({.fans = 1, .stepUnit = 0x11});
  PrepareFanService();
  env.WriteProfile("Turbo (QORV)", ProfileXml(1,
                                              "<rpmmode>1</rpmmode><stepuptime>3</stepuptime>"
                                              "<stepupunit>2</stepupunit><t1delaytime>9</t1delaytime>"));
  ApplyProfile("Turbo (QORV)");
  // With rpmmode 1, both step times become 10 whatever the file says, while the stop delay still
  // comes from the file.
  EXPECT_EQ(env.ControlValue(0, "StepUpTime"), 10u);
  EXPECT_EQ(env.ControlValue(0, "StepDownTime"), 10u);
  EXPECT_EQ(env.ControlValue(0, "T1DelayTime"), 9u);
  // No StepUnit put at all, so the value set in the environment, 0x11, survives.
  EXPECT_EQ(env.service.log->Count("control0", DispatchKind::PropertyPut, "StepUnit"), 0u);
  EXPECT_EQ(env.ControlValue(0, "StepUnit"), 0x11u);
}

TEST(FanProfiles, ShortServiceCurveGetsOneAddPointFromTheFile) {
  FanTestEnv env({.fans = 1, .curvePoints = 2});
  PrepareFanService();
  env.WriteProfile("Silent (QORV)", ProfileXml(1, kStepValues));
  ApplyProfile("Silent (QORV)");
  // Points 0 and 1 updated, the file's third point added, its fourth unused.
  EXPECT_EQ(env.Curve(0), (Points{{20, 100}, {30, 101}, {40, 102}}));
  // AddPoint is called once, for the file's third point only, although the file has two points
  // beyond the service curve.
  EXPECT_EQ(env.service.log->Count("curve0", DispatchKind::Method, "AddPoint"), 1u);
}

TEST(FanProfiles, MissingFanElementStopsAndLoadsStandardWithoutApplyingIt) {
  FanTestEnv env({.fans = 2});
  PrepareFanService();
  // Fan 1's curve is captured before applying so the test can show it is left untouched.
  const Points before = env.Curve(1);
  env.WriteProfile("Silent (QORV)", ProfileXml(1, kStepValues));  // only fan 0
  // A complete Standard file with speeds from 200 upward, so any use of its curves would be
  // visible.
  env.WriteProfile("Standard (QORV)", ProfileXml(2, kStepValues, 4, 200));
  ApplyProfile("Silent (QORV)");
  // Fan 0 is applied before fan 1's element is found missing.
  EXPECT_EQ(env.Curve(0), (Points{{20, 100}, {30, 101}, {40, 102}, {50, 103}}));
  EXPECT_EQ(env.Curve(1), before);
  EXPECT_EQ(env.service.log->Count("control1", DispatchKind::Method, "ApplyFanCurve"), 0u);
  EXPECT_TRUE(env.HasDebugLine("Fan : not exist target profile"));
  // The run stops before the success line.
  EXPECT_FALSE(env.HasDebugLine("Fan : Enter Succeess"));
  EXPECT_TRUE(ProfileDocumentLoaded());  // the standard file, held but not applied
}

TEST(FanProfiles, MissingCurveDataWithoutStandardFallsBackToBuiltInCurves) {
  FanTestEnv env({.fans = 1});
  PrepareFanService();
  // A fan element with no curvedata child.
  env.WriteProfile("Silent (QORV)", "<?xml version=\"1.0\"?><profile><fan key=\"0\"/></profile>");
  ApplyProfile("Silent (QORV)");
  // "ApplyDefauly" has no file and no index of its own: the Standard-like curve.
  EXPECT_EQ(env.Curve(0), (Points{{0, 51}, {40, 51}, {60, 153}, {75, 255}}));
  // No success line, because the file was not applied.
  EXPECT_FALSE(env.HasDebugLine("Fan : Enter Succeess"));
}

TEST(FanProfiles, FileNameRules) {
  FanTestEnv env({.fans = 1});
  PrepareFanService();
  const std::string folder = ProfileFolder();
  // The temp-folder profile maps into the temp subfolder, and the three others map straight into
  // the folder.
  EXPECT_EQ(ProfileFilePath(folder, "Normal (QORV)"), folder + "temp/Normal (QORV).xml");
  EXPECT_EQ(ProfileFilePath(folder, "Silent (QORV)"), folder + "Silent (QORV).xml");
  // There is no path for the full-speed profile, none without a folder, and none for names holding
  // a path separator or a parent reference.
  EXPECT_EQ(ProfileFilePath(folder, "Full Speed (QORV)"), "");
  EXPECT_EQ(ProfileFilePath("", "Silent (QORV)"), "");
  for (const char* name : {"../Silent (QORV)", "a/b", "..\\x", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ProfileFilePath(folder, name), "");
  }

  // "Normal (QORV)" comes from the temp subfolder only.
  env.WriteProfile("Normal (QORV)", ProfileXml(1, kStepValues, 4, 10));
  // A copy in the main folder is ignored, so the profile counts as missing.
  ApplyProfile("Normal (QORV)");
  EXPECT_TRUE(env.HasDebugLine("Fan : not exist target profile"));
  env.WriteProfile("temp/Normal (QORV)", ProfileXml(1, kStepValues, 4, 20));
  ApplyProfile("Normal (QORV)");
  // The speeds from speedBase 20 show that the temp copy was applied.
  EXPECT_EQ(env.Curve(0), (Points{{20, 20}, {30, 21}, {40, 22}, {50, 23}}));
}

TEST(FanProfiles, NameThatWouldLeaveTheFolderIsAProfileWithoutFile) {
  FanTestEnv env({.fans = 1});
  PrepareFanService();
  // A profile placed one level above the folder must not be reachable.
  env.WriteFile(env.ProfileFolderPath().parent_path() / "Evil.xml", ProfileXml(1, kStepValues, 4, 30));
  // ProfileFilePath gives no path for this name, so ApplyProfile takes the no-file route: Standard
  // is looked for, is missing, and the built-in Standard-like curve is applied.
  ApplyProfile("../Evil");
  EXPECT_EQ(env.Curve(0), (Points{{0, 51}, {40, 51}, {60, 153}, {75, 255}}));
  EXPECT_TRUE(env.HasDebugLine("Fan : not exist standard.xml"));
}

TEST(FanProfiles, MissingFileValuesUseDocumentedDefaults) {
  FanTestEnv env({.fans = 2});
  PrepareFanService();
  // Fan 0 lacks point 2 and y of point 1; no fan-level values; mixed-case
  // names are not found either.
  env.WriteProfile("Silent (QORV)",
                   "<?xml version=\"1.0\"?><p><fan key=\"0\"><curvedata>"
                   "<point key=\"0\"><x>10</x><y>90</y></point><point key=\"1\"><x>30</x></point>"
                   "<point key=\"3\"><x>80</x><y>250</y></point></curvedata>"
                   "<stepUpTime>7</stepUpTime></fan>"
                   "<fan key=\"1\"><curvedata/></fan></p>");
  ApplyProfile("Silent (QORV)");
  // Missing values take the built-in Silent curve at the same point index: point 1 keeps x 30 but
  // gets speed 51, and point 2 becomes (70, 153) whole.
  EXPECT_EQ(env.Curve(0), (Points{{10, 90}, {30, 51}, {70, 153}, {80, 250}}));
  // An empty curvedata gives fan 1 the whole built-in Silent chassis curve.
  EXPECT_EQ(env.Curve(1), (Points{{0, 153}, {50, 153}, {70, 204}, {75, 255}}));
  // stepUpTime is not found as written, so the built-in step values remain.
  EXPECT_EQ(env.ControlValue(0, "StepUpTime"), 1u);
  EXPECT_EQ(env.ControlValue(0, "StepUnit"), 0xFFu);
  // Filling in defaults still counts as a successful apply, and a root element named p is
  // accepted.
  EXPECT_TRUE(env.HasDebugLine("Fan : Enter Succeess"));
}

}  // namespace
}  // namespace lw::test
