// The HTTP layer's threads: one Asio event loop per thread, and helper
// threads for a loop whose threads are all held by slow callbacks.
//
// A single io_context run by many threads hands nearly every step of a
// request to another thread (its scheduler wakes a second thread whenever
// more than one handler is queued), and those hand-overs cost more than a
// small request itself. With one thread per loop, a request is read, handled
// and answered on one thread. The server's callbacks may block on the board
// for a while, which would stall every other connection of that loop; so a
// supervisor watches the loops and, when all threads of one have been held
// by callbacks for a tick or two (kStallTick), lends it a helper thread until
// one of its threads is free again. The supervisor sleeps while no callback
// runs.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lw {

class IoLoops {
 public:
  static constexpr std::chrono::milliseconds kStallTick{10};
  static constexpr unsigned kMaxHelpers = 64;

  explicit IoLoops(unsigned loops);
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // Starts the loops' threads and the supervisor.
  void Start();
  // Stops every loop and joins every thread; handlers not yet run stay
  // queued until the loops are destroyed.
  void Stop();

  // The loops in turn, for new connections.
  boost::asio::io_context& Next();
  // The caller's loop when it runs on one, otherwise the next one.
  boost::asio::io_context& Current();

  // Runs a callback that may block: while it runs, the thread counts as held,
  // so the supervisor can lend its loop a helper.
  template <class F>
  void RunHeld(F&& callback) {
    Loop* loop = current_;
    if (loop == nullptr) {
      callback();
      return;
    }
    loop->held.fetch_add(1);
    if (supervisorAsleep_.load()) WakeSupervisor();
    callback();
    loop->held.fetch_sub(1);
    loop->released.fetch_add(1, std::memory_order_relaxed);
  }

  // Helper threads started so far (for tests).
  size_t HelperCount();

 private:
  struct Loop {
    Loop() : context(2) {}  // more than one thread may run it (helpers)
    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<unsigned> runners{0};   // threads inside the loop
    std::atomic<unsigned> held{0};      // of them, inside a callback
    std::atomic<uint64_t> released{0};  // callbacks that returned
    uint64_t seenReleased = 0;          // supervisor only
    bool wasStalled = false;            // supervisor only
  };
  struct Helper {
    std::thread thread;
    Loop* assigned = nullptr;
  };

  void RunOwner(Loop& loop);
  void Supervise();
  void LendHelper(Loop& loop);  // mutex_ held
  void RunHelper(Helper& helper);
  void Help(Loop& loop);
  void WakeSupervisor();

  static thread_local Loop* current_;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> owners_;
  std::atomic<unsigned> next_{0};

  std::mutex mutex_;
  std::condition_variable supervisorWake_;
  std::condition_variable helperWake_;
  std::atomic<bool> supervisorAsleep_{false};
  bool stopping_ = false;
  bool started_ = false;
  std::thread supervisor_;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

}  // namespace lw
