// The HTTP layer's event loops: a loop whose only thread is held by a slow
// callback is lent a helper, and helpers go back to be reused.
#include "platform/io_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace lw {
namespace {

using namespace std::chrono_literals;

class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(IoLoops, AHeldLoopIsLentAHelperThatIsReusedAfterwards) {
  IoLoops loops(1);
  loops.Start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    std::promise<void> heldStarted;
    boost::asio::post(loops.Next(), [&] {
      loops.RunHeld([&] {
        heldStarted.set_value();
        gate.Wait();
      });
    });
    ASSERT_EQ(heldStarted.get_future().wait_for(5s), std::future_status::ready);
    // Plain work queued behind the held callback still runs.
    std::promise<void> ran;
    boost::asio::post(loops.Next(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    gate.Open();
    // Let the helper see the loop's own thread free again and leave.
    std::this_thread::sleep_for(5 * IoLoops::kStallTick);
  }
  EXPECT_EQ(loops.HelperCount(), 1u);
  loops.Stop();
}

TEST(IoLoops, CallbacksOutsideTheLoopsRunDirectlyAndStopEndsEveryThread) {
  IoLoops loops(2);
  bool ran = false;
  loops.RunHeld([&] { ran = true; });
  EXPECT_TRUE(ran);
  loops.Start();
  Gate gate;
  std::promise<void> started;
  boost::asio::post(loops.Next(), [&] {
    loops.RunHeld([&] {
      started.set_value();
      gate.Wait();
    });
  });
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(5 * IoLoops::kStallTick);
  EXPECT_EQ(loops.HelperCount(), 1u);
  // Stop waits for the held callback, then joins the helper too.
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  loops.Stop();
  opener.join();
}

}  // namespace
}  // namespace lw
