/*
 * Drives the calibration worker against FakeLibrary, whose entry points the fixture injects before
 * preparing the fan service. The tests start, stop and unload from the test thread while the fake
 * runs on the worker, and they poll progress with WaitFor. They check that repeated starts launch
 * one run, and that stop waits for the library within a timeout and then applies the standard
 * chassis curve. A missing or incomplete library must only produce notices.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fan/fan_profiles.h"
#include "support/fan_test_env.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// A stand-in library: reports 10 on entry, then 100 when released, or 0
// some time after a cancel (unless told to ignore cancels).
struct FakeLibrary {
  // The statics are atomic because the fake runs on the worker thread while tests read and set
  // them. Reset leaves lastWords alone.
  static inline std::atomic<int> starts{0};
  static inline std::atomic<int> cancels{0};
  static inline std::atomic<bool> cancelRequested{false};
  static inline std::atomic<bool> release{false};
  static inline std::atomic<bool> ignoreCancel{false};
  static inline std::atomic<bool> inStart{false};
  static inline std::atomic<uint32_t> lastWords[6];

  static void Reset() {
    starts = 0;
    cancels = 0;
    cancelRequested = false;
    release = false;
    ignoreCancel = false;
    inStart = false;
  }
  // Clears any earlier cancel on entry, then polls every 2 ms. inStart turns false before the
  // final report of 0 or 100.
  static int32_t Start(CalibrationProgressCallbackFn callback, CALIBRATION_PARAMETER parameter) {
    inStart = true;
    cancelRequested = false;
    ++starts;
    for (int i = 0; i < 6; ++i) lastWords[i] = parameter.words[i];
    callback(10, 0);
    while (!release && !(cancelRequested && !ignoreCancel)) std::this_thread::sleep_for(2ms);
    if (cancelRequested && !ignoreCancel) {
      std::this_thread::sleep_for(200ms);  // restoring the fans takes a while
      inStart = false;
      callback(0, 0);
      return 0;
    }
    inStart = false;
    callback(100, 0);
    return 1;
  }
  static int32_t Cancel() {
    ++cancels;
    cancelRequested = true;
    return 0;
  }
  static int32_t Optimize() { return 0; }
  // The last two entry points both use Optimize, which returns 0.
  static CalibrationEntryPoints EntryPoints() { return {Start, Cancel, Optimize, Optimize}; }
};

// The condition is checked before the deadline, so this returns false only once the limit has
// passed with the condition still false.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::vector<std::pair<uint32_t, uint32_t>> kStandardChassisCurve = {
    {0, 153}, {40, 153}, {60, 204}, {75, 255}};

class CalibrationWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLibrary::Reset();
    SetCalibrationEntryPointsForTest(FakeLibrary::EntryPoints());
    SetCalibrationStopTimeout(60s);
    PrepareFanService();
  }
  // Releasing lets a fake still inside Start return, including one that ignores cancels.
  void TearDown() override {
    FakeLibrary::release = true;
    SetCalibrationStopTimeout(60s);
  }
  // Built before SetUp runs, so the two-fan environment exists when PrepareFanService runs.
  FanTestEnv env{{.fans = 2}};
};

TEST_F(CalibrationWorker, SecondStartWhileRunningStartsNothing) {
  const int workersBefore = CalibrationWorkersStarted();
  EXPECT_TRUE(StartCalibration());
  EXPECT_TRUE(StartCalibration());  // before the worker has even begun
  ASSERT_TRUE(WaitFor([] { return CalibrationProgress() == 10; }));
  EXPECT_TRUE(StartCalibration());
  EXPECT_EQ(CalibrationWorkersStarted() - workersBefore, 1);
  EXPECT_EQ(FakeLibrary::starts.load(), 1);
  // The six parameter words the worker passes to the library in this two-fan setup.
  const uint32_t expected[6] = {6, 1, 1, 1, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(FakeLibrary::lastWords[i].load(), expected[i]);

  FakeLibrary::release = true;
  ASSERT_TRUE(WaitFor([] { return CalibrationProgress() == 100; }));
  // Once the worker is idle again, a new start joins it and runs a new one;
  // the old 100 does not linger as the new calibration's progress.
  FakeLibrary::release = false;
  // The start is retried because the worker may not be idle at the moment progress reads 100.
  ASSERT_TRUE(WaitFor([&] {
    StartCalibration();
    return CalibrationWorkersStarted() - workersBefore == 2;
  }));
  EXPECT_NE(CalibrationProgress(), 100);
  ASSERT_TRUE(WaitFor([] { return FakeLibrary::starts == 2; }));
  FakeLibrary::release = true;
}

TEST_F(CalibrationWorker, AStartRightAfterACalibrationEndsIsNotLost) {
  const int workersBefore = CalibrationWorkersStarted();
  FakeLibrary::release = true;
  ASSERT_TRUE(StartCalibration());
  ASSERT_TRUE(WaitFor([] { return CalibrationProgress() == 100; }));
  // The worker has left the library and waits out its last half second.
  std::this_thread::sleep_for(100ms);
  // The 100 ms sleep puts this start inside the half second the worker waits after the library
  // returns.
  FakeLibrary::release = false;
  ASSERT_TRUE(StartCalibration());  // once: a phone does not retry
  EXPECT_EQ(CalibrationWorkersStarted() - workersBefore, 2);
  EXPECT_TRUE(WaitFor([] { return FakeLibrary::starts == 2; }));
  FakeLibrary::release = true;
}

TEST_F(CalibrationWorker, StopWaitsForTheLibraryThenAppliesStandard) {
  StartCalibration();
  ASSERT_TRUE(WaitFor([] { return CalibrationProgress() == 10; }));
  env.service.log->Clear();
  // After the cancel, the fake needs 200 ms to leave Start, and Stop returns only after that.
  EXPECT_TRUE(StopCalibration());
  EXPECT_GE(FakeLibrary::cancels.load(), 1);
  EXPECT_FALSE(FakeLibrary::inStart.load());  // answered only after the library ended
  EXPECT_EQ(CalibrationProgress(), 0);
  EXPECT_EQ(env.Curve(1), kStandardChassisCurve);
  EXPECT_EQ(FakeLibrary::starts.load(), 1);
}

TEST_F(CalibrationWorker, StopRightAfterStartStillCancelsTheCalibration) {
  StartCalibration();
  EXPECT_TRUE(StopCalibration());
  EXPECT_FALSE(FakeLibrary::inStart.load());
  EXPECT_EQ(CalibrationProgress(), 0);  // cancelled, not finished
}

// Cancel is sent once even with nothing running.
TEST_F(CalibrationWorker, StopWhileIdleAppliesStandardAtOnce) {
  EXPECT_TRUE(StopCalibration());
  EXPECT_EQ(FakeLibrary::cancels.load(), 1);
  EXPECT_EQ(env.Curve(1), kStandardChassisCurve);
}

TEST_F(CalibrationWorker, StopWaitIsBoundedWhenTheLibraryNeverEnds) {
  FakeLibrary::ignoreCancel = true;
  SetCalibrationStopTimeout(300ms);
  StartCalibration();
  ASSERT_TRUE(WaitFor([] { return CalibrationProgress() == 10; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopCalibration());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  // The fake ignores the cancel, so it is still inside Start when Stop gives up after 300 ms; the
  // standard curve is applied anyway.
  EXPECT_TRUE(FakeLibrary::inStart.load());
  EXPECT_EQ(env.Curve(1), kStandardChassisCurve);
}

TEST_F(CalibrationWorker, UnloadEndsARunningCalibrationFirst) {
  StartCalibration();
  ASSERT_TRUE(WaitFor([] { return CalibrationProgress() == 10; }));
  // Returns only after the fake has been cancelled and has left Start.
  UnloadCalibrationLibrary();
  EXPECT_FALSE(FakeLibrary::inStart.load());
  EXPECT_GE(FakeLibrary::cancels.load(), 1);
  EXPECT_EQ(CalibrationProgress(), 0);  // a new library object starts at 0
}

TEST(CalibrationLibraryLoading, MissingOrIncompleteLibraryIsReportedAndStartsNothing) {
  FanTestEnv env({.fans = 1});
  PrepareFanService();
  // No calibration library is present yet, so the first use reports the failed load.
  EXPECT_EQ(CalibrationProgress(), 0);
  auto libraryNotices = [&env] {
    std::vector<std::string> found;
    for (const auto& text : env.Notices())
      if (text.find("QTX4FanCalibration") != std::string::npos) found.push_back(text);
    return found;
  };
  EXPECT_EQ(libraryNotices(), std::vector<std::string>{"Failed to LoadLibraryW QTX4FanCalibration.dll."});
  EXPECT_TRUE(StartCalibration());
  EXPECT_TRUE(StopCalibration());
  EXPECT_EQ(CalibrationProgress(), 0);
  EXPECT_EQ(libraryNotices().size(), 1u);  // once per library object
  UnloadCalibrationLibrary();

  // A library without the four entry points loads but is reported.
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", env.dir.path() / "QTX4FanCalibration.so");
  // This call loads the copied file afresh. libm lacks the four entry points, so the load succeeds
  // but the lookup is reported.
  EXPECT_EQ(CalibrationProgress(), 0);
  EXPECT_EQ(libraryNotices().back(), "Failed to GetProcAddress QTX4FanCalibration.dll.");
  EXPECT_TRUE(StartCalibration());
  EXPECT_TRUE(StopCalibration());
  EXPECT_EQ(CalibrationProgress(), 0);
}

}  // namespace
}  // namespace lw::test
