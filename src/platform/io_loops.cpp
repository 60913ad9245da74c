#include "platform/io_loops.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace lw {

namespace asio = boost::asio;

thread_local IoLoops::Loop* IoLoops::current_ = nullptr;

IoLoops::IoLoops(unsigned loops) {
  for (unsigned i = 0; i < std::max(loops, 1u); ++i) loops_.push_back(std::make_unique<Loop>());
}

IoLoops::~IoLoops() { Stop(); }

void IoLoops::Start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (started_) return;
  started_ = true;
  for (auto& loop : loops_) {
    loop->work.emplace(asio::make_work_guard(loop->context));
    loop->runners.fetch_add(1);
    owners_.emplace_back([this, l = loop.get()] { RunOwner(*l); });
  }
  supervisor_ = std::thread([this] { Supervise(); });
}

void IoLoops::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  supervisorWake_.notify_all();
  helperWake_.notify_all();
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  supervisor_.join();
  for (auto& t : owners_) t.join();
  // No helper is lent any more: the list is only read from here on.
  for (auto& h : helpers_) h->thread.join();
}

asio::io_context& IoLoops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

asio::io_context& IoLoops::Current() { return current_ != nullptr ? current_->context : Next(); }

size_t IoLoops::HelperCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return helpers_.size();
}

void IoLoops::RunOwner(Loop& loop) {
  current_ = &loop;
  loop.context.run();
  loop.runners.fetch_sub(1);
  current_ = nullptr;
}

void IoLoops::WakeSupervisor() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    supervisorAsleep_.store(false);
  }
  supervisorWake_.notify_one();
}

void IoLoops::Supervise() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    bool quiet = true;
    for (auto& loop : loops_) {
      const unsigned held = loop->held.load();
      const unsigned runners = loop->runners.load();
      const uint64_t released = loop->released.load(std::memory_order_relaxed);
      if (held > 0 || released != loop->seenReleased) quiet = false;
      // Stalled: every thread of the loop is inside a callback, and none
      // returned since the last tick.
      const bool stalled = held >= runners;
      if (stalled && loop->wasStalled && released == loop->seenReleased) {
        LendHelper(*loop);
        loop->wasStalled = false;
      } else {
        loop->wasStalled = stalled;
      }
      loop->seenReleased = released;
    }
    if (!quiet) {
      supervisorWake_.wait_for(lock, kStallTick);
      continue;
    }
    // Nothing runs: sleep until a callback starts. The flag is set before
    // the loops are read again, and RunHeld counts itself before it reads
    // the flag, so either this sees the callback or the callback wakes us.
    supervisorAsleep_.store(true);
    bool stillQuiet = true;
    for (auto& loop : loops_) stillQuiet = stillQuiet && loop->held.load() == 0;
    if (!stillQuiet) {
      supervisorAsleep_.store(false);
      continue;
    }
    supervisorWake_.wait(lock, [&] { return stopping_ || !supervisorAsleep_.load(); });
  }
}

void IoLoops::LendHelper(Loop& loop) {
  auto parked =
      std::find_if(helpers_.begin(), helpers_.end(), [](const auto& h) { return h->assigned == nullptr; });
  Helper* helper;
  if (parked != helpers_.end()) {
    helper = parked->get();
  } else if (helpers_.size() < kMaxHelpers) {
    helper = helpers_.emplace_back(std::make_unique<Helper>()).get();
  } else {
    return;
  }
  // Counted now, so the next check does not lend a second one for the same
  // stall before this one has started.
  helper->assigned = &loop;
  loop.runners.fetch_add(1);
  if (helper->thread.joinable()) {
    helperWake_.notify_all();
  } else {
    helper->thread = std::thread([this, helper] { RunHelper(*helper); });
  }
}

void IoLoops::RunHelper(Helper& helper) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    helperWake_.wait(lock, [&] { return stopping_ || helper.assigned != nullptr; });
    if (helper.assigned == nullptr) return;  // stopping
    Loop& loop = *helper.assigned;
    lock.unlock();
    Help(loop);
    lock.lock();
    helper.assigned = nullptr;
    if (stopping_) return;
  }
}

void IoLoops::Help(Loop& loop) {
  current_ = &loop;
  for (;;) {
    if (loop.context.stopped()) {
      loop.runners.fetch_sub(1);
      break;
    }
    loop.context.run_one_for(kStallTick);
    // Leave once another thread of the loop is free again.
    unsigned runners = loop.runners.load();
    bool left = false;
    while (runners >= loop.held.load() + 2) {
      if (loop.runners.compare_exchange_weak(runners, runners - 1)) {
        left = true;
        break;
      }
    }
    if (left) break;
  }
  current_ = nullptr;
  // A thread of the loop may sleep while the reactor waits in the queue:
  // this wakes one to take it.
  asio::post(loop.context, [] {});
}

}  // namespace lw
