#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, TimersFireByPeriodAndAKilledTimerStops) {
  EventLoop loop;
  std::vector<unsigned> fired;
  loop.SetDefaultTimerHandler([&](unsigned id) {
    fired.push_back(id);
    loop.KillTimer(id);  // the window's one-shot idiom
  });
  int ticks = 0;
  loop.SetTimer(1, 20ms);
  loop.SetTimer(2, 10ms, [&](unsigned id) {
    EXPECT_EQ(id, 2u);
    if (++ticks == 5) loop.RequestClose();
  });
  const auto start = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(fired, std::vector<unsigned>{1});
  EXPECT_FALSE(loop.HasTimer(1));
  EXPECT_TRUE(loop.HasTimer(2));
  EXPECT_TRUE(loop.KillTimer(2));
  EXPECT_FALSE(loop.KillTimer(2));
}

TEST(EventLoopTest, TasksAndCloseRequestsFromOtherThreadsRunOnTheLoopThread) {
  EventLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread other([&] {
    loop.Post([&] { ranOn = std::this_thread::get_id(); });
    loop.Post([&] { loop.RequestClose(); });
  });
  loop.Run();
  other.join();
  EXPECT_EQ(ranOn, loopThread);
  EXPECT_TRUE(loop.CloseRequested());
  EXPECT_EQ(loop.ClosingSignal(), 0);
}

TEST(EventLoopTest, TerminationSignalsBecomeACloseRequest) {
  for (int sig : {SIGTERM, SIGINT}) {
    EventLoop loop;
    ASSERT_TRUE(loop.WatchTerminationSignals());
    int ticks = 0;
    // Sent to this thread only, after the loop is running.
    loop.SetTimer(7, 5ms, [&](unsigned) {
      if (++ticks == 2) pthread_kill(pthread_self(), sig);
    });
    loop.Run();
    EXPECT_EQ(loop.ClosingSignal(), sig);
    EXPECT_EQ(ticks, 2);
  }
  // The mask is restored when the loop goes away.
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  EXPECT_FALSE(sigismember(&current, SIGTERM));
  EXPECT_FALSE(sigismember(&current, SIGINT));
}

}  // namespace
}  // namespace lw
