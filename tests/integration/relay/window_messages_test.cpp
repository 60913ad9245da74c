// Window messages over a private bus: name ownership, both message kinds,
// time limits and a vanished window.
#include "platform/window_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/private_bus.h"

namespace lw {
namespace {

using namespace std::chrono_literals;

// One window is driven over a real private bus: the lookup, both send kinds, a time limit, and
// sending to a handle whose window has gone.
TEST(WindowMessagesBusTest, FindSendAndLimits) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  bus.Export();
  // Makes lookups and sends go over the bus instead of staying inside this process.
  UseInProcessWindows(false);

  EXPECT_EQ(WindowBusName("QORVRelayWS_AIRNOD"), "org.lookwatch.Window.QORVRelayWS_AIRNOD");
  // The escaping puts an underscore before the leading digit and writes the space and the dot as
  // _20 and _2e.
  EXPECT_EQ(WindowBusName("9 a.b"), "org.lookwatch.Window._9_20a_2eb");
  EXPECT_FALSE(FindWindowW("Relay Test"));

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  WindowProcedure procedure;
  // The handler's return value is the sender's result. Three bytes give 30.
  procedure.onCopyData = [&](uint64_t code, const std::vector<uint8_t>& bytes) -> int64_t {
    std::unique_lock<std::mutex> lock(m);
    seen.push_back("copy " + std::to_string(code) + " " + std::string(bytes.begin(), bytes.end()));
    // Code 99 blocks the handler until release is set, so the sender gives up after 300 ms while
    // the call is still in progress.
    if (code == 99) cv.wait(lock, [&] { return release; });  // an answer that comes too late
    return static_cast<int64_t>(bytes.size()) * 10;
  };
  procedure.onMessage = [&](uint32_t msg, uint64_t wparam, int64_t lparam) -> int64_t {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back("msg " + std::to_string(msg) + " " + std::to_string(wparam) + " " +
                   std::to_string(lparam));
    return -5;
  };
  std::string error;
  auto window = MessageWindow::Create("Relay Test", procedure, &error);
  ASSERT_NE(window, nullptr) << error;
  // A second owner of the same title is refused.
  EXPECT_EQ(MessageWindow::Create("Relay Test", procedure, &error), nullptr);

  auto found = FindWindowW("Relay Test");
  ASSERT_TRUE(found);
  const std::vector<uint8_t> bytes{'a', 'b', 'c'};
  int64_t result = 0;
  EXPECT_EQ(SendCopyData(*found, 5011, bytes, 5s, &result), SendStatus::Ok);
  EXPECT_EQ(result, 30);
  EXPECT_EQ(SendMessageW(*found, 5007, 1, -2, 5s, &result), SendStatus::Ok);
  EXPECT_EQ(result, -5);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SendCopyData(*found, 99, bytes, 300ms, &result), SendStatus::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the lock and then notified, so the blocked handler can finish and record "copy 99
    // abc" before the window is destroyed.
    release = true;
  }
  cv.notify_all();

  window.reset();
  EXPECT_FALSE(FindWindowW("Relay Test"));
  // The handle found earlier is now stale, and sending to it reports NoWindow instead of timing
  // out.
  EXPECT_EQ(SendMessageW(*found, 1, 0, 0, 2s, &result), SendStatus::NoWindow);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"copy 5011 abc", "msg 5007 1 -2", "copy 99 abc"}));
}

}  // namespace
}  // namespace lw
