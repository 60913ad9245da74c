// Window messages between programs. A window is a well-known name on the bus
// chosen by platform/bus.h ("org.lookwatch.Window." + its title);
// sending a message is a synchronous method call with a time limit on the
// window's object:
//   CopyData(t code, ay bytes) -> x      (WM_COPYDATA: dwData, lpData/cbData)
//   Message(u msg, t wparam, x lparam) -> x
// A window only answers callers of its own user (or root), and a sender only
// talks to a window whose owner is its own user or root, so another account
// on a shared bus can neither play the window nor drive it.
// Tests can switch to in-process windows, which need no bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lw {

constexpr uint32_t WM_COPYDATA = 0x004A;

inline constexpr const char* kWindowBusNamePrefix = "org.lookwatch.Window.";
inline constexpr const char* kWindowObjectPath = "/window";
inline constexpr const char* kWindowInterface = "org.lookwatch.Window";

// The bus name of a window title: characters a bus name cannot hold become
// "_xx" (hex).
std::string WindowBusName(const std::string& title);

// A found window (the HWND of FindWindowW).
struct WindowHandle {
  std::string title;
  std::string busOwner;  // the unique bus name that owned the title when found
};

enum class SendStatus {
  Ok,        // the window handled the message; its result is valid
  NoWindow,  // nobody owns the window's name (any more)
  Timeout,   // no answer within the time limit
  Failed,    // any other transport failure
};

// FindWindowW(nullptr, title).
std::optional<WindowHandle> FindWindowW(const std::string& title);

// SendMessageW(window, WM_COPYDATA, 0, &COPYDATASTRUCT{code, bytes}).
SendStatus SendCopyData(const WindowHandle& window, uint64_t code, std::span<const uint8_t> bytes,
                        std::chrono::milliseconds limit, int64_t* result = nullptr);
// SendMessageW(window, msg, wparam, lparam).
SendStatus SendMessageW(const WindowHandle& window, uint32_t msg, uint64_t wparam, int64_t lparam,
                        std::chrono::milliseconds limit, int64_t* result = nullptr);

// What a window does with the messages it receives. Handlers run on the
// window's own thread, one message at a time, and the sender waits for them.
struct WindowProcedure {
  std::function<int64_t(uint64_t code, const std::vector<uint8_t>& bytes)> onCopyData;
  std::function<int64_t(uint32_t msg, uint64_t wparam, int64_t lparam)> onMessage;
  // The window's bus went away (the window can receive nothing more); called
  // once, on the window's own thread.
  std::function<void(const std::string& reason)> onConnectionLost;
};

// A window owned by this process: it holds the name while it exists.
class MessageWindow {
 public:
  virtual ~MessageWindow() = default;
  // Fails (nullptr, reason in *error) when the bus cannot be reached or the
  // title's name is owned by somebody else.
  static std::unique_ptr<MessageWindow> Create(const std::string& title, WindowProcedure procedure,
                                               std::string* error = nullptr);
};

// Tests: in-process windows instead of the bus (true), or the bus (false).
void UseInProcessWindows(bool inProcess);

}  // namespace lw
