/*
 * Carries window messages between programs, either over D-Bus through sdbus-c++ or, after
 * UseInProcessWindows(true), through a title-keyed registry of in-process windows that each run
 * their own thread. A receiver comes from MessageWindow::Create. On the bus it holds the title's
 * well-known name and serves CopyData and Message on its object from a private event-loop thread;
 * in process it becomes an InProcessWindow in the registry. A sender first resolves a title with
 * FindWindowW, which on the bus records the unique owner and checks its user id. SendCopyData and
 * SendMessageW then call that owner with a time limit and turn every outcome into a SendStatus.
 * The mode flag is read on each call, so a window is reachable only by sends made in the same mode
 * it was created in.
 */
#include "platform/window_messages.h"

#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/bus.h"

namespace lw {
namespace {

// Only these characters pass through WindowBusName unchanged. Everything else, '.' included, is
// hex-escaped, so a title can never add elements to the bus name.
bool BusNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The process-wide switch between in-process and bus windows, read by FindWindowW, both senders
// and MessageWindow::Create.
std::atomic<bool> inProcessWindows{false};

// ---- in-process windows (tests) -------------------------------------------

// Each window has its own thread, like a real window's message loop, so a
// sender's time limit works the same way as on the bus.
class InProcessWindow {
 public:
  // The message thread starts at once and runs Loop until the destructor sets stopping_.
  explicit InProcessWindow(WindowProcedure procedure) : procedure_(std::move(procedure)) {
    thread_ = std::thread([this] { Loop(); });
  }
  // Tasks still queued when stopping_ is set are destroyed with the deque without running, so
  // their futures throw future_error, which SendInProcess reports as NoWindow. A task already
  // running finishes before join returns.
  ~InProcessWindow() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The wrapper binds the task to this window's procedure, so the caller's future carries the
  // handler's return value, or its exception.
  std::future<int64_t> Post(std::function<int64_t(const WindowProcedure&)> task) {
    std::packaged_task<int64_t()> packaged([this, task = std::move(task)] { return task(procedure_); });
    auto future = packaged.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(packaged));
    }
    wake_.notify_all();
    return future;
  }

 private:
  // The lock is released while a task runs so that Post can keep queuing during a handler.
  // stopping_ is tested before the queue, so pending tasks are dropped rather than drained.
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;  // unanswered messages see a broken promise
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  WindowProcedure procedure_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int64_t()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Guards the map returned by Registry(), which is created on first use and lives for the rest of
// the process.
std::mutex registryMutex;
std::map<std::string, std::shared_ptr<InProcessWindow>>& Registry() {
  static std::map<std::string, std::shared_ptr<InProcessWindow>> registry;
  return registry;
}

// Returns a shared copy, so a window removed concurrently stays alive until this caller drops its
// reference.
std::shared_ptr<InProcessWindow> FindInProcess(const std::string& title) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = Registry().find(title);
  return it == Registry().end() ? nullptr : it->second;
}

SendStatus SendInProcess(const WindowHandle& window, std::function<int64_t(const WindowProcedure&)> task,
                         std::chrono::milliseconds limit, int64_t* result) {
  auto target = FindInProcess(window.title);
  if (!target) return SendStatus::NoWindow;
  auto future = target->Post(std::move(task));
  // The reference is dropped before waiting. If the owner destroys its MessageWindow meanwhile,
  // the InProcessWindow is destroyed on the owner's side, which breaks the promise and ends the
  // wait early as NoWindow instead of running out the limit.
  target.reset();
  // A timed-out task stays queued and may still run later; its result is then discarded.
  if (future.wait_for(limit) != std::future_status::ready) return SendStatus::Timeout;
  try {
    int64_t r = future.get();
    if (result) *result = r;
    return SendStatus::Ok;
  } catch (const std::future_error&) {
    return SendStatus::NoWindow;  // the window went away before answering
  }
}

class InProcessMessageWindow : public MessageWindow {
 public:
  explicit InProcessMessageWindow(std::string title) : title_(std::move(title)) {}
  // The shared_ptr is moved out under registryMutex and released only when this destructor ends,
  // so the window thread's join happens after the lock is freed.
  ~InProcessMessageWindow() override {
    std::shared_ptr<InProcessWindow> window;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      auto it = Registry().find(title_);
      if (it != Registry().end()) {
        window = std::move(it->second);
        Registry().erase(it);
      }
    }
  }

 private:
  std::string title_;
};

// ---- windows on the bus ---------------------------------------------------

bool TrustedUid(uint32_t uid) { return uid == ::getuid() || uid == 0; }

// Maps sdbus errors by name: no reply or a timeout means Timeout, and a missing name owner or
// object means NoWindow. Everything else, including the AccessDenied that CheckCaller raises,
// means Failed.
SendStatus StatusOfError(const sdbus::Error& e) {
  const std::string& name = e.getName();
  if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut") {
    return SendStatus::Timeout;
  }
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name == "org.freedesktop.DBus.Error.UnknownObject") {
    return SendStatus::NoWindow;
  }
  return SendStatus::Failed;
}

// Each call opens its own connection. fill appends the method's arguments, and the reply must hold
// exactly one int64, or the extraction throws and the result is Failed.
template <typename Fill>
SendStatus CallWindow(const WindowHandle& window, const char* method, Fill fill,
                      std::chrono::milliseconds limit, int64_t* result) {
  auto connection = OpenBusConnection();
  if (!connection) return SendStatus::Failed;
  try {
    // Addressed to the bus name the window had when it was found, so the
    // message cannot reach a different owner that took the title since.
    auto proxy = sdbus::createProxy(*connection, window.busOwner, kWindowObjectPath);
    auto call = proxy->createMethodCall(kWindowInterface, method);
    fill(call);
    // callMethod takes its timeout in microseconds, hence the conversion of the millisecond limit.
    auto reply = proxy->callMethod(call, std::chrono::duration_cast<std::chrono::microseconds>(limit));
    int64_t r = 0;
    reply >> r;
    if (result) *result = r;
    return SendStatus::Ok;
  } catch (const sdbus::Error& e) {
    return StatusOfError(e);
  }
}

class BusMessageWindow : public MessageWindow {
 public:
  BusMessageWindow(std::unique_ptr<sdbus::IConnection> connection, WindowProcedure procedure)
      : connection_(std::move(connection)), procedure_(std::move(procedure)) {}

  // Registers CopyData ("tay" -> "x": uint64 code and a byte array, returning int64) and Message
  // ("utx" -> "x"). The handlers run on loop_, one call at a time.
  bool Start(std::string* error) {
    try {
      object_ = sdbus::createObject(*connection_, kWindowObjectPath);
      object_->registerMethod(kWindowInterface, "CopyData", "tay", "x", [this](sdbus::MethodCall call) {
        // Rejecting the caller happens before the arguments are read. The thrown sdbus::Error goes
        // back to the sender as an error reply.
        CheckCaller(call);
        uint64_t code = 0;
        std::vector<uint8_t> bytes;
        call >> code >> bytes;
        // A procedure without this handler still answers, with 0.
        int64_t r = procedure_.onCopyData ? procedure_.onCopyData(code, bytes) : 0;
        auto reply = call.createReply();
        reply << r;
        reply.send();
      });
      object_->registerMethod(kWindowInterface, "Message", "utx", "x", [this](sdbus::MethodCall call) {
        CheckCaller(call);
        uint32_t msg = 0;
        uint64_t wparam = 0;
        int64_t lparam = 0;
        call >> msg >> wparam >> lparam;
        int64_t r = procedure_.onMessage ? procedure_.onMessage(msg, wparam, lparam) : 0;
        auto reply = call.createReply();
        reply << r;
        reply.send();
      });
      // Must follow every registerMethod call and come before the event loop starts serving the
      // object.
      object_->finishRegistration();
      // Our own loop thread rather than sdbus's: a lost bus ends the loop
      // with an exception, which must reach the owner, not terminate us.
      loop_ = std::thread([this] {
        // onConnectionLost is reached only through an sdbus::Error ending the loop. A normal
        // leaveEventLoop from the destructor ends the thread without calling it.
        try {
          connection_->enterEventLoop();
        } catch (const sdbus::Error& e) {
          if (procedure_.onConnectionLost) procedure_.onConnectionLost(e.getName() + ": " + e.getMessage());
        }
      });
      return true;
    } catch (const sdbus::Error& e) {
      if (error) *error = e.getName() + ": " + e.getMessage();
      return false;
    }
  }

  // The loop is left and joined before the object is destroyed, and the object before the
  // connection it was created on. When Start failed, loop_ is not joinable and only the resets
  // run.
  ~BusMessageWindow() override {
    try {
      connection_->leaveEventLoop();
    } catch (const sdbus::Error&) {
      // The connection is closed below either way.
    }
    if (loop_.joinable()) loop_.join();
    object_.reset();
    connection_.reset();
  }

 private:
  // The caller's uid comes from the bus credentials of the incoming message, not from anything the
  // caller sends.
  static void CheckCaller(const sdbus::MethodCall& call) {
    if (!TrustedUid(call.getCredsUid())) {
      throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "caller is not trusted");
    }
  }

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  WindowProcedure procedure_;
  std::thread loop_;
};

}  // namespace

// For example, "Relay 1" becomes prefix + "Relay_201", since space is 0x20. "1x" becomes prefix +
// "_1x", because an element may not start with a digit. An empty title becomes prefix + "_".
std::string WindowBusName(const std::string& title) {
  std::string name = kWindowBusNamePrefix;
  if (title.empty() || (title[0] >= '0' && title[0] <= '9')) name += '_';
  for (char c : title) {
    if (BusNameChar(c)) {
      name += c;
    } else {
      char hex[4];
      // The unsigned cast keeps bytes at or above 0x80 positive, so each byte of a multibyte UTF-8
      // character gets its own three-character escape, which hex[4] holds with its terminator.
      std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned char>(c));
      name += hex;
    }
  }
  return name;
}

void UseInProcessWindows(bool inProcess) { inProcessWindows = inProcess; }

// In process, the handle carries an empty busOwner because sends look windows up by title. On the
// bus, any failing call, including NameHasNoOwner, yields nullopt.
std::optional<WindowHandle> FindWindowW(const std::string& title) {
  if (inProcessWindows) {
    if (!FindInProcess(title)) return std::nullopt;
    return WindowHandle{title, {}};
  }
  auto connection = OpenBusConnection();
  if (!connection) return std::nullopt;
  try {
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const std::string name = WindowBusName(title);
    std::string owner;  // fails with NameHasNoOwner when nobody holds the title
    bus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owner);
    uint32_t uid = 0;
    bus->callMethod("GetConnectionUnixUser")
        .onInterface("org.freedesktop.DBus")
        .withArguments(owner)
        .storeResultsTo(uid);
    // A name held by another account is reported as no window at all.
    if (!TrustedUid(uid)) return std::nullopt;
    return WindowHandle{title, owner};
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

SendStatus SendCopyData(const WindowHandle& window, uint64_t code, std::span<const uint8_t> bytes,
                        std::chrono::milliseconds limit, int64_t* result) {
  // The bytes are copied because the in-process task can outlive this call after a timeout, when
  // the span's memory may be gone, and because the bus serializer writes a vector.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  if (inProcessWindows) {
    return SendInProcess(
        window,
        [code, copy = std::move(copy)](const WindowProcedure& p) -> int64_t {
          return p.onCopyData ? p.onCopyData(code, copy) : 0;
        },
        limit, result);
  }
  return CallWindow(
      window, "CopyData", [&](sdbus::MethodCall& call) { call << code << copy; }, limit, result);
}

SendStatus SendMessageW(const WindowHandle& window, uint32_t msg, uint64_t wparam, int64_t lparam,
                        std::chrono::milliseconds limit, int64_t* result) {
  if (inProcessWindows) {
    return SendInProcess(
        window,
        [=](const WindowProcedure& p) -> int64_t {
          return p.onMessage ? p.onMessage(msg, wparam, lparam) : 0;
        },
        limit, result);
  }
  return CallWindow(
      window, "Message", [&](sdbus::MethodCall& call) { call << msg << wparam << lparam; }, limit, result);
}

// In process, operator[] creates an empty slot for a new title, and a filled slot means the title
// is already taken. On the bus, a Start failure destroys the half-built window and returns nullptr
// with the reason in *error.
std::unique_ptr<MessageWindow> MessageWindow::Create(const std::string& title, WindowProcedure procedure,
                                                     std::string* error) {
  if (inProcessWindows) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto& slot = Registry()[title];
    if (slot) {
      if (error) *error = "window title already owned: " + title;
      return nullptr;
    }
    slot = std::make_shared<InProcessWindow>(std::move(procedure));
    return std::make_unique<InProcessMessageWindow>(title);
  }
  auto connection = OpenBusConnection(WindowBusName(title), error);
  if (!connection) return nullptr;
  auto window = std::make_unique<BusMessageWindow>(std::move(connection), std::move(procedure));
  if (!window->Start(error)) return nullptr;
  return window;
}

}  // namespace lw
