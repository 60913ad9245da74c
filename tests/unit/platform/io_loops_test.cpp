// The HTTP layer's event loops: a loop whose only thread is held by a slow
// callback is lent a helper, and helpers go back to be reused.
#include "platform/io_loops.h"

#include <gtest/gtest.h>

#include <array>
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
  // Each round's objects outlive the loops: a released callback may still be
  // returning from its wait when the next round begins.
  struct Round {
    Gate gate;
    std::promise<void> heldStarted;
    std::promise<void> ran;
  };
  std::array<Round, 3> rounds;
  IoLoops loops(1);
  loops.Start();
  for (Round& round : rounds) {
    SCOPED_TRACE(&round - rounds.data());
    boost::asio::post(loops.Next(), [&] {
      loops.RunHeld([&] {
        round.heldStarted.set_value();
        round.gate.Wait();
      });
    });
    ASSERT_EQ(round.heldStarted.get_future().wait_for(5s), std::future_status::ready);
    // Plain work queued behind the held callback still runs.
    boost::asio::post(loops.Next(), [&] { round.ran.set_value(); });
    EXPECT_EQ(round.ran.get_future().wait_for(2s), std::future_status::ready);
    round.gate.Open();
    // Let the helper see the loop's own thread free again and leave.
    std::this_thread::sleep_for(5 * IoLoops::kStallTick);
  }
  EXPECT_EQ(loops.HelperCount(), 1u);
  loops.Stop();
}

TEST(IoLoops, CallbacksOutsideTheLoopsRunDirectlyAndStopEndsEveryThread) {
  Gate gate;
  std::promise<void> started;
  IoLoops loops(2);
  bool ran = false;
  loops.RunHeld([&] { ran = true; });
  EXPECT_TRUE(ran);
  loops.Start();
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
