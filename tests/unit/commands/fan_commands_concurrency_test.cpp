/*
 * Stress test in which 16 threads spend three seconds sending mixed rpm, profile, query and
 * calibrate requests through the handlers from MakeCommandHandlers. The setup has four fans, and
 * fan 2 has no calibration table. Calibration is swapped for QuickStart, which reports progress
 * synchronously, so calibrations overlap the other requests. Every answer must parse as a complete
 * report, and the test counts the ones that do not.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <thread>

#include "commands/command_handlers.h"
#include "support/fan_test_env.h"

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// Calls the callback with progress 50, then 100 after 20 ms, and returns 1. The calibration
// parameter is ignored.
int32_t QuickStart(CalibrationProgressCallbackFn callback, CALIBRATION_PARAMETER) {
  callback(50, 0);
  std::this_thread::sleep_for(20ms);
  callback(100, 0);
  return 1;
}
int32_t NoOp() { return 0; }

// Every answer must be a whole report: HM > FanGroup with one FanInfo per
// fan, named in index order.
bool CompleteReport(const std::string& answer, int fans) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(answer.c_str(), answer.size()) != tinyxml2::XML_SUCCESS) return false;
  const auto* hm = doc.FirstChildElement("HM");
  const auto* group = hm ? hm->FirstChildElement("FanGroup") : nullptr;
  if (!group) return false;
  int n = 0;
  for (const auto* e = group->FirstChildElement("FanInfo"); e; e = e->NextSiblingElement("FanInfo"), ++n) {
    const char* name = e->Attribute("name");
    if (!name || std::to_string(n) != name || !e->Attribute("stepDownUnit")) return false;
  }
  return n == fans;
}

TEST(FanCommandsConcurrency, SixteenThreadsOfMixedRequestsAlwaysSeeWholeReports) {
  constexpr int kFans = 4;
  FanTestEnv env({.fans = kFans});
  env.WriteCalibration(
      {{0, LinearTable(600, 2000)}, {1, LinearTable(500, 1800)}, {3, LinearTable(700, 2200)}});
  SetCalibrationEntryPointsForTest(CalibrationEntryPoints{QuickStart, NoOp, NoOp, NoOp});
  const CommandHandlers handlers = MakeCommandHandlers();
  ASSERT_TRUE(handlers.queryFanInfo && handlers.setFanRpm && handlers.setFanProfile &&
              handlers.calibrateFans);
  // The handlers are called directly, so this lock plays the dispatcher's part and serializes only
  // the profile command.
  std::mutex commandLock;  // the dispatcher's lock around the profile command

  std::atomic<int> requests{0}, incomplete{0};
  const auto end = std::chrono::steady_clock::now() + 3s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        std::string answer;
        // Adding t rotates each thread through all four request kinds from a different starting
        // point, so every kind runs at once.
        switch ((t + i) % 4) {
          case 0:
            // Rpm targets grow by 37 per step from 400, and i % kFans also hits fan 2, which has
            // no table.
            handlers.setFanRpm("<HM><FanGroup><FanInfo name=\"" + std::to_string(i % kFans) +
                                   "\" setValue=\"" + std::to_string(400 + 37 * i) + "\"/></FanGroup></HM>",
                               answer);
            break;
          case 1: {
            std::lock_guard<std::mutex> lock(commandLock);
            handlers.setFanProfile(i % 2 ? "<HM><FanProfile name=\"Silent (QORV)\"/></HM>"
                                         : "<HM><FanProfile name=\"Full Speed (QORV)\"/></HM>",
                                   answer);
            break;
          }
          case 2:
            answer = handlers.queryFanInfo();
            break;
          case 3:
            handlers.calibrateFans();
            answer = handlers.queryFanInfo();
            break;
        }
        ++requests;
        if (!CompleteReport(answer, kFans)) ++incomplete;
      }
    });
  }
  for (auto& t : threads) t.join();
  // More than 16 requests shows the threads did some work rather than stopping at once.
  EXPECT_GT(requests.load(), 16);
  EXPECT_EQ(incomplete.load(), 0);
}

}  // namespace
}  // namespace lw::test
