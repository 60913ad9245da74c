#include "discovery/discovery_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace lw {
namespace {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(needed));
}

}  // namespace

void LogDiscovery(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(LogLock());
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A daemon's standard output is a pipe to the journal: flush so each line
  // shows up when it happens, not when a buffer fills.
  std::fflush(stdout);
}

void SetDiscoveryLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(LogLock());
  Sink() = std::move(sink);
}

}  // namespace lw
