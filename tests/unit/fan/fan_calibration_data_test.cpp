/*
 * Checks how FanCalibrationData.xml, written by FanTestEnv, is read: which fan keys count as
 * calibrated and what RPM limits they report. The shown cases fit these rules: a fan is calibrated
 * when rpm_10 is non-zero, the maximum is rpm_10, and the minimum is the first positive entry, or
 * rpm_10 if there is none.
 */
#include <gtest/gtest.h>

#include "support/fan_test_env.h"

namespace lw::test {
namespace {

TEST(CalibrationData, CalibratedFansAndTheirLimits) {
  FanTestEnv env;
  env.WriteCalibration({
      {0, RpmTable{0, 0, 350, 400, 600, 800, 1000, 1300, 1600, 1900, 2100}},
      {1, RpmTable{0, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 0}},  // rpm_10 0: not calibrated
      {3, RpmTable{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -5}},                     // no positive value
  });
  int32_t minRpm = -1, maxRpm = -1;
  EXPECT_TRUE(IsFanCalibrated(0));
  ASSERT_TRUE(ReadRpmLimits(0, &minRpm, &maxRpm));
  EXPECT_EQ(minRpm, 350);
  EXPECT_EQ(maxRpm, 2100);

  EXPECT_FALSE(IsFanCalibrated(1));
  EXPECT_FALSE(IsFanCalibrated(2));
  // The sentinels show that a failed read leaves minRpm as it was.
  minRpm = maxRpm = -1;
  EXPECT_FALSE(ReadRpmLimits(2, &minRpm, &maxRpm));
  EXPECT_EQ(minRpm, -1);

  EXPECT_TRUE(IsFanCalibrated(3));
  ASSERT_TRUE(ReadRpmLimits(3, &minRpm, &maxRpm));
  EXPECT_EQ(minRpm, -5);
  EXPECT_EQ(maxRpm, -5);
}

// The four bodies lack the XML declaration, are cut off, spell RpmTable in the wrong case, or give
// rpm_9 but no rpm_10. The later valid body shows the root element's name is not checked.
TEST(CalibrationData, DamagedOrIncompleteFilesNeverCount) {
  FanTestEnv env;
  EXPECT_FALSE(IsFanCalibrated(0));  // no file at all
  const char* bodies[] = {
      "<calibration><fan key=\"0\"><rpmtable><rpm_10>2000</rpm_10></rpmtable></fan></calibration>",
      "<?xml version=\"1.0\"?><calibration><fan key=\"0\"><rpmtable><rpm_10>2000</rpm_10>",
      "<?xml version=\"1.0\"?><calibration><fan key=\"0\"><RpmTable><rpm_10>2000</rpm_10></RpmTable></fan>"
      "</calibration>",
      "<?xml version=\"1.0\"?><calibration><fan key=\"0\"><rpmtable><rpm_9>2000</rpm_9></rpmtable></fan>"
      "</calibration>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    env.WriteFile(CalibrationDataPath(), body);
    EXPECT_FALSE(IsFanCalibrated(0));
  }
  // Missing rpm elements read 0: only rpm_10 present gives min = max.
  env.WriteFile(
      CalibrationDataPath(),
      "<?xml version=\"1.0\"?><c><fan key=\"0\"><rpmtable><rpm_10>1800</rpm_10></rpmtable></fan></c>");
  int32_t minRpm = 0, maxRpm = 0;
  EXPECT_TRUE(IsFanCalibrated(0));
  ASSERT_TRUE(ReadRpmLimits(0, &minRpm, &maxRpm));
  EXPECT_EQ(minRpm, 1800);
  EXPECT_EQ(maxRpm, 1800);
}

TEST(CalibrationData, FileLivesUnderTheSharedApplicationDataFolder) {
  FanTestEnv env;
  EXPECT_EQ(CalibrationDataPath(),
            Paths::Current().commonAppDataFolder / "QORV" / "Qtx" / "Brisvane" / "FanCalibrationData.xml");
  EXPECT_TRUE(std::filesystem::is_directory(CalibrationDataPath().parent_path()));
}

}  // namespace
}  // namespace lw::test
