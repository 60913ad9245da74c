/*
 * Sends debug text to two places under one mutex: standard error when the atomic verbose flag is
 * on, and an optional capture sink. OutputDebugFormat formats into a fixed buffer and then takes
 * the same path.
 */
#include "platform/debug_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace lw {
namespace {
std::atomic<bool> verboseOutput{false};
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void OutputDebugText(const std::string& text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (verboseOutput.load()) {
    std::fputs(text.c_str(), stderr);
    // A newline is added only when the text lacks one, so "x" and "x\n" print alike.
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  }
  // The sink runs with the lock held, so it must not log or replace the sink itself.
  if (Sink()) Sink()(text);
}

void OutputDebugFormat(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  OutputDebugText(buf);
}

void SetDebugOutputVerbose(bool verbose) { verboseOutput.store(verbose); }

void SetDebugOutputSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace lw
